// The administration form: creation, the render rule, selection and
// highlight, and closing.
#include <gtest/gtest.h>

#include "SecurityPagesSupport.h"
#include <quelm/platform/iw/InternalFiles.h>

namespace quelm::security_test {
namespace {

const char* const kSelectionButtons[] = {"btRemove",        "btRemovePermission",  "btEditUser",      "btAddPermisson",
                                         "btRemoveGroup",   "btRemovePermGroup",   "btEditGroup",     "btAddPermGroup",
                                         "btRemoveMembers", "btRemovePermMembers", "btAddPermMembers"};

TEST_F(SecurityPages, NewPageShowsTheUsersTabWithNothingSelected) {
  Seed();
  TIWSecDlgForm& form = Open();
  EXPECT_TRUE(form.IsPostBack);
  EXPECT_EQ(form.tabPermissions->ActivePage(), 0);
  for (std::int32_t index : {form.tvUsersIndex, form.tvPermissionsIndex, form.tvPermGroupsIndex, form.tvGroupsIndex,
                             form.tvGroupMembersIndex, form.tvUserMembersIndex})
    EXPECT_EQ(index, -1);
  for (const char* button : kSelectionButtons) EXPECT_FALSE(FHost.Enabled(button)) << button;
  for (const char* button : {"btAddUser", "btAddGroup", "btClose", "btCloseGroup", "btCloseMembers"})
    EXPECT_TRUE(FHost.Enabled(button)) << button;
  EXPECT_EQ(FHost.Text("lbFormPolicy"), "Edit Permissions");
  EXPECT_EQ(FHost.Text("btAddPermisson"), "Add Permisson");
  EXPECT_EQ(FHost.Text("btRemoveGroup"), "Remove");
  EXPECT_EQ(form.btRemove->Confirmation(), "Are you sure you want to remove the selected User?");
  EXPECT_EQ(form.btRemoveGroup->Confirmation(), "Are you sure you want to remove the selected Group?");
  EXPECT_EQ(form.btRemovePermGroup->Confirmation(), "Are you sure you want to remove the selected Permission?");
  // It deletes the account, and says so rather than what "Remove User" asks.
  EXPECT_EQ(form.btRemoveMembers->Confirmation(),
            "Are you sure you want to delete the selected User? This deletes the account, not only its membership.");
  EXPECT_EQ(form.btRemovePermMembers->Confirmation(), "Are you sure you want to remove the selected User?");

  for (const char* path :
       {"/files/user.gif", "/files/groups.gif", "/files/permission.gif", "/files/userpermission.gif"}) {
    auto file = gInternalFiles.Find(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->ContentType, "image/gif");
  }
}

TEST_F(SecurityPages, TreesFollowTheItemConventions) {
  Seed();
  TIWSecDlgForm& form = Open();
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{"anna", "read", "write", "ben"}));
  EXPECT_EQ(Tree("tvUserMembers"), (std::vector<std::string>{"anna", "ben"}));
  // Roots in name order, letter case aside, whatever order the rows were
  // added in; children in the order of their rows.
  EXPECT_EQ(Tree("tvGroups"), (std::vector<std::string>{"admins", "staff", "read"}));
  EXPECT_EQ(Tree("tvPermissions"), (std::vector<std::string>{"admin", "read", "write"}));
  EXPECT_EQ(Tree("tvPermGroups"), (std::vector<std::string>{"admin", "read", "write"}));
  EXPECT_EQ(Tree("tvGroupMembers"), (std::vector<std::string>{"admins", "staff", "anna", "anna", "ben"}));

