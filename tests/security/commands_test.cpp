// The commands of the administration form: users and groups, permissions and
// memberships, with their refusals, and the allowed-command settings.
#include <gtest/gtest.h>

#include "SecurityPagesSupport.h"
#include <quelm/platform/rtl/MemDS.h>
#include <quelm/security/uIWEditGroupForm.h>
#include <quelm/security/uIWEditUserForm.h>

namespace quelm::security_test {
namespace {

void DeleteRow(TDataSet& ds, const std::string& field, const std::string& value) {
  ASSERT_TRUE(ds.Locate(field, TVariant(value)));
  ds.Delete();
}

class SecurityCommands : public SecurityPages {
 protected:
  void SetUp() override {
    SecurityPages::SetUp();
    Seed();
    FDialog->SetOnUserDeleted(
        [this](TObject* s, const std::string& n) { Events.push_back("user deleted:" + n), Senders.push_back(s); });
    FDialog->SetOnGroupDeleted(
        [this](TObject* s, const std::string& n) { Events.push_back("group deleted:" + n), Senders.push_back(s); });
    FDialog->SetOnUserAdded([this](TObject*, const std::string& n) { Events.push_back("user added:" + n); });
    FDialog->SetOnUserEdited([this](TObject*, const std::string& n) { Events.push_back("user edited:" + n); });
    FDialog->SetOnGroupAdded([this](TObject*, const std::string& n) { Events.push_back("group added:" + n); });
    FDialog->SetOnGroupEdited([this](TObject*, const std::string& n) { Events.push_back("group edited:" + n); });
    Form = &Open();
  }

  TIWSecDlgForm* Form = nullptr;
  std::vector<std::string> Events;
  std::vector<TObject*> Senders;
};

// --- Grants, the request of the overview ------------------------------------

TEST_F(SecurityCommands, GrantAddsAChildUnderTheUserAndTheRowInTheDatabase) {
  FHost.ClickTreeItem("tvUsers", "ben");
  FHost.ClickTreeItem("tvPermissions", "admin");
  ASSERT_TRUE(FHost.Enabled("btAddPermisson"));
  FHost.Click("btAddPermisson");
  EXPECT_TRUE(HasGrant("ben", "admin"));
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{"anna", "read", "write", Highlighted("ben"), "admin"}));
  TIWTreeViewItem& child = *Form->tvUsers->Items()[4];
  EXPECT_EQ(child.Parent(), Form->tvUsers->Items()[3]);
  EXPECT_EQ(child.KeyList(), (TStringList{"admin"}));
  EXPECT_EQ(child.Name(), "tvUsers4");
  EXPECT_EQ(child.ImageFile(), "/files/permission.gif");
  // Selections stay: the next grant needs only another permission.
  EXPECT_EQ(Form->tvUsersIndex, 3);
  FHost.ClickTreeItem("tvPermissions", "read");
  FHost.Click("btAddPermisson");
  EXPECT_TRUE(HasGrant("ben", "read"));
  EXPECT_EQ(Tree("tvUsers").back(), "read");
}

TEST_F(SecurityCommands, GrantClimbsFromAPermissionItemAndRefusesWhatTheCoreRefuses) {
  FHost.ClickTreeItem("tvUsers", {"anna", "read"});
  FHost.ClickTreeItem("tvPermissions", "admin");
  FHost.Click("btAddPermisson");
  EXPECT_TRUE(HasGrant("anna", "admin"));
  EXPECT_EQ(Form->tvUsers->Items()[4]->Parent(), Form->tvUsers->Items()[0]);

  // Already granted: the core says no, the tree is unchanged.
  const auto before = Tree("tvUsers");
  FHost.Click("btAddPermisson");
  EXPECT_EQ(Tree("tvUsers"), before);

  // The user vanished behind the page's back: nothing happens.
  DeleteRow(Users(), "UserName", "anna");
  FHost.ClickTreeItem("tvPermissions", "read");
  FHost.Click("btAddPermisson");
  EXPECT_EQ(Tree("tvUsers"), before);
}

TEST_F(SecurityCommands, GrantWithNothingSelectedDoesNothing) {
  FHost.ClickTreeItem("tvUsers", "ben");
  Form->btAddPermissonClick(nullptr);  // no permission clicked
  EXPECT_FALSE(HasGrant("ben", "read"));
  FHost.ClickTreeItem("tvPermissions", "read");
  Form->RefreshUsers();  // tvUsers loses its selected item
  Form->btAddPermissonClick(nullptr);
  EXPECT_FALSE(HasGrant("ben", "read"));
}

