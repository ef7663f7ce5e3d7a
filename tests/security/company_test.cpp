// The administration page as a company's administrator works it: anyone found
// by any of their names, disabled accounts told apart, one user's groups, who
// holds a permission, and several users at once.
#include <gtest/gtest.h>

#include "SecurityPagesSupport.h"
#include <quelm/core/AuditLog.h>
#include <quelm/security/uIWPermissionHoldersForm.h>

namespace quelm::security_test {
namespace {

using TKey = TIWTestHost::TClickKey;

class CompanyPages : public SecurityPages {
 protected:
  void SetUp() override {
    SecurityPages::SetUp();
    Seed();
    AddRow(Users(), {{"UserName", "carla"}, {"FullName", "Carla Diaz"}, {"Enabled", "T"}});
    AddRow(Users(), {{"UserName", "dora"}, {"FullName", "Dora Dunn"}, {"Enabled", "F"}});
    Member("dora", "staff");
  }
  TIWSecDlgForm& Page() { return *dynamic_cast<TIWSecDlgForm*>(FHost.ActiveForm()); }
  TIWTreeViewItem& At(const char* tree, const TIWTreePath& path) { return FHost.TreeItem(tree, path); }
  void Click(const char* tree, const TIWTreePath& path, TKey with = TKey::None) {
    FHost.ClickTreeItem(tree, path, with);
  }
  // The roots of a tree its filter and its marks let through.
  std::vector<std::string> Shown(const char* tree) {
    std::vector<std::string> keys;
    const TIWTreeView& tv = *Page().FindControl<TIWTreeView>(tree);
    for (const TIWTreeViewItem* item : tv.Items())
      if (item->Parent() == nullptr && tv.PassesFilter(*item)) keys.push_back(item->KeyList()[0]);
    return keys;
  }
  std::vector<std::string> Marked() {
    std::vector<std::string> keys;
    for (const TIWTreeViewItem* item : Page().tvGroupMembers->Items())
      if (item->Marked()) keys.push_back(item->KeyList()[0] + " " + item->Note());
    return keys;
  }
  int Entries(std::string_view action) {
    TzelAuditFilter filter;
    filter.Action = std::string(action);
    return static_cast<int>(FManager->AuditLog()->ReadPage(filter, 0, 1000).size());
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(CompanyPages, AnyoneIsFoundByNameOrFullNameAndARowFoundByItsFullNameShowsIt) {
  Open();
  struct {
    const char* Tree;
    const char* Typed;
    std::vector<std::string> Found;
    bool ShowsDetail;
  } const cases[] = {
      {"tvUsers", "carla diaz", {"carla"}, true},
      {"tvUsers", "CARLA", {"carla"}, false},  // its login: nothing more to show
      {"tvUsers", "Dunn", {"dora"}, true},
      {"tvUsers", "full", {"anna", "ben"}, true},  // "anna full", "ben full"
      {"tvUsers", "", {"anna", "ben", "carla", "dora"}, false},
      {"tvGroups", "ADMINS D", {"admins"}, true},  // by its description
      {"tvUserMembers", "diaz", {"carla"}, true},
      {"tvGroupMembers", "staff d", {"staff"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Tree) + " filtered by '" + c.Typed + "'");
    const int tab = std::string(c.Tree) == "tvGroups" ? 1 : std::string(c.Tree).find("Members") != std::string::npos ? 2 : 0;
    if (Page().tabPermissions->ActivePage() != tab) FHost.ChooseTab("tabPermissions", tab);
    FHost.Filter(c.Tree, c.Typed);
    EXPECT_EQ(Shown(c.Tree), c.Found);
    EXPECT_EQ(Has(FHost.Render(), "class=\"iw-detail\""), c.ShowsDetail);
  }
  FHost.ChooseTab("tabPermissions", 0);
  FHost.Filter("tvUsers", "carla d");
  EXPECT_TRUE(Has(FHost.Render(), "carla</a> <span class=\"iw-detail\" dir=\"auto\">Carla Diaz</span>"));
  // Members under their groups are not narrowed, and the filter changes no item.
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{"anna", "read", "write", "ben", "carla", "dora"}));
}

TEST_F(CompanyPages, ADisabledAccountIsDimmedAndNotedWhereverAUserIsShown) {
  Open();
  for (const char* tree : {"tvUsers", "tvUserMembers"}) {
    EXPECT_TRUE(At(tree, "dora").Dimmed()) << tree;
    EXPECT_EQ(At(tree, "dora").Note(), "(disabled)") << tree;
    EXPECT_FALSE(At(tree, "carla").Dimmed()) << tree;
    EXPECT_EQ(At(tree, "carla").Note(), "") << tree;
  }
  EXPECT_TRUE(At("tvGroupMembers", {"staff", "dora"}).Dimmed());
  EXPECT_FALSE(At("tvGroupMembers", {"staff", "ben"}).Dimmed());
  EXPECT_TRUE(Has(FHost.LastHtml(), "iw-dimmed"));
  EXPECT_TRUE(Has(FHost.LastHtml(), "dora</a> <span class=\"iw-note\">(disabled)</span>"));
  // Added to a group, it is shown so there at once.
  FHost.ChooseTab("tabPermissions", 2);
  Click("tvGroupMembers", "admins");
  Click("tvUserMembers", "dora");
  FHost.Click("btAddPermMembers");
  EXPECT_TRUE(At("tvGroupMembers", {"admins", "dora"}).Dimmed());
  // Without an enabled field every account counts as enabled.
  UB().SetEnabledField("");
  Page().RefreshUsers();
  EXPECT_FALSE(At("tvUsers", "dora").Dimmed());
}

TEST_F(CompanyPages, AUserSelectedAloneMarksItsGroupsWhichTheGroupsTreeCanBeNarrowedTo) {
  Open();
  FHost.ChooseTab("tabPermissions", 2);
  EXPECT_FALSE(FHost.Enabled("btGroupsOfUser"));
  Click("tvUserMembers", "anna");
  EXPECT_EQ(Marked(), (std::vector<std::string>{"admins (member)", "staff (member)"}));
  ASSERT_TRUE(FHost.Enabled("btGroupsOfUser"));
  EXPECT_EQ(FHost.Text("btGroupsOfUser"), "Groups of this user");
  Click("tvUserMembers", "ben");
  EXPECT_EQ(Marked(), (std::vector<std::string>{"staff (member)"}));
  EXPECT_TRUE(Has(FHost.Render(), "staff</a> <span class=\"iw-note\">(member)</span>"));

  FHost.Click("btGroupsOfUser");
  EXPECT_EQ(Shown("tvGroupMembers"), (std::vector<std::string>{"staff"}));
  EXPECT_EQ(FHost.Text("btGroupsOfUser"), "All groups");
  // The narrowed tree follows the user selected, and what is done to it.
  Click("tvGroupMembers", "admins");  // still in Items, and clicked by its item
  FHost.Click("btAddPermMembers");
  EXPECT_EQ(Shown("tvGroupMembers"), (std::vector<std::string>{"admins", "staff"}));
  Click("tvUserMembers", "carla");
  EXPECT_EQ(Shown("tvGroupMembers"), (std::vector<std::string>{}));
  // Several users: no one user's groups; the whole tree again.
  Click("tvUserMembers", "ben", TKey::Ctrl);
  EXPECT_EQ(Marked(), (std::vector<std::string>{}));
  EXPECT_EQ(Shown("tvGroupMembers").size(), 2u);
  EXPECT_FALSE(FHost.Enabled("btGroupsOfUser"));
  Click("tvUserMembers", "ben");
  FHost.Click("btGroupsOfUser");
  FHost.Click("btGroupsOfUser");
  EXPECT_EQ(FHost.Text("btGroupsOfUser"), "Groups of this user");
  EXPECT_EQ(Shown("tvGroupMembers").size(), 2u);
  // A member taken out unmarks the group.
  Click("tvGroupMembers", {"admins", "ben"});
  FHost.Click("btRemovePermMembers");
  EXPECT_EQ(Marked(), (std::vector<std::string>{"staff (member)"}));
}

TEST_F(CompanyPages, WhoHoldsAPermissionListsEachHolderWithWhereItComesFromAPageAtATime) {
  Open();
  EXPECT_FALSE(FHost.Visible("btPermissionHolders"));
  Click("tvPermissions", "read");
  ASSERT_TRUE(FHost.Visible("btPermissionHolders"));
  EXPECT_EQ(FHost.Text("btPermissionHolders"), "Who holds read");
  // The permission picked last, in the list or under a user or group.
  Click("tvUsers", {"anna", "write"});
  EXPECT_EQ(FHost.Text("btPermissionHolders"), "Who holds write");
  Click("tvUsers", "ben");  // not a permission: the list's stays
  EXPECT_EQ(FHost.Text("btPermissionHolders"), "Who holds read");
  FHost.ChooseTab("tabPermissions", 1);
  Click("tvGroups", {"staff", "read"});
  EXPECT_EQ(FHost.Text("btPermissionHolders"), "Who holds read");
  FHost.ChooseTab("tabPermissions", 2);
  Click("tvUserMembers", "ben");  // posts the tab shown
  EXPECT_FALSE(FHost.Visible("btPermissionHolders"));
  FHost.ChooseTab("tabPermissions", 0);
  Click("tvPermissions", "read");

  FHost.Click("btPermissionHolders");
  auto* holders = dynamic_cast<TIWPermissionHoldersForm*>(FHost.ActiveForm());
  ASSERT_NE(holders, nullptr);
  EXPECT_EQ(FHost.Text("lbTitle"), "Who holds read");
  // anna by her own grant and through staff; ben and the disabled dora
  // through staff (a disabled account still holds what it was given).
  EXPECT_EQ(FHost.Text("tblHolders"), "anna | yes | staff\nben | no | staff\ndora | no | staff");
  EXPECT_EQ(FHost.Text("lbPage"), "Users 1-3 of 3");
  EXPECT_FALSE(FHost.Enabled("btPrevious"));
  EXPECT_FALSE(FHost.Enabled("btNext"));

  holders->SetPageSize(2);
  holders->ShowPermission("read");
  FHost.Render();
  EXPECT_EQ(FHost.Text("tblHolders"), "anna | yes | staff\nben | no | staff");
  FHost.Click("btNext");
  EXPECT_EQ(FHost.Text("tblHolders"), "dora | no | staff");
  EXPECT_EQ(FHost.Text("lbPage"), "Users 3-3 of 3");
  EXPECT_FALSE(FHost.Enabled("btNext"));
  FHost.Click("btPrevious");
  EXPECT_EQ(FHost.Text("lbPage"), "Users 1-2 of 3");

  holders->ShowPermission("admin");
  FHost.Render();
  EXPECT_EQ(FHost.Text("tblHolders"), "Nobody holds this permission.");
  EXPECT_EQ(FHost.Text("lbPage"), "Nobody holds admin.");
  FHost.Click("btClose");
  EXPECT_NE(dynamic_cast<TIWSecDlgForm*>(FHost.ActiveForm()), nullptr);
}

TEST_F(CompanyPages, SeveralUsersJoinAGroupInOneChangeWithAnAuditEntryEach) {
  Open();
  FHost.ChooseTab("tabPermissions", 2);
  Click("tvGroupMembers", "admins");
  Click("tvUserMembers", "anna");       // a member already
  Click("tvUserMembers", "dora", TKey::Shift);  // anna, ben, carla, dora
  EXPECT_EQ(Page().tvUserMembers->SelectionCount(), 4);
  EXPECT_FALSE(FHost.Enabled("btRemoveMembers"));  // it deletes one account, never several
  const int before = Entries(audit_action::MemberAdded);
  FHost.Click("btAddPermMembers");
  for (const char* user : {"ben", "carla", "dora"}) EXPECT_TRUE(IsMember(user, "admins")) << user;
  EXPECT_EQ(Entries(audit_action::MemberAdded), before + 3);
  EXPECT_EQ(FHost.Application().Status(), "Added 3 users to admins.");
  // Under the group at once, in the order of the list, anna once.
  std::vector<std::string> members;
  for (const TIWTreeViewItem* item : Page().tvGroupMembers->Items())
    if (item->Parent() == &At("tvGroupMembers", "admins")) members.push_back(item->KeyList()[0]);
  EXPECT_EQ(members, (std::vector<std::string>{"anna", "ben", "carla", "dora"}));
  // Again: every one is a member; nothing is added or said.
  FHost.Click("btAddPermMembers");
  EXPECT_EQ(Entries(audit_action::MemberAdded), before + 3);
  EXPECT_EQ(FHost.Application().Status(), "");
}

TEST_F(CompanyPages, SeveralUsersAreGrantedAPermissionAtOnceAndOneUsersCommandsWaitForOne) {
  Open();
  Click("tvUsers", "ben");
  Click("tvUsers", {"anna", "read"}, TKey::Ctrl);  // stands for anna
  Click("tvUsers", "carla", TKey::Ctrl);
  for (const char* button : {"btEditUser", "btRemove", "btRemovePermission"})
    EXPECT_FALSE(FHost.Enabled(button)) << button;
  Click("tvPermissions", "admin");
  FHost.Click("btAddPermisson");
  for (const char* user : {"anna", "ben", "carla"}) EXPECT_TRUE(HasGrant(user, "admin")) << user;
  EXPECT_FALSE(HasGrant("dora", "admin"));
  EXPECT_EQ(FHost.Application().Status(), "Granted admin to 3 users.");
  for (const char* user : {"anna", "ben", "carla"}) EXPECT_NO_THROW(At("tvUsers", {user, "admin"})) << user;

  // Taken out again one by one: the last one left is the one acted on, as
  // a single selection is.
  Click("tvUsers", "carla", TKey::Ctrl);
  Click("tvUsers", {"anna", "read"}, TKey::Ctrl);
  EXPECT_EQ(Page().tvUsers->SelectionCount(), 1);
  EXPECT_EQ(Page().tvUsersIndex, At("tvUsers", "ben").Index());
  EXPECT_EQ(Page().tvUsers->SelectedItem(), &At("tvUsers", "ben"));
  EXPECT_EQ(At("tvUsers", "ben").Caption(), Highlighted("ben"));
  EXPECT_TRUE(FHost.Enabled("btRemove"));
  Click("tvPermissions", "write");
  FHost.Click("btAddPermisson");
  EXPECT_EQ(FHost.Application().Status(), "Granted write to ben.");
  EXPECT_FALSE(HasGrant("carla", "write"));
}

}  // namespace
}  // namespace quelm::security_test