  TIWTreeViewItem& anna = *form.tvUsers->Items()[0];
  TIWTreeViewItem& write = *form.tvUsers->Items()[2];
  EXPECT_EQ(anna.Name(), "tvUsers0");
  EXPECT_EQ(write.Name(), "tvUsers2");
  EXPECT_EQ(write.Parent(), &anna);
  EXPECT_EQ(anna.KeyList(), (TStringList{"anna"}));
  EXPECT_EQ(anna.ImageFile(), "/files/user.gif");
  EXPECT_EQ(anna.ExpandedImageFile(), "/files/user.gif");
  EXPECT_EQ(anna.CollapsedImageFile(), "/files/user.gif");
  EXPECT_EQ(write.ImageFile(), "/files/permission.gif");
  EXPECT_EQ(write.ExpandedImageFile(), "");
  EXPECT_EQ(form.tvUserMembers->Items()[1]->ExpandedImageFile(), "");
  EXPECT_EQ(form.tvGroupMembers->Items()[0]->CollapsedImageFile(), "/files/groups.gif");
  EXPECT_EQ(form.tvGroupMembers->Items()[4]->Parent(), form.tvGroupMembers->Items()[1]);  // ben in staff
  EXPECT_EQ(form.tvGroupMembers->Items()[4]->ImageFile(), "/files/user.gif");
  EXPECT_EQ(form.tvPermGroups->Items()[2]->Name(), "tvPermGroups2");
}

TEST_F(SecurityPages, RenderRuleFollowsTheSelection) {
  Seed();
  Open();
  FHost.ClickTreeItem("tvUsers", "anna");  // a user
  EXPECT_TRUE(FHost.Enabled("btRemove"));
  EXPECT_TRUE(FHost.Enabled("btEditUser"));
  EXPECT_FALSE(FHost.Enabled("btRemovePermission"));
  EXPECT_FALSE(FHost.Enabled("btAddPermisson"));  // no permission clicked yet
  FHost.ClickTreeItem("tvUsers", {"anna", "write"});  // a permission of anna
  EXPECT_FALSE(FHost.Enabled("btRemove"));
  EXPECT_TRUE(FHost.Enabled("btRemovePermission"));
  EXPECT_TRUE(FHost.Enabled("btEditUser"));
  FHost.ClickTreeItem("tvPermissions", "read");
  EXPECT_TRUE(FHost.Enabled("btAddPermisson"));

  FHost.ClickTreeItem("tvGroups", {"staff", "read"});
  EXPECT_FALSE(FHost.Enabled("btRemoveGroup"));
  EXPECT_TRUE(FHost.Enabled("btRemovePermGroup"));
  EXPECT_TRUE(FHost.Enabled("btEditGroup"));
  EXPECT_FALSE(FHost.Enabled("btAddPermGroup"));
  FHost.ClickTreeItem("tvPermGroups", "admin");
  EXPECT_TRUE(FHost.Enabled("btAddPermGroup"));

  FHost.ClickTreeItem("tvUserMembers", "ben");
  EXPECT_TRUE(FHost.Enabled("btRemoveMembers"));
  EXPECT_FALSE(FHost.Enabled("btAddPermMembers"));
  FHost.ClickTreeItem("tvGroupMembers", "admins");
  EXPECT_TRUE(FHost.Enabled("btRemovePermMembers"));
  EXPECT_TRUE(FHost.Enabled("btAddPermMembers"));
}

TEST_F(SecurityPages, RenderRuleRespectsTheAllowedCommands) {
  Seed();
  FDialog->SetCanEditUser(false);
  FDialog->SetCanDeleteUser(false);
  FDialog->SetCanEditGroup(false);
  FDialog->SetCanDeleteGroup(false);
  Open();
  FHost.ClickTreeItem("tvUsers", "anna");
  FHost.ClickTreeItem("tvGroups", "admins");
  FHost.ClickTreeItem("tvUserMembers", "anna");
  for (const char* button : {"btRemove", "btEditUser", "btRemoveGroup", "btEditGroup", "btRemoveMembers"})
    EXPECT_FALSE(FHost.Enabled(button)) << button;
  // Commands that no setting governs still follow the selection.
  FHost.ClickTreeItem("tvGroups", {"staff", "read"});
  EXPECT_TRUE(FHost.Enabled("btRemovePermGroup"));
}

