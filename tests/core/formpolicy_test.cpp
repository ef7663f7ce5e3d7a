// Form policies enforced at run time on a form's components, through their
// published properties.
#include <functional>
#include <vector>

#include <quelm/core/FormPolicy.h>
#include "tests/core/CoreTestSupport.h"
#include "tests/support/TestDatabase.h"

namespace quelm {
namespace {

using testing_support::SecurityDb;

// A control with the three properties a policy may change; it counts the
// writes to Enabled, as the web controls do.
class TTinyEdit : public TComponent {
 public:
  using TComponent::TComponent;
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = TClassBuilder<TTinyEdit>("TTinyEdit", &TComponent::StaticClassInfo())
                                       .Boolean("Enabled", &TTinyEdit::Enabled, &TTinyEdit::SetEnabled, true)
                                       .CountsWrites([](const TTinyEdit& e) { return e.FEnabledWrites; })
                                       .Boolean("Visible", &TTinyEdit::Visible, &TTinyEdit::SetVisible, true)
                                       .Boolean("ReadOnly", &TTinyEdit::ReadOnly, &TTinyEdit::SetReadOnly, false)
                                       .Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) {
    FEnabled = v;
    ++FEnabledWrites;
  }
  bool Visible() const { return FVisible; }
  void SetVisible(bool v) { FVisible = v; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool v) { FReadOnly = v; }

 private:
  bool FEnabled = true, FVisible = true, FReadOnly = false;
  int FEnabledWrites = 0;
};

// A tab page: hidden through TabVisible.
class TTinyPage : public TComponent {
 public:
  using TComponent::TComponent;
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = TClassBuilder<TTinyPage>("TTinyPage", &TComponent::StaticClassInfo())
                                       .Boolean("Visible", &TTinyPage::Visible, &TTinyPage::SetVisible, true)
                                       .Boolean("TabVisible", &TTinyPage::TabVisible, &TTinyPage::SetTabVisible, true)
                                       .Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  bool Visible() const { return FVisible; }
  void SetVisible(bool v) { FVisible = v; }
  bool TabVisible() const { return FTabVisible; }
  void SetTabVisible(bool v) { FTabVisible = v; }

 private:
  bool FVisible = true, FTabVisible = true;
};

// Publishes Visible only: disabling or making it read-only is skipped.
class TTinyLabel : public TComponent {
 public:
  using TComponent::TComponent;
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = TClassBuilder<TTinyLabel>("TTinyLabel", &TComponent::StaticClassInfo())
                                       .Boolean("Visible", &TTinyLabel::Visible, &TTinyLabel::SetVisible, true)
                                       .Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  bool Visible() const { return FVisible; }
  void SetVisible(bool v) { FVisible = v; }

