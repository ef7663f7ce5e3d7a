#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/rtl/Streaming.h>
#include "tests/policy/PolicyTestSupport.h"

namespace quelm {
namespace {

using testing_support::Facts;
using testing_support::PolicyFixture;
using TF = testing_support::TItemFacts;

// Non-visual components that publish only one of the three candidate
// properties.
class TVisibleThing : public TComponent {
 public:
  using TComponent::TComponent;
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info =
        TClassBuilder<TVisibleThing>("TVisibleThing", &TComponent::StaticClassInfo())
            .Boolean("Visible", [](const TVisibleThing&) { return true; }, [](TVisibleThing&, bool) {})
            .Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};

class TReadOnlyThing : public TComponent {
 public:
  using TComponent::TComponent;
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info =
        TClassBuilder<TReadOnlyThing>("TReadOnlyThing", &TComponent::StaticClassInfo())
            .Boolean("ReadOnly", [](const TReadOnlyThing&) { return false; }, [](TReadOnlyThing&, bool) {})
            .Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};

using Catalogue = PolicyFixture;

TEST_F(Catalogue, GroupsComponentsUnderTheirClassesInFlatOrderWithLiNames) {
  TIWFormPolicyDesigner& designer = OpenDesigner();
  const TIWTreeView& tree = *designer.tvComponents;
  EXPECT_EQ(Facts(tree), (std::vector<TF>{{"TIWButton", "li0", -1},
                                          {"IWButton1", "li1", 0},
                                          {"TIWEdit", "li2", -1},
                                          {"IWEdit1", "li3", 2},
                                          {"IWButton2", "li4", 0}}));
  for (const auto& item : tree.Items()) {
    EXPECT_EQ(item->Caption(), item->KeyList()[0]);
    EXPECT_EQ(item->KeyList().Count(), 1);
    if (item->Parent() == nullptr) {
      EXPECT_EQ(item->ImageFile(), "/files/comptype.gif");
      EXPECT_EQ(item->ExpandedImageFile(), "/files/comptype.gif");
      EXPECT_EQ(item->CollapsedImageFile(), "/files/comptype.gif");
    } else {
      EXPECT_EQ(item->ImageFile(), "/files/component.gif");
    }
  }
  // The dialog and the form policy publish none of the properties.
  EXPECT_EQ(tree.Items().Count(), 5);
}

TEST_F(Catalogue, FilterEventIsAskedOncePerCandidateAndCanVetoAny) {
  new TVisibleThing(FForm);
  FForm->Components(FForm->ComponentCount() - 1)->SetName("Visible1");
  new TReadOnlyThing(FForm);
  FForm->Components(FForm->ComponentCount() - 1)->SetName("ReadOnly1");
  new TIWContainerLayout(FForm);  // publishes none of the three

  std::vector<std::string> asked;
  FDialog->SetOnFilterComponent([&](TObject* Sender, TComponent* component, bool& allow) {
    EXPECT_EQ(Sender, FDialog);
    EXPECT_TRUE(allow);
    asked.push_back(component->Name());
    allow = component != IWEdit1 && component->Name() != "Visible1" && component->Name() != "ReadOnly1";
  });
  TIWFormPolicyDesigner& designer = OpenDesigner();
  EXPECT_EQ(asked, (std::vector<std::string>{"IWButton1", "IWEdit1", "IWButton2", "Visible1", "ReadOnly1"}));
  // IWEdit1 was the only TIWEdit: no class item for it.
  EXPECT_EQ(Facts(*designer.tvComponents),
            (std::vector<TF>{{"TIWButton", "li0", -1}, {"IWButton1", "li1", 0}, {"IWButton2", "li2", 0}}));
}

TEST_F(Catalogue, CandidatesByVisibleOrReadOnlyAreOffered) {
  (new TVisibleThing(FForm))->SetName("Visible1");
  (new TReadOnlyThing(FForm))->SetName("ReadOnly1");
  TIWFormPolicyDesigner& designer = OpenDesigner();
  const auto facts = Facts(*designer.tvComponents);
  ASSERT_EQ(facts.size(), 9u);
  EXPECT_EQ(facts[5], (TF{"TVisibleThing", "li5", -1}));
  EXPECT_EQ(facts[6], (TF{"Visible1", "li6", 5}));
  EXPECT_EQ(facts[7], (TF{"TReadOnlyThing", "li7", -1}));
  EXPECT_EQ(facts[8], (TF{"ReadOnly1", "li8", 7}));
}

TEST_F(Catalogue, IgnoredComponentsAreNeitherOfferedNorAskedAbout) {
  FDialog->IgnoreList().Add()->SetComponent(IWButton1);
  FDialog->IgnoreList().Add();  // an item without a component ignores nothing
  int asked = 0;
  FDialog->SetOnFilterComponent([&](TObject*, TComponent* component, bool&) {
    EXPECT_NE(component, IWButton1);
    ++asked;
  });
  TIWFormPolicyDesigner& designer = OpenDesigner();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Facts(*designer.tvComponents), (std::vector<TF>{{"TIWEdit", "li0", -1},
                                                            {"IWEdit1", "li1", 0},
                                                            {"TIWButton", "li2", -1},
                                                            {"IWButton2", "li3", 2}}));
}

TEST_F(Catalogue, NamelessComponentsAreNeverOffered) {
  auto* nameless = new TIWButton(FForm);
  bool askedAboutNameless = false;
  FDialog->SetOnFilterComponent([&](TObject*, TComponent* component, bool&) {
    askedAboutNameless = askedAboutNameless || component == nameless;
  });
  TIWFormPolicyDesigner& designer = OpenDesigner();
  EXPECT_TRUE(askedAboutNameless);
  EXPECT_EQ(designer.tvComponents->Items().Count(), 5);
}

TEST_F(Catalogue, EveryItemKeyedByTheClassNameReceivesTheComponent) {
  // Order on the form: IWButton1, IWEdit1, IWButton2, a label named
  // TIWButton, then IWButton3, which goes below both items keyed TIWButton.
  NewControl<TIWLabel>("TIWButton");
  NewControl<TIWButton>("IWButton3");
  TIWFormPolicyDesigner& designer = OpenDesigner();
  EXPECT_EQ(Facts(*designer.tvComponents), (std::vector<TF>{{"TIWButton", "li0", -1},
                                                            {"IWButton1", "li1", 0},
                                                            {"TIWEdit", "li2", -1},
                                                            {"IWEdit1", "li3", 2},
                                                            {"IWButton2", "li4", 0},
                                                            {"TIWLabel", "li5", -1},
                                                            {"TIWButton", "li6", 5},
                                                            {"IWButton3", "li7", 0},
                                                            {"IWButton3", "li8", 6}}));
}

TEST_F(Catalogue, AComponentNamedLikeALaterClassTakesThatClassesComponents) {
  delete IWButton1;
  delete IWEdit1;
  delete IWButton2;
  NewControl<TIWLabel>("TIWEdit");
  NewControl<TIWEdit>("IWEdit9");
  TIWFormPolicyDesigner& designer = OpenDesigner();
  EXPECT_EQ(Facts(*designer.tvComponents),
            (std::vector<TF>{{"TIWLabel", "li0", -1}, {"TIWEdit", "li1", 0}, {"IWEdit9", "li2", 1}}));
}

TEST_F(Catalogue, AFormWithoutCandidatesGivesAnEmptyCatalogueAndNoEvent) {
  delete IWButton1;
  delete IWEdit1;
  delete IWButton2;
  new TIWContainerLayout(FForm);
  bool asked = false;
  FDialog->SetOnFilterComponent([&](TObject*, TComponent*, bool&) { asked = true; });
  TIWFormPolicyDesigner& designer = OpenDesigner();
  EXPECT_FALSE(asked);
  EXPECT_EQ(designer.tvComponents->Items().Count(), 0);
}

TEST_F(Catalogue, StoredPoliciesFillThePoliciesTree) {
  Perms().StorePolicy("Admin", "IWButton1,IWEdit1", "HostForm", 0);
  Perms().StorePolicy("Empty", "", "HostForm", 255);
  Perms().StorePolicy("Gone", "Removed1,Removed1", "HostForm", 3);
  Perms().StorePolicy("Elsewhere", "IWButton1", "OtherForm", 1);
  TIWFormPolicyDesigner& designer = OpenDesigner();
  const TIWTreeView& tree = *designer.tvPolicies;
  EXPECT_EQ(Facts(tree), (std::vector<TF>{{"Admin", "", -1},
                                          {"IWButton1", "", 0},
                                          {"IWEdit1", "", 0},
                                          {"Empty", "", -1},
                                          {"Gone", "", -1},
                                          {"Removed1", "", 4},
                                          {"Removed1", "", 4}}));
  struct {
    int Index;
    int Data;
    const char* Image;
  } const expected[] = {
      {0, 0, "/files/disable.gif"},   {1, -1, "/files/component.gif"}, {2, -1, "/files/component.gif"},
      {3, 255, ""},                   {4, 3, "/files/readonly.gif"},   {5, -1, "/files/component.gif"},
  };
  for (const auto& e : expected) {
    const TIWTreeViewItem* item = tree.Items()[e.Index];
    EXPECT_EQ(item->Data(), e.Data) << e.Index;
    EXPECT_EQ(item->ImageFile(), e.Image) << e.Index;
    EXPECT_EQ(item->Caption(), item->KeyList()[0]) << e.Index;
    if (item->Parent() == nullptr) {
      EXPECT_EQ(item->ExpandedImageFile(), e.Image) << e.Index;
    }
  }
  EXPECT_EQ(designer.ZelPolicy(), &FFormPolicy->Policies());
  EXPECT_EQ(designer.FormPolicy(), FFormPolicy);
  EXPECT_EQ(designer.FormName(), "HostForm");
  EXPECT_EQ(designer.ParentFormName(), "HostForm");
}

TEST_F(Catalogue, ExecuteRefusesIncompleteSetUpsAndShowsNoDesigner) {
  auto expectMessage = [&](TzelIWFormPolicyDlg& dialog, const char* message) {
    try {
      dialog.Execute();
      ADD_FAILURE() << "no error for " << message;
    } catch (const EInvalidCast&) {
      EXPECT_STREQ(message, "invalid cast");
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  const int forms = FHost.Application().FormCount();

  FDialog->SetFormPolicy(nullptr);
  expectMessage(*FDialog, "You must specify a FormPolicy.");

  TzelFormPolicy loose(nullptr);
  FDialog->SetFormPolicy(&loose);
  expectMessage(*FDialog, "You must specify a FormPolicy that is placed on a form.");

  TComponent notAForm(nullptr);
  auto* misplaced = new TzelIWFormPolicyDlg(&notAForm);
  misplaced->SetFormPolicy(FFormPolicy);
  expectMessage(*misplaced, "invalid cast");

  // A failure of the core while loading: the designer made for it is not
  // left behind in the session.
  FDialog->SetFormPolicy(FFormPolicy);
  FFormPolicy->SetSecurityManager(nullptr);
  expectMessage(*FDialog, "You must specify a SecurityManager.");
  FHost.Application().FreeReleasedForms();

  EXPECT_EQ(FHost.Application().FormCount(), forms);
  EXPECT_EQ(FHost.ActiveForm(), FForm);
}

TEST_F(Catalogue, DestroyedFormPoliciesAndIgnoredComponentsAreForgotten) {
  TControlItem* item = FDialog->IgnoreList().Add();
  item->SetComponent(IWButton1);
  delete IWButton1;
  EXPECT_EQ(item->Component(), nullptr);
  EXPECT_EQ(item->GetDisplayName(), "Item 0");

  TIWFormPolicyDesigner& designer = OpenDesigner();
  delete FFormPolicy;
  EXPECT_EQ(FDialog->FormPolicy(), nullptr);
  EXPECT_EQ(designer.FormPolicy(), nullptr);
  EXPECT_EQ(designer.ZelPolicy(), nullptr);
  // OK on a designer whose form policy is gone says so above the designer,
  // which stays open.
  FHost.Click("btOK");
  EXPECT_EQ(FHost.LastOutcome(), TIWResponse::TOutcome::Alerted);
  EXPECT_EQ(FHost.ActiveForm(), &designer);
  try {
    FDialog->Execute();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "You must specify a FormPolicy.");
  }
}

TEST_F(Catalogue, TheDialogIsReadFromAFormLayout) {
  RegisterFormPolicyDialogClasses();
  std::vector<std::string> asked;
  FForm->RegisterMethod("HostFilter", std::function<void(TObject*, TComponent*, bool&)>(
                                          [&](TObject*, TComponent* c, bool&) { asked.push_back(c->Name()); }));
  ReadComponentFromText(*FForm, R"(
    object HostForm: TIWAppForm
      object FormPolicy2: TzelFormPolicy
      end
      object Dlg: TzelIWFormPolicyDlg
        FormPolicy = FormPolicy2
        FormName = "Kept"
        IgnoreList [
          item
            Component = IWEdit1
          end
        ]
        OnFilterComponent = HostFilter
      end
    end)",
                        "test layout");
  auto* dialog = dynamic_cast<TzelIWFormPolicyDlg*>(FForm->FindComponent("Dlg"));
  ASSERT_NE(dialog, nullptr);
  auto* formPolicy = dynamic_cast<TzelFormPolicy*>(FForm->FindComponent("FormPolicy2"));
  ASSERT_NE(formPolicy, nullptr);
  EXPECT_EQ(dialog->FormPolicy(), formPolicy);
  EXPECT_EQ(dialog->FormName(), "Kept");
  ASSERT_EQ(dialog->IgnoreList().Count(), 1);
  EXPECT_EQ(dialog->IgnoreList().GetItem(0)->Component(), IWEdit1);
  EXPECT_EQ(dialog->OnFilterComponentName(), "HostFilter");
  const std::string written = WriteComponentToText(*FForm);
  EXPECT_NE(written.find("Component = IWEdit1"), std::string::npos) << written;
  EXPECT_NE(written.find("OnFilterComponent = HostFilter"), std::string::npos) << written;

  formPolicy->SetSecurityManager(FManager);
  dialog->Execute();
  EXPECT_EQ(asked, (std::vector<std::string>{"IWButton1", "IWButton2"}));
  // The reference read from the layout is forgotten like any other.
  delete IWEdit1;
  EXPECT_EQ(dialog->IgnoreList().GetItem(0)->Component(), nullptr);
}

TEST(IgnoreList, ItemsAndTheirDisplayNames) {
  TComponent owner(nullptr);
  TzelIWFormPolicyDlg dialog(&owner);
  TControlCollection& list = dialog.IgnoreList();
  EXPECT_EQ(list.GetOwner(), &dialog);
  auto* named = new TComponent(&owner);
  named->SetName("Button1");
  auto* nameless = new TComponent(&owner);
  EXPECT_FALSE(list.IsIgnored(named));

  list.Add()->SetComponent(named);
  list.Add()->SetComponent(nameless);
  list.Add();
  EXPECT_EQ(list.GetItem(0)->GetDisplayName(), "Button1");
  EXPECT_EQ(list.GetItem(1)->GetDisplayName(), "");
  EXPECT_EQ(list.GetItem(2)->GetDisplayName(), "Item 2");
  EXPECT_TRUE(list.IsIgnored(named));
  EXPECT_TRUE(list.IsIgnored(nameless));
  EXPECT_FALSE(list.IsIgnored(&owner));
  EXPECT_FALSE(list.IsIgnored(nullptr));

  // Assign copies the component reference only; other sources are refused.
  list.SetItem(2, *list.GetItem(0));
  EXPECT_EQ(list.GetItem(2)->Component(), named);
  TStringList notAnItem;
  EXPECT_THROW(list.GetItem(2)->Assign(notAnItem), EInvalidCast);
  EXPECT_EQ(list.Insert(0)->Component(), nullptr);
  EXPECT_EQ(list.GetItem(1)->Component(), named);
  EXPECT_THROW(list.Insert(5), EListError);

  delete named;
  EXPECT_EQ(list.GetItem(1)->Component(), nullptr);
  EXPECT_EQ(list.GetItem(3)->Component(), nullptr);
  EXPECT_FALSE(list.IsIgnored(nullptr));
}

TEST(FormPolicyDialog, ConstructionRegistersTheEightImages) {
  TzelIWFormPolicyDlg dialog(nullptr);
  EXPECT_EQ(dialog.FormPolicy(), nullptr);
  EXPECT_EQ(dialog.FormName(), "");
  EXPECT_EQ(dialog.IgnoreList().Count(), 0);
  EXPECT_FALSE(dialog.OnFilterComponent());
  const char* const images[][2] = {
      {"IW_GFX_user", "/files/user.gif"},         {"IW_GFX_disable", "/files/disable.gif"},
      {"IW_GFX_hide", "/files/hide.gif"},         {"IW_GFX_custom", "/files/custom.gif"},
      {"IW_GFX_readonly", "/files/readonly.gif"}, {"IW_GFX_component", "/files/component.gif"},
      {"IW_GFX_comptype", "/files/comptype.gif"}, {"IW_GFX_policy", "/files/policy.gif"},
  };
  for (const auto& image : images) {
    const auto file = gInternalFiles.Find(image[1]);
    ASSERT_NE(file, nullptr) << image[1];
    EXPECT_TRUE(SameText(file->ResourceName, image[0])) << image[1];
    EXPECT_EQ(file->ContentType, "image/gif");
  }
  TzelIWFormPolicyDlg again(nullptr);  // registering the same pairs again is harmless
  EXPECT_NE(gInternalFiles.Find("/files/policy.gif"), nullptr);
}

}  // namespace
}  // namespace quelm
