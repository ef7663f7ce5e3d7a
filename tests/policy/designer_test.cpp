#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <quelm/platform/iw/IWHtml.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/policy/uIWPolicyVocabulary.h>
#include "platform/db/internal/StatementFaults.h"
#include "tests/policy/PolicyTestSupport.h"

namespace quelm {
namespace {

using testing_support::PolicyFixture;
using testing_support::THostForm;
using testing_support::StoredPolicies;

const std::string kOpen = "<span style=\"background-color:blue\">";
const std::string kClose = "</span>";
std::string Lit(const std::string& s) { return kOpen + s + kClose; }

// The catalogue of the fixture's form: TIWButton 0, IWButton1 1, TIWEdit 2,
// IWEdit1 3, IWButton2 4.
class Designer : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    if (HasFatalFailure()) return;
    Perms().StorePolicy("Old", "IWButton2", "HostForm", 1);
  }

  TIWFormPolicyDesigner& Open() {
    FDesigner = &OpenDesigner();
    return *FDesigner;
  }

  void AddPolicy(const std::string& name) {
    FHost.KeyUp("edAddPolicy", name);
    FHost.Click("btAddPolicy");
  }

  // Places the catalogue item at `component` under the policy at `policy`.
  void AddComponent(const TIWTreePath& policy, const TIWTreePath& component) {
    FHost.ClickTreeItem("tvComponents", component);
    FHost.ClickTreeItem("tvPolicies", policy);
    FHost.Click("btAddComp");
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& item : FDesigner->tvPolicies->Items()) keys.push_back(item->KeyList()[0]);
    return keys;
  }

  TIWFormPolicyDesigner* FDesigner = nullptr;
};

TEST_F(Designer, StartsWithNothingCurrentAndTheChoicesAsMarkup) {
  TIWFormPolicyDesigner& designer = Open();
  EXPECT_EQ(designer.Title(), "Form Policy");
  EXPECT_EQ(designer.PoliciesIndex(), -1);
  EXPECT_EQ(designer.ComponentsIndex(), -1);
  EXPECT_TRUE(designer.rgPolicyType->RawText());
  EXPECT_EQ(designer.rgPolicyType->ItemIndex(), -1);
  ASSERT_EQ(designer.rgPolicyType->Items().Count(), 4);
  for (int kind = 0; kind < 4; ++kind) EXPECT_EQ(designer.rgPolicyType->Items()[kind], PolicyKindChoiceText(kind));
  for (const char* control : {"btAddPolicy", "btDelPolicy", "rgPolicyType", "btAddComp", "btDelComp"})
    EXPECT_FALSE(FHost.Enabled(control)) << control;
  EXPECT_TRUE(FHost.Enabled("btOK"));
  EXPECT_TRUE(FHost.Enabled("btCancel"));
  EXPECT_EQ(FHost.Text("lbWarning"), "");
  EXPECT_EQ(designer.btDelPolicy->Confirmation(), "Are you sure you want to delete the selected Policy?");
  EXPECT_EQ(designer.btDelComp->Confirmation(), "Are you sure you want to delete the selected Component?");
  EXPECT_EQ(FHost.TreeItems("tvPolicies"), (std::vector<std::string>{"Old", "IWButton2"}));
}

TEST_F(Designer, AddPolicyFollowsTheNameBoxAndRefusesDuplicateNames) {
  TIWFormPolicyDesigner& designer = Open();
  FHost.KeyUp("edAddPolicy", "Admin");
  EXPECT_TRUE(FHost.Enabled("btAddPolicy"));
  FHost.KeyUp("edAddPolicy", "");
  EXPECT_FALSE(FHost.Enabled("btAddPolicy"));

  AddPolicy("Admin");
  EXPECT_EQ(FHost.TreeItems("tvPolicies"), (std::vector<std::string>{"Old", "IWButton2", Lit("Admin")}));
  EXPECT_EQ(designer.PoliciesIndex(), 2);
  EXPECT_EQ(designer.tvPolicies->SelectedItem(), designer.tvPolicies->Items()[2]);
  EXPECT_EQ(designer.tvPolicies->Items()[2]->Data(), -1);
  EXPECT_EQ(designer.tvPolicies->Items()[2]->ImageFile(), "");
  EXPECT_TRUE(FHost.Enabled("btAddPolicy"));  // the box keeps its text
  EXPECT_TRUE(FHost.Enabled("btDelPolicy"));

  for (const char* duplicate : {"admin", "ADMIN", "old"}) {
    AddPolicy(duplicate);
    EXPECT_EQ(FHost.Text("lbWarning"), "Policyname already exists.") << duplicate;
    EXPECT_EQ(Keys(), (std::vector<std::string>{"Old", "IWButton2", "Admin"})) << duplicate;
    EXPECT_EQ(FHost.Field("edAddPolicy"), duplicate);
  }
  EXPECT_EQ(designer.lbWarning->Font().Color(), "#C00000");
  // Only policies are compared, and nothing is trimmed.
  AddPolicy("iwbutton2");
  AddPolicy(" Admin");
  EXPECT_EQ(FHost.Text("lbWarning"), "");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"Old", "IWButton2", "Admin", "iwbutton2", " Admin"}));
}