 private:
  bool FVisible = true;
};

template <class T>
T* Make(TComponent& owner, const std::string& name) {
  auto* c = new T(&owner);
  c->SetName(name);
  return c;
}

// One guarded form of one session.
struct Form {
  explicit Form(TzelSecurityManager& manager) {
    Root.SetName("MainForm");
    Save = Make<TTinyEdit>(Root, "btSave");
    Name = Make<TTinyEdit>(Root, "edName");
    Admin = Make<TTinyPage>(Root, "pgAdmin");
    Info = Make<TTinyLabel>(Root, "lbInfo");
    Policy = Make<TzelFormPolicy>(Root, "FormPolicy1");
    Policy->SetSecurityManager(&manager);
    Policy->SetOnCustomPolicy([this](TObject* sender, TzelPolicyItem& p, TComponent* c) {
      EXPECT_EQ(sender, Policy);
      Customs.push_back(p.PolicyName() + "/" + (c != nullptr ? c->Name() : "-"));
    });
  }
  TComponent Root{nullptr};
  TTinyEdit* Save;
  TTinyEdit* Name;
  TTinyPage* Admin;
  TTinyLabel* Info;
  TzelFormPolicy* Policy;
  std::vector<std::string> Customs;
};

class FormPolicyTest : public SecurityDb {
 protected:
  void SetUp() override {
    SecurityDb::SetUp();
    if (IsSkipped()) return;
    auto& p = Perms();
    p.StorePolicy("CanSave", "btSave,lbInfo,ghost", "MainForm", TzelPolicyItem::KindDisable);
    p.StorePolicy("SeeAdmin", "pgAdmin,lbInfo", "MainForm", TzelPolicyItem::KindHide);
    p.StorePolicy("EditName", "edName", "MainForm", TzelPolicyItem::KindReadOnly);
    p.StorePolicy("Special", "edName,ghost", "MainForm", TzelPolicyItem::KindCustom);
    p.StorePolicy("Whole", "", "MainForm", TzelPolicyItem::KindCustom);
    p.StorePolicy("Unset", "btSave,edName", "MainForm", TzelPolicyItem::KindNone);
    p.StorePolicy("Odd", "btSave", "MainForm", 7);
    p.StorePolicy("Elsewhere", "btSave", "OtherForm", TzelPolicyItem::KindDisable);
  }
};

TEST_F(FormPolicyTest, PoliciesTheUserDoesNotHoldAreEnforced) {
  Form f(M());
  f.Policy->ApplyPolicies("bob");
  EXPECT_FALSE(f.Save->Enabled());
  EXPECT_TRUE(f.Save->Visible());
  EXPECT_FALSE(f.Admin->TabVisible()) << "a tab page is hidden by its tab";
  EXPECT_TRUE(f.Admin->Visible());
  EXPECT_FALSE(f.Info->Visible()) << "hidden, while its disabling was skipped";
  EXPECT_TRUE(f.Name->ReadOnly());
  EXPECT_TRUE(f.Name->Enabled()) << "kinds 255 and 7 do nothing";
  EXPECT_EQ(f.Customs, (std::vector<std::string>{"Special/edName", "Whole/-"}));
  EXPECT_EQ(f.Policy->Policies().Count(), 7) << "Policies holds the form's stored policies";

  // Applying again changes nothing further and raises the custom events again.
  f.Customs.clear();
  f.Policy->ApplyPolicies("bob");
  EXPECT_FALSE(f.Save->Enabled());
  EXPECT_EQ(f.Customs.size(), 2u);
}

TEST_F(FormPolicyTest, PermissionsHeldDirectlyOrThroughAGroupLiftThem) {
  ASSERT_TRUE(Users().UserPermissions().GrantPermission("ann", "CanSave"));
  ASSERT_TRUE(Groups().AddGroup("editors", ""));
  ASSERT_TRUE(Groups().GroupMembershipBindary().AddMember("ann", "editors"));
  for (const char* p : {"SeeAdmin", "EditName", "Special", "Whole"})
    ASSERT_TRUE(Groups().GroupPermissions().GrantPermission("editors", p));

  Form f(M());
  f.Policy->ApplyPolicies("ann");
  EXPECT_TRUE(f.Save->Enabled());
  EXPECT_TRUE(f.Admin->TabVisible());
  EXPECT_TRUE(f.Info->Visible());
  EXPECT_FALSE(f.Name->ReadOnly());
  EXPECT_TRUE(f.Customs.empty());

  // Without an argument: the manager's signed-in user, here nobody.
  f.Policy->ApplyPolicies();
  EXPECT_FALSE(f.Save->Enabled());
}

TEST_F(FormPolicyTest, ASignedInUserWhoIsDisabledCountsAsNobody) {
  ASSERT_TRUE(Users().AddUser("carl", "", "carl's secret"));
  ASSERT_TRUE(Users().UserPermissions().GrantPermission("carl", "CanSave"));
  ASSERT_TRUE(M().Login("carl", "carl's secret").Succeeded());
  Form f(M());
  f.Policy->ApplyPolicies();
  EXPECT_TRUE(f.Save->Enabled());

  TDataSet& users = DataSetOf(Users());
  users.Open();
  ASSERT_TRUE(Users().LocateKey(TVariant("carl")));
  users.Edit();
  users.FieldByName("Enabled").SetAsString("F");
  users.Post();
  users.Close();
  f.Policy->ApplyPolicies();
  EXPECT_FALSE(f.Save->Enabled());
}

TEST_F(FormPolicyTest, ChangesFromAnotherSessionTakeEffectAtTheNextCall) {
  Form f(M());
  f.Save->SetVisible(false);  // the form's own state, not a policy's
  f.Policy->ApplyPolicies("bob");
  ASSERT_FALSE(f.Save->Enabled());
  ASSERT_FALSE(f.Info->Visible());

  auto other = OtherSession();
  ASSERT_TRUE(other->UserBindary().UserPermissions().GrantPermission("bob", "CanSave"));
  other->PermissionBindary().StorePolicy("NewOne", "edName", "MainForm", TzelPolicyItem::KindDisable);
  auto otherPolicy = std::make_unique<TzelFormPolicy>(nullptr);
  otherPolicy->SetSecurityManager(other.get());
  otherPolicy->DeletePolicy("MainForm", "SeeAdmin");

  f.Policy->ApplyPolicies("bob");
  EXPECT_TRUE(f.Save->Enabled()) << "lifted by the new grant: back to what it was";
  EXPECT_FALSE(f.Save->Visible()) << "what the policies never touched stays";
  EXPECT_TRUE(f.Admin->TabVisible()) << "the deleted policy no longer hides it";
  EXPECT_TRUE(f.Info->Visible());
  EXPECT_FALSE(f.Name->Enabled()) << "the new policy applies";
}

// A policy that no longer applies gives the property back to the program:
// the value the program last gave it stands, and the value the policy
// replaced comes back only where nobody wrote the property since. Steps: 1
// and 0, the program sets the property; "a", the policy applies (bob); "l",
// it is lifted (ann holds it). btSave's Enabled counts its writes; lbInfo's
// Visible does not, so a write of the policy's own value goes unseen there.
TEST_F(FormPolicyTest, ALiftedPolicyLeavesWhatTheProgramSetSince) {
  ASSERT_TRUE(Users().UserPermissions().GrantPermission("ann", "CanSave"));
  ASSERT_TRUE(Users().UserPermissions().GrantPermission("ann", "SeeAdmin"));
  const struct {
    const char* Name;
    const char* Steps;
    bool Counted, Uncounted;  // the value in the end
  } cases[] = {
      {"set once, applied often", "1aaal", true, true},
      {"the program's own value before the last application", "1a0al", false, true},
      {"the program's own value after the last application", "1a0l", false, true},
      {"set again to what the policy replaced", "1a1l", true, true},
      {"set again, then applied again", "1a1al", true, true},
      {"never on", "0al", false, false},
      {"lifted, then applied again", "1al0al", false, false},
      {"lifted twice", "1all", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Form f(M());
    for (const char* step = c.Steps; *step != '\0'; ++step) {
      switch (*step) {
        case 'a': f.Policy->ApplyPolicies("bob"); break;
        case 'l': f.Policy->ApplyPolicies("ann"); break;
        default:
          f.Save->SetEnabled(*step == '1');
          f.Info->SetVisible(*step == '1');
      }
      if (*step == 'a') {
        EXPECT_FALSE(f.Save->Enabled());
        EXPECT_FALSE(f.Info->Visible());
      }
    }
    EXPECT_EQ(f.Save->Enabled(), c.Counted);
    EXPECT_EQ(f.Info->Visible(), c.Uncounted);
  }
}

// Policies holds what is stored after every call, whatever the program
// changed in it since the last one.
TEST_F(FormPolicyTest, EditsOfPoliciesInCodeAreUndoneByTheNextCall) {
  Form f(M());
  f.Policy->ApplyPolicies("bob");
  auto first = [&]() -> TzelPolicyItem& { return *f.Policy->Policies().GetItem(0); };
  ASSERT_EQ(first().PolicyName(), "CanSave");
  struct TCase {
    const char* Name;
    std::function<void(TzelPolicy&)> Edit;
  };
  const std::vector<TCase> cases = {
      {"cleared", [](TzelPolicy& p) { p.Clear(); }},
      {"a kind changed", [](TzelPolicy& p) { p.GetItem(0)->SetPolicyKind(TzelPolicyItem::KindNone); }},
      {"renamed", [](TzelPolicy& p) { p.GetItem(0)->SetPolicyName("Other"); }},
      {"a component left out", [](TzelPolicy& p) { p.GetItem(0)->ComponentNames().Delete(0); }},
      {"one added", [](TzelPolicy& p) { p.Add()->SetPolicyName("Extra"); }},
      {"one deleted", [](TzelPolicy& p) { p.Delete(0); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Edit(f.Policy->Policies());
    f.Policy->ApplyPolicies("bob");
    ASSERT_EQ(f.Policy->Policies().Count(), 7);
    EXPECT_EQ(first().PolicyName(), "CanSave");
    EXPECT_EQ(first().PolicyKind(), TzelPolicyItem::KindDisable);
    EXPECT_EQ(first().ComponentNames(), (TStringList{"btSave", "lbInfo", "ghost"}));
    EXPECT_FALSE(f.Save->Enabled());
  }
}

// The policies may be kept in another database than the users: a change
// there counts at the next call, and a damaged one fails every call.
TEST_F(FormPolicyTest, PoliciesKeptInAnotherStoreAreReadFromThere) {
  test_support::TTestDatabase elsewhere(FDb->PostgreSQL(), "core_policies_");
  auto store = CreateDefaultSecurityManager(elsewhere.Open(), Services());
  Perms().DataSource()->SetDataSet(&store->PermissionBindary().RequireDataSet());
  Form f(M());
  f.Policy->ApplyPolicies("bob");
  EXPECT_EQ(f.Policy->Policies().Count(), 0);
  EXPECT_TRUE(f.Save->Enabled());

  auto writer = CreateDefaultSecurityManager(elsewhere.Open(), Services());
  writer->PermissionBindary().StorePolicy("CanSave", "btSave", "MainForm", TzelPolicyItem::KindDisable);
  f.Policy->ApplyPolicies("bob");
  EXPECT_EQ(f.Policy->Policies().Count(), 1);
  EXPECT_FALSE(f.Save->Enabled());

  elsewhere.Open()->ExecuteScript(
      R"(UPDATE "Permissions" SET "Action" = 'damaged' WHERE "PermissionName" = 'CanSave')");
  for (int i = 0; i < 2; ++i) EXPECT_THROW(f.Policy->ApplyPolicies("bob"), Exception);
  EXPECT_EQ(f.Policy->Policies().Count(), 1) << "a failed load leaves Policies as it was";
}

TEST_F(FormPolicyTest, AFormPolicyWithoutAFormDoesNothing) {
  TzelFormPolicy lonely(nullptr);
  lonely.SetSecurityManager(&M());
  EXPECT_NO_THROW(lonely.ApplyPolicies("bob"));
  EXPECT_EQ(lonely.Policies().Count(), 0);
}

}  // namespace
}  // namespace quelm