TEST_F(SecurityCommands, GroupGrantAndRevoke) {
  FHost.ClickTreeItem("tvGroups", "admins");
  FHost.ClickTreeItem("tvPermGroups", "write");
  FHost.Click("btAddPermGroup");
  EXPECT_TRUE(HasGroupGrant("admins", "write"));
  EXPECT_EQ(Tree("tvGroups"), (std::vector<std::string>{Highlighted("admins"), "staff", "read", "write"}));
  EXPECT_EQ(Form->tvGroups->Items()[3]->Parent(), Form->tvGroups->Items()[0]);

  FHost.ClickTreeItem("tvGroups", {"staff", "read"});
  FHost.Click("btRemovePermGroup");
  EXPECT_FALSE(HasGroupGrant("staff", "read"));
  EXPECT_EQ(Tree("tvGroups"), (std::vector<std::string>{"admins", "staff", "write"}));
  EXPECT_EQ(Form->tvGroupsIndex, -1);
  EXPECT_EQ(Form->tvGroups->SelectedItem(), nullptr);
  EXPECT_EQ(Events, std::vector<std::string>{});
}

// --- Revocations -------------------------------------------------------------

TEST_F(SecurityCommands, RevokeRemovesThePermissionItemOnly) {
  FHost.ClickTreeItem("tvUsers", "anna");  // a user item: nothing to revoke
  Form->btRemovePermissionClick(nullptr);
  EXPECT_TRUE(HasGrant("anna", "read"));
  EXPECT_EQ(Tree("tvUsers").size(), 4u);

  FHost.ClickTreeItem("tvUsers", {"anna", "read"});
  FHost.Click("btRemovePermission");
  EXPECT_FALSE(HasGrant("anna", "read"));
  EXPECT_TRUE(HasGrant("anna", "write"));
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{"anna", "write", "ben"}));
  EXPECT_EQ(Form->tvUsersIndex, -1);
  EXPECT_EQ(Form->tvUsers->SelectedItem(), nullptr);
  // Later items keep the names of the positions they were created at.
  EXPECT_EQ(Form->tvUsers->Items()[1]->Name(), "tvUsers2");
}

TEST_F(SecurityCommands, RevokeTheCoreRefusesChangesNothing) {
  FHost.ClickTreeItem("tvUsers", {"anna", "write"});
  DeleteRow(UserPerms(), "PermissionName", "write");
  FHost.Click("btRemovePermission");
  EXPECT_EQ(Tree("tvUsers").size(), 4u);
  EXPECT_EQ(Form->tvUsersIndex, 2);
}

// --- Memberships -------------------------------------------------------------

TEST_F(SecurityCommands, AddMemberShowsAtOnceAndRefusesDuplicates) {
  FHost.ClickTreeItem("tvGroupMembers", "admins");
  FHost.ClickTreeItem("tvUserMembers", "ben");
  FHost.Click("btAddPermMembers");
  EXPECT_TRUE(IsMember("ben", "admins"));
  EXPECT_EQ(Tree("tvGroupMembers"),
            (std::vector<std::string>{Highlighted("admins"), "staff", "anna", "anna", "ben", "ben"}));
  EXPECT_EQ(Form->tvGroupMembers->Items()[5]->Parent(), Form->tvGroupMembers->Items()[0]);
  EXPECT_EQ(Form->tvGroupMembers->Items()[5]->ImageFile(), "/files/user.gif");

  // A member item stands for its group; ben is already in admins.
  FHost.ClickTreeItem("tvGroupMembers", {"admins", "anna"});
  FHost.Click("btAddPermMembers");
  EXPECT_EQ(Tree("tvGroupMembers").size(), 6u);
}

TEST_F(SecurityCommands, RemoveMemberNeedsAMemberItemAndTakesOutThatItemAlone) {
  FHost.ClickTreeItem("tvGroupMembers", "staff");  // a group
  FHost.Click("btRemovePermMembers");
  EXPECT_TRUE(IsMember("anna", "staff"));
  EXPECT_EQ(Tree("tvGroupMembers")[1], Highlighted("staff"));

  FHost.ClickTreeItem("tvGroupMembers", {"staff", "ben"});
  FHost.Click("btRemovePermMembers");
  EXPECT_FALSE(IsMember("ben", "staff"));
  EXPECT_TRUE(IsMember("anna", "staff"));
  // As a revocation: the item goes and nothing is selected any more; the
  // group clicked before keeps its colour, as no tree was built again.
  EXPECT_EQ(Tree("tvGroupMembers"), (std::vector<std::string>{"admins", "staff", "anna", "anna"}));
  EXPECT_EQ(Form->tvGroupMembersIndex, -1);
  EXPECT_EQ(Form->tvGroupMembers->SelectedItem(), nullptr);
  EXPECT_EQ(Form->tvGroupMembers->Items()[1]->FontColor(), "#0000FF");
}