TEST_F(Designer, PolicyNamesThatLookLikeMarkupShowAsText) {
  TIWFormPolicyDesigner& designer = Open();
  const std::string name = "<img src=\"/files/policy.gif\">";
  AddPolicy(name);
  ASSERT_EQ(Keys().back(), name);
  TIWTreeViewItem& added = *designer.tvPolicies->Items()[designer.tvPolicies->Items().Count() - 1];
  EXPECT_EQ(added.Caption(), Lit(CaptionText(name)));
  FHost.ClickTreeItem("tvPolicies", "Old");  // restores the new item's caption
  EXPECT_EQ(added.Caption(), CaptionText(name));
  EXPECT_EQ(CaptionPlainText(added.Caption()), name);
}

TEST_F(Designer, ClickingAPolicyShowsItsKindAndChoosingOneSetsKindAndImages) {
  TIWFormPolicyDesigner& designer = Open();
  AddPolicy("Admin");
  // The new policy is current, and its kind can be chosen at once.
  EXPECT_TRUE(FHost.Enabled("rgPolicyType"));
  FHost.ChooseRadio("rgPolicyType", 3);
  EXPECT_EQ(designer.tvPolicies->Items()[2]->Data(), 3);
  EXPECT_EQ(FHost.Application().Status(), "Changed the type of Admin.");
  FHost.ClickTreeItem("tvPolicies", "Old");
  EXPECT_TRUE(FHost.Enabled("rgPolicyType"));
  EXPECT_EQ(designer.rgPolicyType->ItemIndex(), 1);
  EXPECT_EQ(FHost.TreeItems("tvPolicies"), (std::vector<std::string>{Lit("Old"), "IWButton2", "Admin"}));
  EXPECT_EQ(designer.tvPolicies->Items()[2]->FontColor(), "#0000FF");
  EXPECT_EQ(designer.tvPolicies->Items()[0]->FontColor(), "#FFFFFF");

  FHost.ClickTreeItem("tvPolicies", "Admin");
  EXPECT_EQ(designer.rgPolicyType->ItemIndex(), 3);
  FHost.ChooseRadio("rgPolicyType", 2);
  const TIWTreeViewItem* admin = designer.tvPolicies->Items()[2];
  EXPECT_EQ(admin->Data(), 2);
  EXPECT_EQ(admin->ImageFile(), "/files/custom.gif");
  EXPECT_EQ(admin->ExpandedImageFile(), "/files/custom.gif");
  EXPECT_EQ(admin->CollapsedImageFile(), "/files/custom.gif");

  // A component item is current: no kind can be chosen.
  FHost.ClickTreeItem("tvPolicies", {"Old", "IWButton2"});
  EXPECT_FALSE(FHost.Enabled("rgPolicyType"));
  EXPECT_FALSE(designer.rgPolicyType->Editable());
  EXPECT_EQ(designer.rgPolicyType->ItemIndex(), -1);
  EXPECT_FALSE(FHost.Enabled("btDelPolicy"));
  EXPECT_TRUE(FHost.Enabled("btDelComp"));
  EXPECT_THROW(FHost.ChooseRadio("rgPolicyType", 0), EIWRefused);
}

