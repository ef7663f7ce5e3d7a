// Register: the palette, and the editors found for exactly the classes,
// property types and names registered, following the class hierarchy.
#include <gtest/gtest.h>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/design/uIWSecuReg.h>
#include <quelm/password/uIWChangePasswordDlg.h>
#include <quelm/platform/ide/DesignEditors.h>
#include <quelm/platform/ide/DesignIntf.h>
#include <quelm/policy/uIWFormPolicyDlg.h>
#include <quelm/security/uIWSecDlg.h>

namespace quelm {
namespace {

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSecurityCoreClasses();
    Register(FIde);
  }
  // The editor class the host uses for `prop` of an object of class `owner`.
  std::string EditorFor(const TClassInfo& owner, const std::string& prop) {
    const TPropInfo* p = owner.FindProp(prop);
    if (p == nullptr) return "no such property";
    const TPropertyEditorClass* e = FIde.FindPropertyEditor(owner, *p);
    return e != nullptr ? e->Name : DefaultPropertyEditorName(*p);
  }
  TDesignRegistry FIde;
};

TEST_F(Registration, ThePalettePageHoldsTheThreeDialogsInOrder) {
  ASSERT_EQ(FIde.Palette().size(), 1u);
  EXPECT_EQ(FIde.Palette()[0].Name, "Quelm IW Security");
  EXPECT_EQ(FIde.Palette()[0].Classes,
            (std::vector<const TClassInfo*>{&TzelIWSecurityDlg::StaticClassInfo(),
                                            &TzelIWFormPolicyDlg::StaticClassInfo(),
                                            &TzelIWChangePasswordDlg::StaticClassInfo()}));
  EXPECT_EQ(FIde.PropertyEditors().size(), 22u);
  EXPECT_EQ(FIde.ComponentEditors().size(), 2u);
}

TEST_F(Registration, ComponentEditorsFollowTheClassHierarchy) {
  static const TClassInfo subManager =
      TClassBuilder<TzelSecurityManager>("TMySecurityManager", &TzelSecurityManager::StaticClassInfo()).Build();
  const struct {
    const TClassInfo* Class;
    const char* Editor;
  } cases[] = {{&TzelSecurityManager::StaticClassInfo(), "TzelSecManEditor"},
               {&subManager, "TzelSecManEditor"},
               {&TzelFormPolicy::StaticClassInfo(), "TzelFormPolicyEditor"},
               {&TzelIWSecurityDlg::StaticClassInfo(), ""},
               {&TComponent::StaticClassInfo(), ""}};
  for (const auto& c : cases) {
    const TComponentEditorClass* e = FIde.FindComponentEditor(*c.Class);
    EXPECT_EQ(e != nullptr ? e->Name : "", c.Editor) << c.Class->ClassName;
  }
}

TEST_F(Registration, PropertyEditorsAreFoundForExactlyTheRegisteredRows) {
  // A subclass of every binding owner, to show that descendants get the rows.
  static const TClassInfo subUsers =
      TClassBuilder<TzelUserBindary>("TMyUserBindary", &TzelUserBindary::StaticClassInfo()).Build();
  const TClassInfo& manager = TzelSecurityManager::StaticClassInfo();
  const TClassInfo& formPolicy = TzelFormPolicy::StaticClassInfo();
  const TClassInfo& userAccess = TzelUserAccessBindary::StaticClassInfo();
  const TClassInfo& groupAccess = TzelGroupAccessBindary::StaticClassInfo();
  const TClassInfo& members = TzelGroupMembershipBindary::StaticClassInfo();
  const TClassInfo& users = TzelUserBindary::StaticClassInfo();
  const TClassInfo& groups = TzelGroupBindary::StaticClassInfo();
  const TClassInfo& perms = TzelPermissionBindary::StaticClassInfo();
  const char* field = "TzelDataFieldProperty";
  const struct {
    const TClassInfo* Owner;
    const char* Prop;
    const char* Editor;
  } cases[] = {
      {&formPolicy, "Policies", "TzelIWFormPolicyProperty"},
      {&manager, "Version", "TVersionEditor"},
      {&formPolicy, "Version", "TVersionEditor"},
      {&userAccess, "PermissionField", field},
      {&groupAccess, "PermissionField", field},
      {&perms, "ItemField", field},
      {&perms, "ActionField", field},
      {&perms, "FormNameField", field},
      {&userAccess, "UserNameField", field},
      {&groupAccess, "GroupNameField", field},
      {&members, "UserNameField", field},
      {&members, "GroupNameField", field},
      {&users, "UserNameField", field},
      {&users, "FullNameField", field},
      {&users, "PasswordField", field},
      {&users, "AccessCountField", field},
      {&users, "CreatedDateField", field},
      {&users, "CreatedTimeField", field},
      {&users, "EnabledField", field},
      {&users, "LastAccessField", field},
      {&users, "LastAccessTimeField", field},
      {&subUsers, "LastAccessTimeField", field},
      {&groups, "GroupNameField", field},
      {&groups, "GroupDescriptionField", field},
      // Everything else keeps the host's defaults.
      {&manager, "UserBindary", "TClassProperty"},
      {&formPolicy, "SecurityManager", "TComponentProperty"},
      {&formPolicy, "Name", "TStringProperty"},
      {&users, "DataSource", "TComponentProperty"},
      {&TzelIWSecurityDlg::StaticClassInfo(), "SecurityManager", "TComponentProperty"},
  };
  for (const auto& c : cases) EXPECT_EQ(EditorFor(*c.Owner, c.Prop), c.Editor) << c.Owner->ClassName << "." << c.Prop;
}