// --- Users ---------------------------------------------------------------------

TEST_F(SecurityCommands, AddUserAppendsWithDefaultsAndOpensTheEditForm) {
  FHost.Click("btAddUser");
  auto* edit = dynamic_cast<TIWEditUserForm*>(FHost.ActiveForm());
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(Form->UserState(), TUserState::userAdd);
  EXPECT_EQ(Users().State(), TDataSetState::dsInsert);
  EXPECT_EQ(edit->dsUsers->DataSet(), &Users());
  EXPECT_EQ(edit->edUserName->DataField(), "UserName");
  EXPECT_EQ(edit->edFullName->DataField(), "FullName");
  EXPECT_EQ(edit->cbEnabled->DataField(), "Enabled");
  EXPECT_EQ(edit->lbAccessCount->DataField(), "AccessCount");
  EXPECT_EQ(edit->lbCreatedDate->DataField(), "CreatedDate");
  EXPECT_EQ(edit->lbLastAccess->DataField(), "LastAccess");
  EXPECT_EQ(Users().FieldByName("AccessCount").AsInteger(), 0);
  EXPECT_EQ(Users().FieldByName("Enabled").AsString(), "T");
  EXPECT_EQ(Users().FieldByName("CreatedDate").AsDateTime(), Date());
  EXPECT_FALSE(Users().FieldByName("CreatedTime").IsNull());
  EXPECT_LT(Users().FieldByName("CreatedTime").AsDateTime().Value, 1.0);  // the time of day alone
  EXPECT_TRUE(Users().FieldByName("LastAccess").IsNull());
  EXPECT_EQ(FHost.Text("lbAccessCount"), "0");
  EXPECT_EQ(FHost.Text("lbLastAccess"), "");
  EXPECT_EQ(FHost.Text("lbFormPolicy"), "Edit User");
  EXPECT_TRUE(FHost.Field("cbEnabled") != "");  // shown ticked
}

TEST_F(SecurityCommands, AddUserFillsTheEnabledFieldByItsType) {
  struct TCase {
    TFieldType Type;
    const char* Expected;  // "" = left null
  } cases[] = {{TFieldType::ftString, "T"},     {TFieldType::ftWideString, "T"}, {TFieldType::ftInteger, "1"},
               {TFieldType::ftBoolean, "true"}, {TFieldType::ftSmallint, ""},    {TFieldType::ftLargeint, ""},
               {TFieldType::ftFixedChar, ""},   {TFieldType::ftDate, ""}};
  TDataSource* source = UB().DataSource();
  TDataSet* sqliteUsers = source->DataSet();
  for (const TCase& c : cases) {
    TMemDataSet users(nullptr);
    users.AddFieldDef("UserName", TFieldType::ftString, 100);
    users.AddFieldDef("FullName", TFieldType::ftString, 100);
    users.AddFieldDef("AccessCount", TFieldType::ftInteger);
    users.AddFieldDef("CreatedTime", TFieldType::ftTime);
    users.AddFieldDef("Enabled", c.Type, 5);
    users.Open();
    source->SetDataSet(&users);
    UB().SetCreatedDateField("");  // only the time is written
    Form->btAddUserClick(nullptr);
    EXPECT_EQ(users.FieldByName("Enabled").AsString(), c.Expected) << FieldTypeName(c.Type);
    EXPECT_FALSE(users.FieldByName("CreatedTime").IsNull());
    FHost.Render();
    FHost.Click("btCancel");
    EXPECT_EQ(users.RecordCount(), 0);
    source->SetDataSet(sqliteUsers);
  }
}

TEST_F(SecurityCommands, EditUserActsOnTheIndexAndClimbsToTheUser) {
  FHost.ClickTreeItem("tvUsers", {"anna", "write"});
  FHost.Click("btEditUser");
  auto* edit = dynamic_cast<TIWEditUserForm*>(FHost.ActiveForm());
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(Form->UserState(), TUserState::userEdit);
  EXPECT_EQ(Users().State(), TDataSetState::dsEdit);
  EXPECT_EQ(Users().FieldByName("UserName").AsString(), "anna");
  EXPECT_EQ(FHost.Text("edUserName"), "anna");
  EXPECT_EQ(Form->tvUsers->SelectedItem(), Form->tvUsers->Items()[0]);
  EXPECT_EQ(Form->tvUsersIndex, 2);
  FHost.Click("btCancel");
  EXPECT_EQ(FHost.ActiveForm(), Form);

  // After a rebuild the tree has no selected item, but the index still counts.
  Form->RefreshUsers();
  FHost.Render();
  FHost.Click("btEditUser");
  EXPECT_NE(dynamic_cast<TIWEditUserForm*>(FHost.ActiveForm()), nullptr);
  FHost.Click("btCancel");

  // A user that is gone: no form.
  DeleteRow(Users(), "UserName", "anna");
  const int forms = FHost.Application().FormCount();
  FHost.Click("btEditUser");
  EXPECT_EQ(FHost.Application().FormCount(), forms);
  EXPECT_EQ(Users().State(), TDataSetState::dsBrowse);
}