TEST_F(Designer, TheRedLabelSaysWhichComponentsTheChosenKindCannotActOn) {
  TIWFormPolicyDesigner& designer = Open();
  AddPolicy("Admin");
  FHost.ChooseRadio("rgPolicyType", 3);  // read-only: buttons have no such state
  EXPECT_EQ(FHost.Text("lbWarning"), "");
  AddComponent("Admin", {"TIWButton", "IWButton1"});
  const std::string one = "IWButton1 has no read-only state; this policy does not change it.";
  EXPECT_EQ(FHost.Text("lbWarning"), one);
  EXPECT_EQ(FHost.Application().Status(), "") << "the warning takes the status line's place";
  AddComponent("Admin", {"TIWEdit", "IWEdit1"});  // an edit has one
  EXPECT_EQ(FHost.Text("lbWarning"), one);
  AddComponent("Admin", {"TIWButton", "IWButton2"});
  EXPECT_EQ(FHost.Text("lbWarning"), "IWButton1 and IWButton2 have no read-only state; this policy does not change them.");
  // Each action takes the warning about the one before away; the policy
  // clicked again says it again, and a kind that acts on them all, nothing.
  FHost.ClickTreeItem("tvComponents", "TIWEdit");
  EXPECT_EQ(FHost.Text("lbWarning"), "");
  FHost.ClickTreeItem("tvPolicies", {"Admin", "IWEdit1"});
  EXPECT_NE(FHost.Text("lbWarning"), "");
  FHost.ClickTreeItem("tvPolicies", "Admin");
  FHost.ChooseRadio("rgPolicyType", 0);
  EXPECT_EQ(FHost.Text("lbWarning"), "");
  EXPECT_EQ(FHost.Application().Status(), "Changed the type of Admin.");
  // A name no component has any more is nobody's concern here.
  delete IWButton1;
  FHost.ChooseRadio("rgPolicyType", 3);
  EXPECT_EQ(FHost.Text("lbWarning"), "IWButton2 has no read-only state; this policy does not change it.");
  // So is the duplicate name's warning, at the next action.
  AddPolicy("admin");
  EXPECT_EQ(FHost.Text("lbWarning"), TIWFormPolicyDesigner::kDuplicateMessage);
  FHost.ClickTreeItem("tvPolicies", "Old");
  EXPECT_EQ(FHost.Text("lbWarning"), "");
  EXPECT_EQ(designer.lbWarning->Caption(), "");
}

TEST_F(Designer, UnderThePoliciesTreeIsWhomTheCurrentPolicyReaches) {
  TzelUserBindary& users = FManager->UserBindary();
  for (const char* name : {"anna", "ben", "carl"}) users.AddUser(name, name, "pass-word-1");
  users.UserPermissions().GrantPermission("anna", "Old");
  FManager->GroupBindary().AddGroup("Staff", "");
  FManager->GroupBindary().GroupPermissions().GrantPermission("Staff", "Old");
  FManager->GroupBindary().GroupMembershipBindary().AddMember("ben", "Staff");
  FManager->GroupBindary().GroupMembershipBindary().AddMember("ghost", "Staff");  // no such user: reaches nobody
  Open();
  EXPECT_EQ(FHost.Text("lbReach"), "");
  FHost.ClickTreeItem("tvPolicies", {"Old", "IWButton2"});  // a component stands for its policy
  EXPECT_EQ(FHost.Text("lbReach"), "Reaches 1 user without Old.");
  AddPolicy("Fresh");
  EXPECT_EQ(FHost.Text("lbReach"), "Reaches 3 users without Fresh.");
  FHost.Click("btDelPolicy");
  EXPECT_EQ(FHost.Text("lbReach"), "");
  EXPECT_EQ(TIWFormPolicyDesigner::ReachText(9823, "SaveRecords"), "Reaches 9,823 users without SaveRecords.");
  // The users dataset is left as it was: closed.
  EXPECT_FALSE(users.RequireDataSet().Active());
}

TEST_F(Designer, ClickingTheCurrentItemAgainHighlightsItOnce) {
  Open();
  FHost.ClickTreeItem("tvPolicies", "Old");
  FHost.ClickTreeItem("tvPolicies", "Old");
  EXPECT_EQ(FHost.TreeItems("tvPolicies")[0], Lit("Old"));
}

