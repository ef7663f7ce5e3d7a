// Two administrators at work on the same data, each in a session of their
// own, and the refusals the pages show: empty names, passwords that break the
// rules, and a required permission that keeps them from locking themselves
// out.
#include <gtest/gtest.h>

#include "SecurityPagesSupport.h"
#include <quelm/security/uIWEditGroupForm.h>
#include <quelm/security/uIWEditUserForm.h>

namespace quelm::security_test {
namespace {

// A second session on the same database file, with its own connection.
struct TOtherSession {
  explicit TOtherSession(const std::string& path) {
    Form = &Host.Show<THostForm>();
    Manager = CreateDefaultSecurityManager(TSQLiteConnection::Open(path), Host.Application().SessionOwner(),
                                           SharedServices());
    Dialog = new TzelIWSecurityDlg(Form);
    Dialog->SetSecurityManager(Manager);
  }
  TIWSecDlgForm& Open() {
    Dialog->Execute();
    Host.Render();
    return *dynamic_cast<TIWSecDlgForm*>(Host.ActiveForm());
  }
  TIWTestHost Host;
  THostForm* Form = nullptr;
  TzelSecurityManager* Manager = nullptr;
  TzelIWSecurityDlg* Dialog = nullptr;
};

class TwoAdministrators : public SecurityPages {
 protected:
  void SetUp() override {
    SecurityPages::SetUp();
    Seed();
    Form = &Open();
  }
  TIWSecDlgForm* Form = nullptr;
};

TEST_F(TwoAdministrators, LinksForAUserRemovedInTheOtherSessionStoreNothing) {
  TOtherSession other(FConnection->Path());
  TIWSecDlgForm& there = other.Open();
  other.Host.ClickTreeItem("tvUsers", "ben");
  other.Host.Click("btRemove");
  ASSERT_EQ(there.tvUsers->Items().Count(), 3);

  // This page still shows ben.
  FHost.ClickTreeItem("tvUsers", "ben");
  FHost.ClickTreeItem("tvPermissions", "admin");
  const auto users = Tree("tvUsers");
  FHost.Click("btAddPermisson");
  EXPECT_EQ(Tree("tvUsers"), users) << "nothing to show";
  FHost.ChooseTab("tabPermissions", 2);
  FHost.ClickTreeItem("tvGroupMembers", "admins");
  FHost.ClickTreeItem("tvUserMembers", "ben");
  FHost.Click("btAddPermMembers");
  EXPECT_FALSE(HasGrant("ben", "admin"));
  EXPECT_FALSE(IsMember("ben", "admins"));
}

TEST_F(TwoAdministrators, ARenameShowsInTheOtherSessionWithEveryLink) {
  TOtherSession other(FConnection->Path());
  TIWSecDlgForm& there = other.Open();
  FHost.ClickTreeItem("tvUsers", "anna");
  FHost.Click("btEditUser");
  FHost.Type("edUserName", "anna.old");
  FHost.Click("cbOK");
  ASSERT_EQ(FHost.ActiveForm(), Form);

  there.RefreshUsers();
  there.RefreshGroups();
  there.RefreshMembership();
  other.Host.Render();
  EXPECT_EQ(other.Host.TreeItems("tvUsers"), (std::vector<std::string>{"anna.old", "read", "write", "ben"}));
  EXPECT_EQ(other.Host.TreeItems("tvGroupMembers"),
            (std::vector<std::string>{"admins", "staff", "anna.old", "anna.old", "ben"}));
  // A new account under the old name holds nothing.
  AddUser("anna");
  EXPECT_EQ(FManager->HeldPermissions("anna"), std::set<std::string>{});
  EXPECT_FALSE(IsMember("anna", "staff"));
}

TEST_F(TwoAdministrators, EmptyNamesAreRefusedByTheStoreAndTheFormStaysOpen) {
  const struct {
    const char* Add;
    const char* NameBox;
    const char* Message;
  } cases[] = {
      {"btAddUser", "edUserName", "The user name must not be empty."},
      {"btAddGroup", "edGroupName", "The group name must not be empty."},
  };
  for (const auto& c : cases) {
    if (std::string(c.Add) == "btAddGroup") FHost.ChooseTab("tabPermissions", 1);
    FHost.Click(c.Add);
    TIWAppForm* edit = FHost.ActiveForm();
    FHost.Type(c.NameBox, "");
    FHost.Click("cbOK");
    EXPECT_EQ(FHost.LastOutcome(), TIWResponse::TOutcome::Alerted);
    EXPECT_EQ(FHost.LastMessage(), c.Message);
    EXPECT_EQ(FHost.ActiveForm(), edit) << "the form stays open";
    FHost.Click("btCancel");
  }
  EXPECT_EQ(Column(Users(), "UserName"), (std::vector<std::string>{"anna", "ben"}));
}

TEST_F(TwoAdministrators, TheUserFormRefusesAShortPasswordAndAUserWithoutOneCannotSignIn) {
  FHost.Click("btAddUser");
  FHost.Type("edUserName", "carl");
  FHost.Type("edPassword", "short");
  FHost.Type("edVerify", "short");
  FHost.Click("cbOK");
  EXPECT_EQ(FHost.LastMessage(), "The password must be at least 8 characters long.");
  EXPECT_NE(dynamic_cast<TIWEditUserForm*>(FHost.ActiveForm()), nullptr);
  // Saved without a password: there, but no password signs it in.
  FHost.Type("edPassword", "");
  FHost.Type("edVerify", "");
  FHost.Click("cbOK");
  ASSERT_EQ(FHost.ActiveForm(), Form);
  EXPECT_EQ(Column(Users(), "UserName"), (std::vector<std::string>{"anna", "ben", "carl"}));
  EXPECT_FALSE(FManager->Login("carl", "").Succeeded());
}

TEST_F(TwoAdministrators, EachPermissionNameIsShownOnceAndGrantsThatName) {
  // A policy of the plain permission's name, on two forms.
  FManager->PermissionBindary().StorePolicy("write", "IWEdit1", "FormA", 0);
  FManager->PermissionBindary().StorePolicy("write", "IWEdit2", "FormB", 3);
  FManager->PermissionBindary().StorePolicy("salary", "IWEdit3", "FormA", 3);
  Form->RefreshPermissions();
  FHost.Render();
  EXPECT_EQ(Tree("tvPermissions"), (std::vector<std::string>{"admin", "read", "salary", "write"}));
  EXPECT_EQ(Tree("tvPermGroups"), Tree("tvPermissions"));
  FHost.ClickTreeItem("tvUsers", "ben");
  FHost.ClickTreeItem("tvPermissions", "salary");
  FHost.Click("btAddPermisson");
  EXPECT_TRUE(HasGrant("ben", "salary"));
}

// The dialog with a required permission; the signed-in administrator is
// root, who holds it directly.
class RequiredPermissionPages : public SecurityPages {
 protected:
  void SetUp() override {
    SecurityPages::SetUp();
    Seed();
    ASSERT_TRUE(UB().AddUser("root", "Root", "root's password"));
    AddPermission("SecurityAdmin");
    Grant("root", "SecurityAdmin");
    ASSERT_TRUE(FManager->Login("root", "root's password").Succeeded());
    FDialog->SetRequiredPermission("SecurityAdmin");
  }
};

TEST_F(RequiredPermissionPages, OwnAccountAndLastHolderAreRefusedWithTheirMessages) {
  Open();
  FHost.ClickTreeItem("tvUsers", "root");
  FHost.Click("btRemove");
  EXPECT_EQ(FHost.LastMessage(), "You cannot remove the account you are signed in with.");
  FHost.ClickTreeItem("tvUsers", {"root", "SecurityAdmin"});
  FHost.Click("btRemovePermission");
  EXPECT_EQ(FHost.LastMessage(), "This would leave nobody holding SecurityAdmin.");
  FHost.ClickTreeItem("tvUsers", "root");
  FHost.Click("btEditUser");
  FHost.Check("cbEnabled", false);
  FHost.Click("cbOK");
  EXPECT_EQ(FHost.LastMessage(), "You cannot disable the account you are signed in with.");
  EXPECT_NE(dynamic_cast<TIWEditUserForm*>(FHost.ActiveForm()), nullptr);
  FHost.Click("btCancel");
  EXPECT_TRUE(FManager->CurrentUserHasPermission("SecurityAdmin")) << "nothing was taken";
}

TEST_F(RequiredPermissionPages, ARightRevokedElsewhereEndsTheAdministration) {
  TIWSecDlgForm& form = Open();
  UB().UserPermissions().RevokePermission("root", "SecurityAdmin");
  FHost.ClickTreeItem("tvUsers", "ben");
  FHost.ClickTreeItem("tvPermissions", "read");
  FHost.Click("btAddPermisson");
  EXPECT_EQ(FHost.LastMessage(), "This needs SecurityAdmin, which you do not hold.");
  EXPECT_FALSE(HasGrant("ben", "read"));
  EXPECT_EQ(FHost.ActiveForm(), &form);
  // Nor can the dialog be opened again.
  try {
    FDialog->Execute();
    ADD_FAILURE() << "opened without the right";
  } catch (const EUserError& e) {
    EXPECT_STREQ(e.what(), "This needs SecurityAdmin, which you do not hold.");
  }
}

}  // namespace
}  // namespace quelm::security_test