TEST_F(SecurityCommands, RemoveUserLeavesNothingBehind) {
  Grant("anna", "ben");  // a grant named like another user: revoked like any other
  Form->RefreshUsers();
  FHost.Render();
  FHost.ClickTreeItem("tvUsers", {"anna", "read"});  // a permission item: refused
  Form->btRemoveClick(nullptr);
  EXPECT_TRUE(HasGrant("anna", "read"));

  FHost.ClickTreeItem("tvUsers", "anna");
  FHost.Click("btRemove");
  EXPECT_FALSE(UB().LocateKey(TVariant("anna")));
  for (const char* perm : {"read", "write", "ben"}) EXPECT_FALSE(HasGrant("anna", perm)) << perm;
  EXPECT_FALSE(IsMember("anna", "staff"));
  EXPECT_FALSE(IsMember("anna", "admins"));
  EXPECT_TRUE(IsMember("ben", "staff"));
  EXPECT_EQ(Events, std::vector<std::string>{"user deleted:anna"});
  EXPECT_EQ(Senders, std::vector<TObject*>{FDialog});
  EXPECT_EQ(Form->tvUsersIndex, -1);
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{"ben"}));
  EXPECT_EQ(Tree("tvUserMembers"), (std::vector<std::string>{"ben"}));
  EXPECT_EQ(Tree("tvGroupMembers"), (std::vector<std::string>{"admins", "staff", "ben"}));

  // A new account under the same name inherits nothing.
  AddUser("anna");
  EXPECT_FALSE(FManager->UserHasPermission("anna", "read"));
}

TEST_F(SecurityCommands, RemoveUserThatIsGoneStillCleansUpButRaisesNoEvent) {
  FHost.ClickTreeItem("tvUsers", "anna");
  DeleteRow(Users(), "UserName", "anna");
  FHost.Click("btRemove");
  EXPECT_FALSE(HasGrant("anna", "read"));
  EXPECT_FALSE(IsMember("anna", "staff"));
  EXPECT_EQ(Events, std::vector<std::string>{});
  EXPECT_EQ(Form->tvUsersIndex, -1);
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{"ben"}));
}

TEST_F(SecurityCommands, RemoveUserWithoutASelectedItemDoesNothing) {
  FHost.ClickTreeItem("tvUsers", "anna");
  Form->RefreshUsers();
  FHost.Render();
  ASSERT_TRUE(FHost.Enabled("btRemove"));  // the index still designates anna
  FHost.Click("btRemove");
  EXPECT_TRUE(UB().LocateKey(TVariant("anna")));
  EXPECT_TRUE(HasGrant("anna", "read"));
}

TEST_F(SecurityCommands, MembershipPageRemoveDeletesTheUserAndEverythingItHeldWithoutAnEvent) {
  FHost.ClickTreeItem("tvUserMembers", "anna");
  FHost.Click("btRemoveMembers");
  EXPECT_FALSE(UB().LocateKey(TVariant("anna")));
  EXPECT_FALSE(HasGrant("anna", "read"));
  EXPECT_FALSE(IsMember("anna", "staff"));
  EXPECT_EQ(Events, std::vector<std::string>{}) << "only the Users page's Remove raises the user-deleted event";
  EXPECT_EQ(FHost.Application().Status(), "Removed user anna.");
  EXPECT_EQ(Tree("tvUserMembers"), (std::vector<std::string>{"ben"}));
  EXPECT_EQ(Tree("tvGroupMembers"), (std::vector<std::string>{"admins", "staff", "ben"}));
  EXPECT_EQ(Form->tvUserMembersIndex, 0);

  // A user that is gone: nothing happens at all.
  FHost.ClickTreeItem("tvUserMembers", "ben");
  DeleteRow(Users(), "UserName", "ben");
  FHost.Click("btRemoveMembers");
  EXPECT_TRUE(IsMember("ben", "staff"));
  EXPECT_EQ(Events, std::vector<std::string>{});
}