TEST_F(Designer, AddComponentCopiesTheHighlightedCaptionAndKeepsThePolicyCurrent) {
  TIWFormPolicyDesigner& designer = Open();
  AddPolicy("Admin");
  FHost.ClickTreeItem("tvComponents", "TIWButton");  // a class item: nothing to add
  FHost.ClickTreeItem("tvPolicies", "Admin");
  EXPECT_FALSE(FHost.Enabled("btAddComp"));
  FHost.ClickTreeItem("tvComponents", {"TIWButton", "IWButton1"});
  EXPECT_TRUE(FHost.Enabled("btAddComp"));
  FHost.Click("btAddComp");

  const TIWTreeViewItem* added = designer.tvPolicies->Items()[3];
  EXPECT_EQ(added->Parent(), designer.tvPolicies->Items()[2]);
  EXPECT_EQ(added->KeyList()[0], "IWButton1");
  EXPECT_EQ(added->Caption(), Lit(Lit("IWButton1")));  // copied highlighted, then highlighted
  EXPECT_EQ(added->ImageFile(), "/files/component.gif");
  EXPECT_EQ(added->Data(), -1);
  EXPECT_EQ(designer.tvPolicies->Items()[2]->Caption(), "Admin");
  EXPECT_EQ(designer.PoliciesIndex(), 2);
  EXPECT_TRUE(FHost.Enabled("btAddComp"));

  // The same component again, and another: the policy stays current.
  FHost.Click("btAddComp");
  FHost.ClickTreeItem("tvComponents", {"TIWEdit", "IWEdit1"});
  FHost.Click("btAddComp");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"Old", "IWButton2", "Admin", "IWButton1", "IWButton1", "IWEdit1"}));
  // Earlier added items keep their highlight until clicked and left.
  EXPECT_EQ(designer.tvPolicies->Items()[3]->Caption(), Lit(Lit("IWButton1")));
}

TEST_F(Designer, DeleteComponentRemovesTheCurrentComponentItemOnly) {
  TIWFormPolicyDesigner& designer = Open();
  FHost.ClickTreeItem("tvPolicies", {"Old", "IWButton2"});
  FHost.Click("btDelComp");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"Old"}));
  EXPECT_EQ(designer.PoliciesIndex(), -1);
  EXPECT_FALSE(FHost.Enabled("btDelComp"));
  EXPECT_EQ(StoredPolicies(*FManager, "HostForm").at("Old"), "1:IWButton2");  // nothing stored before OK
}

TEST_F(Designer, DeletePolicyTakesEffectInTheCoreAtOnceEvenWhenCancelled) {
  TIWFormPolicyDesigner& designer = Open();
  FHost.ClickTreeItem("tvPolicies", "Old");
  FHost.Click("btDelPolicy");
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(designer.PoliciesIndex(), -1);
  EXPECT_TRUE(StoredPolicies(*FManager, "HostForm").empty());
  FHost.Click("btCancel");
  EXPECT_EQ(FHost.ActiveForm(), FForm);
  // The collection keeps the policy until the next save.
  ASSERT_EQ(FFormPolicy->Policies().Count(), 1);
  EXPECT_EQ(FFormPolicy->Policies().GetItem(0)->PolicyName(), "Old");
}

TEST_F(Designer, OKStoresThePoliciesAndTheCollectionFollowsTheTree) {
  Open();
  AddPolicy("Admin");
  AddComponent("Admin", {"TIWButton", "IWButton1"});
  FHost.ClickTreeItem("tvComponents", {"TIWEdit", "IWEdit1"});
  FHost.Click("btAddComp");  // IWEdit1
  AddPolicy("Viewers");
  FHost.ClickTreeItem("tvPolicies", "Viewers");
  FHost.ChooseRadio("rgPolicyType", 3);
  TDataSet& permissions = Perms().RequireDataSet();
  ASSERT_FALSE(permissions.Active());
  FHost.Click("btOK");

  EXPECT_EQ(FHost.ActiveForm(), FForm);
  EXPECT_FALSE(permissions.Active());
  EXPECT_EQ(StoredPolicies(*FManager, "HostForm"),
            (std::map<std::string, std::string>{{"Old", "1:IWButton2"},
                                                {"Admin", "255:IWButton1,IWEdit1"},
                                                {"Viewers", "3:"}}));
  const TzelPolicy& policies = FFormPolicy->Policies();
  ASSERT_EQ(policies.Count(), 3);
  const struct {
    const char* Name;
    int Kind;
    std::vector<std::string> Components;
  } expected[] = {{"Old", 1, {"IWButton2"}}, {"Admin", 255, {"IWButton1", "IWEdit1"}}, {"Viewers", 3, {}}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(policies.GetItem(i)->PolicyName(), expected[i].Name);
    EXPECT_EQ(policies.GetItem(i)->PolicyKind(), expected[i].Kind);
    EXPECT_EQ(policies.GetItem(i)->ComponentNames().Items(), expected[i].Components);
  }
}