TEST_F(Registration, APropertyOfAnotherTypeOrOnAnotherClassKeepsTheDefault) {
  const TClassInfo& formPolicy = TzelFormPolicy::StaticClassInfo();
  const TPropInfo& policies = *formPolicy.FindProp("Policies");
  EXPECT_EQ(policies.ObjectClass(), &TzelPolicy::StaticClassInfo());
  TPropInfo asText = policies;
  asText.Kind = TPropKind::String;
  asText.ClassOf = nullptr;
  EXPECT_EQ(FIde.FindPropertyEditor(formPolicy, asText), nullptr);
  TPropInfo asStrings = policies;
  asStrings.ClassOf = &TStringList::StaticClassInfo;
  EXPECT_EQ(FIde.FindPropertyEditor(formPolicy, asStrings), nullptr);
  // The same name and type on a class the row does not name.
  TPropInfo version = *formPolicy.FindProp("Version");
  EXPECT_EQ(FIde.FindPropertyEditor(TzelIWSecurityDlg::StaticClassInfo(), version), nullptr);
  EXPECT_EQ(FIde.FindPropertyEditor(TzelUserBindary::StaticClassInfo(), version), nullptr);
  // A binding's field-name property is not one of another binding.
  TPropInfo item = *TzelPermissionBindary::StaticClassInfo().FindProp("ItemField");
  EXPECT_EQ(FIde.FindPropertyEditor(TzelUserBindary::StaticClassInfo(), item), nullptr);
}

TEST(DesignRegistry, TheMostSpecificRowWinsAndLaterRowsBreakTies) {
  TDesignRegistry ide;
  RegisterSecurityCoreClasses();
  auto named = [](const char* n) { return PropertyEditorClass<TStringProperty>(n); };
  const TPropInfo& userName = *TzelUserBindary::StaticClassInfo().FindProp("UserNameField");
  ide.RegisterPropertyEditor(TPropertyType::String(), nullptr, "", named("AnyString"));
  EXPECT_EQ(ide.FindPropertyEditor(TzelUserBindary::StaticClassInfo(), userName)->Name, "AnyString");
  ide.RegisterPropertyEditor(TPropertyType::String(), &TzelUserBindary::StaticClassInfo(), "", named("AnyOnUsers"));
  ide.RegisterPropertyEditor(TPropertyType::String(), &TzelBindary::StaticClassInfo(), "UserNameField", named("Base"));
  EXPECT_EQ(ide.FindPropertyEditor(TzelUserBindary::StaticClassInfo(), userName)->Name, "AnyOnUsers");
  ide.RegisterPropertyEditor(TPropertyType::String(), &TzelUserBindary::StaticClassInfo(), "usernamefield",
                             named("Exact"));
  EXPECT_EQ(ide.FindPropertyEditor(TzelUserBindary::StaticClassInfo(), userName)->Name, "Exact");
  ide.RegisterPropertyEditor(TPropertyType::String(), &TzelUserBindary::StaticClassInfo(), "UserNameField",
                             named("Later"));
  EXPECT_EQ(ide.FindPropertyEditor(TzelUserBindary::StaticClassInfo(), userName)->Name, "Later");
  ide.RegisterComponents("P", {&TzelFormPolicy::StaticClassInfo()});
  ide.RegisterComponents("Q", {&TzelSecurityManager::StaticClassInfo()});
  ide.RegisterComponents("P", {&TzelFormPolicy::StaticClassInfo(), &TzelSecurityManager::StaticClassInfo()});
  ASSERT_EQ(ide.Palette().size(), 2u);
  EXPECT_EQ(ide.Palette()[0].Name, "P");
  EXPECT_EQ(ide.Palette()[0].Classes.size(), 2u);
}

}  // namespace
}  // namespace quelm