// --- Groups --------------------------------------------------------------------

TEST_F(SecurityCommands, AddAndEditGroupOpenTheEditForm) {
  FHost.Click("btAddGroup");
  auto* add = dynamic_cast<TIWEditGroupForm*>(FHost.ActiveForm());
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(Groups().State(), TDataSetState::dsInsert);
  EXPECT_EQ(Form->GroupState(), TGroupState::groupAdd);
  EXPECT_EQ(add->edGroupName->DataField(), "GroupName");
  EXPECT_EQ(add->edGroupDescription->DataField(), "GroupDescription");
  FHost.Click("btCancel");

  FHost.ClickTreeItem("tvGroups", {"staff", "read"});  // a permission item: Edit Group does not climb
  const int forms = FHost.Application().FormCount();
  FHost.Click("btEditGroup");
  EXPECT_EQ(FHost.Application().FormCount(), forms);

  FHost.ClickTreeItem("tvGroups", "admins");
  FHost.Click("btEditGroup");
  ASSERT_NE(dynamic_cast<TIWEditGroupForm*>(FHost.ActiveForm()), nullptr);
  EXPECT_EQ(Groups().State(), TDataSetState::dsEdit);
  EXPECT_EQ(Form->GroupState(), TGroupState::groupEdit);
  EXPECT_EQ(FHost.Text("edGroupName"), "admins");
}

TEST_F(SecurityCommands, RemoveGroupLeavesNothingBehind) {
  FHost.ClickTreeItem("tvGroups", "staff");
  FHost.Click("btRemoveGroup");
  EXPECT_FALSE(GB().LocateKey(TVariant("staff")));
  EXPECT_FALSE(HasGroupGrant("staff", "read"));
  EXPECT_FALSE(IsMember("anna", "staff"));
  EXPECT_FALSE(IsMember("ben", "staff"));
  EXPECT_TRUE(IsMember("anna", "admins"));
  EXPECT_EQ(Events, std::vector<std::string>{"group deleted:staff"});
  EXPECT_EQ(Senders, std::vector<TObject*>{FDialog});
  EXPECT_EQ(Form->tvGroupsIndex, -1);
  EXPECT_EQ(Tree("tvGroups"), (std::vector<std::string>{"admins"}));
  EXPECT_EQ(Tree("tvGroupMembers"), (std::vector<std::string>{"admins", "anna"}));
}

TEST_F(SecurityCommands, TheSharedHandlerRemovesAGroupWhenARootIsSelected) {
  FHost.ClickTreeItem("tvGroups", "admins");  // through "Remove Permission"'s handler
  Form->btRemovePermGroupClick(Form->btRemovePermGroup);
  EXPECT_FALSE(GB().LocateKey(TVariant("admins")));
  EXPECT_EQ(Events, std::vector<std::string>{"group deleted:admins"});
}

// --- The allowed commands, whatever the browser sends --------------------------

TEST_F(SecurityCommands, ForbiddenCommandsRefuseToRun) {
  Form->CanEditUser = false;
  Form->CanDeleteUser = false;
  Form->CanEditGroup = false;
  Form->CanDeleteGroup = false;
  FHost.ClickTreeItem("tvUsers", "anna");
  FHost.ClickTreeItem("tvUserMembers", "anna");
  FHost.ClickTreeItem("tvGroups", "staff");
  const int forms = FHost.Application().FormCount();
  Form->btEditUserClick(nullptr);
  Form->btRemoveClick(nullptr);
  Form->btRemoveMembersClick(nullptr);
  Form->btEditGroupClick(nullptr);
  Form->btRemovePermGroupClick(nullptr);
  EXPECT_EQ(FHost.Application().FormCount(), forms);
  EXPECT_TRUE(UB().LocateKey(TVariant("anna")));
  EXPECT_TRUE(GB().LocateKey(TVariant("staff")));
  EXPECT_TRUE(HasGrant("anna", "read"));
  EXPECT_EQ(Events, std::vector<std::string>{});
  for (const char* button : {"btEditUser", "btRemove", "btRemoveMembers", "btEditGroup", "btRemoveGroup"})
    EXPECT_THROW(FHost.Click(button), EIWRefused) << button;

  // Revoking a group's permission is not a group deletion.
  FHost.ClickTreeItem("tvGroups", {"staff", "read"});
  FHost.Click("btRemovePermGroup");
  EXPECT_FALSE(HasGroupGrant("staff", "read"));
}

}  // namespace
}  // namespace quelm::security_test