TEST_F(Designer, OKWithAnEmptyTreeEmptiesTheCollectionAndLeavesAnOpenDatasetOpen) {
  Open();
  FHost.ClickTreeItem("tvPolicies", {"Old", "IWButton2"});
  FHost.Click("btDelComp");
  FHost.ClickTreeItem("tvPolicies", "Old");
  FHost.Click("btDelPolicy");
  TDataSet& permissions = Perms().RequireDataSet();
  permissions.Open();
  FHost.Click("btOK");
  EXPECT_TRUE(permissions.Active());
  EXPECT_EQ(FFormPolicy->Policies().Count(), 0);
  EXPECT_TRUE(StoredPolicies(*FManager, "HostForm").empty());
}

TEST_F(Designer, PoliciesAreStoredLoadedAndDeletedUnderTheFormPolicysForm) {
  // The form policy sits on another form than the dialog.
  THostForm& other = FHost.Show<THostForm>(std::string("PolicyForm"));
  auto* foreign = new TzelFormPolicy(&other);
  foreign->SetSecurityManager(FManager);
  Perms().StorePolicy("Remote", "IWButton1", "PolicyForm", 0);
  FDialog->SetFormPolicy(foreign);
  Open();
  EXPECT_EQ(FDesigner->FormName(), "PolicyForm");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"Remote", "IWButton1"}));
  FHost.ClickTreeItem("tvPolicies", "Remote");
  FHost.ChooseRadio("rgPolicyType", 1);
  AddPolicy("Extra");
  FHost.Click("btOK");
  EXPECT_EQ(StoredPolicies(*FManager, "PolicyForm"),
            (std::map<std::string, std::string>{{"Remote", "1:IWButton1"}, {"Extra", "255:"}}));
  EXPECT_EQ(StoredPolicies(*FManager, "HostForm").count("Remote"), 0u);
  EXPECT_EQ(StoredPolicies(*FManager, "HostForm").count("Extra"), 0u);
  // Opened again, the designer finds what it saved.
  Open();
  EXPECT_EQ(Keys(), (std::vector<std::string>{"Extra", "Remote", "IWButton1"}));
  FHost.ClickTreeItem("tvPolicies", "Extra");
  FHost.Click("btDelPolicy");
  EXPECT_EQ(StoredPolicies(*FManager, "PolicyForm").count("Extra"), 0u);
}

TEST_F(Designer, AddPolicyShowsNoKindUntilOneIsChosen) {
  Open();
  FHost.ClickTreeItem("tvPolicies", "Old");  // of kind 1
  ASSERT_EQ(FDesigner->rgPolicyType->ItemIndex(), 1);
  AddPolicy("Fresh");
  EXPECT_EQ(FDesigner->rgPolicyType->ItemIndex(), -1);
  FHost.Click("btOK");
  EXPECT_EQ(StoredPolicies(*FManager, "HostForm").at("Fresh"), "255:");
}

TEST_F(Designer, OkStoresOnlyWhatChangedAndKeepsWhatOthersDid) {
  Perms().StorePolicy("Second", "IWEdit1", "HostForm", 0);
  Open();
  // Meanwhile another administrator deletes Old, changes Second and adds
  // Another.
  {
    auto other = CreateDefaultSecurityManager(TSQLiteConnection::Open(FConnection->Path()));
    TzelFormPolicy elsewhere(nullptr);
    elsewhere.SetSecurityManager(other.get());
    elsewhere.DeletePolicy("HostForm", "Old");
    other->PermissionBindary().StorePolicy("Second", "IWEdit1,IWButton1", "HostForm", 3);
    other->PermissionBindary().StorePolicy("Another", "", "HostForm", 0);
  }
  AddPolicy("Added");
  FHost.Click("btOK");
  EXPECT_EQ(StoredPolicies(*FManager, "HostForm"),
            (std::map<std::string, std::string>{
                {"Second", "3:IWEdit1,IWButton1"}, {"Added", "255:"}, {"Another", "0:"}}));
  // The collection shows the store as it now is, in the tree's order, then
  // what only the store has.
  std::vector<std::string> names;
  for (int i = 0; i < FFormPolicy->Policies().Count(); ++i)
    names.push_back(FFormPolicy->Policies().GetItem(i)->PolicyName());
  EXPECT_EQ(names, (std::vector<std::string>{"Second", "Added", "Another"}));
  EXPECT_EQ(FFormPolicy->Policies().GetItem(0)->PolicyKind(), 3);
}