TEST_F(SecurityPages, ClickHighlightsAndRestoresThePreviousItem) {
  Seed();
  TIWSecDlgForm& form = Open();
  FHost.ClickTreeItem("tvUsers", "anna");
  EXPECT_EQ(form.tvUsersIndex, 0);
  EXPECT_EQ(form.tvUsers->SelectedItem(), form.tvUsers->Items()[0]);
  EXPECT_EQ(form.tvUsers->SelectedItemId(), form.tvUsers->Items()[0]->Id());
  EXPECT_EQ(Tree("tvUsers")[0], Highlighted("anna"));
  EXPECT_EQ(form.tvUsers->Items()[0]->FontColor(), "#FFFFFF");
  EXPECT_EQ(form.tvUsers->Items()[3]->FontColor(), "");

  FHost.ClickTreeItem("tvUsers", "ben");
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{"anna", "read", "write", Highlighted("ben")}));
  EXPECT_EQ(form.tvUsers->Items()[0]->FontColor(), "#0000FF");
  EXPECT_EQ(form.tvUsers->Items()[3]->FontColor(), "#FFFFFF");
  EXPECT_EQ(form.tvUsers->Items()[0]->KeyList(), (TStringList{"anna"}));

  // Clicking the selected item again gives the same picture.
  FHost.ClickTreeItem("tvUsers", "ben");
  EXPECT_EQ(Tree("tvUsers")[3], Highlighted("ben"));
  EXPECT_EQ(form.tvUsersIndex, 3);

  // Selections of the six trees are independent.
  FHost.ClickTreeItem("tvPermissions", "admin");
  EXPECT_EQ(Tree("tvUsers")[3], Highlighted("ben"));
  EXPECT_EQ(Tree("tvPermissions")[0], Highlighted("admin"));
  EXPECT_EQ(form.tvUsersIndex, 3);
  EXPECT_EQ(form.tvPermissionsIndex, 0);
}

TEST_F(SecurityPages, RebuildDropsHighlightsButTheNextClickRestoresTheOldIndex) {
  Seed();
  TIWSecDlgForm& form = Open();
  FHost.ClickTreeItem("tvUsers", "ben");
  form.RefreshUsers();
  FHost.Render();
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{"anna", "read", "write", "ben"}));
  EXPECT_EQ(form.tvUsers->SelectedItem(), nullptr);
  EXPECT_EQ(form.tvUsersIndex, 3);
  FHost.ClickTreeItem("tvUsers", "anna");
  EXPECT_EQ(form.tvUsers->Items()[3]->FontColor(), "#0000FF");
  EXPECT_EQ(Tree("tvUsers")[0], Highlighted("anna"));

  // An index beyond a shrunken tree designates nothing.
  form.tvUsersIndex = 40;
  FHost.Render();
  EXPECT_FALSE(FHost.Enabled("btEditUser"));
  FHost.ClickTreeItem("tvUsers", {"anna", "read"});
  EXPECT_EQ(form.tvUsersIndex, 1);
}

TEST_F(SecurityPages, LaterRendersDoNotRebuild) {
  Seed();
  TIWSecDlgForm& form = Open();
  FHost.ClickTreeItem("tvUsers", "anna");
  AddUser("carl");
  FHost.Render();
  FHost.Render();
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{Highlighted("anna"), "read", "write", "ben"}));
  EXPECT_EQ(form.tvUsers->SelectedItem(), form.tvUsers->Items()[0]);
}

TEST_F(SecurityPages, EachCloseButtonReleasesThePage) {
  Seed();
  for (const char* button : {"btClose", "btCloseGroup", "btCloseMembers"}) {
    Open();
    const int forms = FHost.Application().FormCount();
    FHost.Click(button);
    EXPECT_EQ(FHost.ActiveForm(), FHostForm) << button;
    EXPECT_EQ(FHost.Application().FormCount(), forms - 1) << button;
  }
}

}  // namespace
}  // namespace quelm::security_test