TEST_F(Designer, ASaveFailingAtAnyStatementStoresAllOrNothingAndKeepsTheDesignerOpen) {
  const auto edit = [&] {
    Open();
    FHost.ClickTreeItem("tvPolicies", "Old");  // a change
    FHost.ChooseRadio("rgPolicyType", 3);
    AddPolicy("First");
    AddPolicy("Second");
  };
  edit();
  const auto before = StoredPolicies(*FManager, "HostForm");
  const std::map<std::string, std::string> saved{{"Old", "3:IWButton2"}, {"First", "255:"}, {"Second", "255:"}};
  db_detail::TStatementFaults& faults = db_detail::StatementFaults(*FConnection);
  // Back to the start after a save went through.
  const auto again = [&] {
    FFormPolicy->DeletePolicy("HostForm", "First");
    FFormPolicy->DeletePolicy("HostForm", "Second");
    Perms().StorePolicy("Old", "IWButton2", "HostForm", 1);
    FFormPolicy->LoadPolicies("HostForm");
    edit();
  };
  int n = 1;
  for (; n < 200; ++n) {
    faults.Arm(n);
    FHost.Click("btOK");
    faults.Disarm();
    if (!faults.Fired()) break;
    if (FHost.ActiveForm() != FDesigner) {
      // A failure the save does without (a check it can make otherwise):
      // then the save is whole.
      EXPECT_EQ(StoredPolicies(*FManager, "HostForm"), saved) << "statement " << n;
      again();
      continue;
    }
    EXPECT_EQ(FHost.LastOutcome(), TIWResponse::TOutcome::Error) << "statement " << n;
    const auto stored = StoredPolicies(*FManager, "HostForm");
    if (stored == saved) {
      // Only the collection's reading after the commit failed: the next OK
      // stores nothing again and closes.
      FHost.Click("btOK");
      EXPECT_NE(FHost.ActiveForm(), FDesigner) << "statement " << n;
      EXPECT_EQ(StoredPolicies(*FManager, "HostForm"), saved) << "statement " << n;
      again();
      continue;
    }
    EXPECT_EQ(stored, before) << "statement " << n << ": all or nothing";
    ASSERT_EQ(FFormPolicy->Policies().Count(), 1) << "the collection as it was";
  }
  EXPECT_NE(FHost.ActiveForm(), FDesigner) << "saved once no statement failed";
  EXPECT_GT(n, 4) << "the reads, three policies and the commit";
  EXPECT_EQ(StoredPolicies(*FManager, "HostForm"), saved);
}

TEST_F(Designer, CancelStoresNothing) {
  Open();
  AddPolicy("Admin");
  FHost.Click("btCancel");
  EXPECT_EQ(FHost.ActiveForm(), FForm);
  EXPECT_EQ(StoredPolicies(*FManager, "HostForm"), (std::map<std::string, std::string>{{"Old", "1:IWButton2"}}));
  EXPECT_EQ(FFormPolicy->Policies().Count(), 1);
}

TEST_F(Designer, AFailedSaveKeepsTheDesignerOpenAndClosesTheDataset) {
  Open();
  AddPolicy("Admin");
  Perms().SetFormNameField("");  // StorePolicy now refuses
  FHost.Click("btOK");
  EXPECT_EQ(FHost.LastOutcome(), TIWResponse::TOutcome::Alerted);
  EXPECT_EQ(FHost.ActiveForm(), FDesigner);
  EXPECT_FALSE(Perms().RequireDataSet().Active());
}

}  // namespace
}  // namespace quelm
