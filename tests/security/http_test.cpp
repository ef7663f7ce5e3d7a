// The request of the overview over HTTP: the real server on a loopback port,
// a browser's requests written by hand, and the grant checked in the
// database through a session of its own.
#include <gtest/gtest.h>

#include <regex>

#include "SecurityPagesSupport.h"
#include <quelm/core/DefaultSchema.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/IWServerController.h>
#include "tests/support/LoopbackHttp.h"
#include "tests/support/PageServer.h"

namespace quelm::security_test {
namespace {

std::string Capture(const std::string& html, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex(pattern))) return {};
  return m[1];
}

// A browser session that can find a tree item on its last page.
struct TBrowser : test_support::TWebSession {
  using TWebSession::TWebSession;
  // The id the page gives the tree item of that name ("tvUsers3").
  std::string ItemId(const std::string& tree, const std::string& itemName) const {
    return Capture(Page, "<li id=\"" + tree + "-i([0-9]+)\"[^>]* data-iw-name=\"" + itemName + "\"");
  }
};

// Each session: the application's page with the dialog, which opens the
// administration page at once.
auto StartSecurityPageServer(const std::string& path) {
  return test_support::StartPageServer([path](TIWApplication& app) {
    auto* host = new THostForm(app);
    host->Show();
    TzelSecurityManager* manager =
        CreateDefaultSecurityManager(TSQLiteConnection::Open(path), app.SessionOwner(), SharedServices());
    auto* dlg = new TzelIWSecurityDlg(host);
    dlg->SetSecurityManager(manager);
    dlg->Execute();
  });
}

TEST(SecurityPagesOverHttp, GrantingAPermissionToAUser) {
  RegisterSecurityCoreClasses();
  const std::string path = FreshDbPath("security_http_");
  {
    auto setup = CreateDefaultSecurityManager(TSQLiteConnection::Open(path), SharedServices());
    AddRow(setup->UserBindary().RequireDataSet(), {{"UserName", "anna"}});
    AddRow(setup->UserBindary().RequireDataSet(), {{"UserName", "ben"}});
    AddRow(setup->PermissionBindary().RequireDataSet(), {{"PermissionName", "read"}, {"FormName", ""}});
    AddRow(setup->PermissionBindary().RequireDataSet(), {{"PermissionName", "admin"}, {"FormName", ""}});
  }

  auto server = StartSecurityPageServer(path);

  TBrowser browser(server->Port());
  browser.Get();
  ASSERT_EQ(browser.Status, 200);
  EXPECT_NE(browser.Page.find("Add Permisson"), std::string::npos);
  const std::string ben = browser.ItemId("tvUsers", "tvUsers1");
  ASSERT_FALSE(ben.empty()) << browser.Page;
  browser.Post("tvUsers", ben);
  ASSERT_EQ(browser.Status, 200);
  // Permissions read in name order: admin before read.
  const std::string admin = browser.ItemId("tvPermissions", "tvPermissions0");
  ASSERT_FALSE(admin.empty());
  browser.Post("tvPermissions", admin);
  ASSERT_EQ(browser.Status, 200);
  // The highlight markup, as the caption allow-list renders it.
  EXPECT_NE(browser.Page.find("<span class=\"iw-hl\">admin</span>"), std::string::npos);
  browser.Post("btAddPermisson");
  ASSERT_EQ(browser.Status, 200);

  // The new child, under ben, in the page and the grant in the database.
  const std::string& page = browser.Page;
  const std::size_t benAt = page.find("data-iw-name=\"tvUsers1\"");
  const std::size_t childAt = page.find("data-iw-name=\"tvUsers2\"");
  ASSERT_NE(childAt, std::string::npos) << page;
  ASSERT_LT(benAt, childAt);
  EXPECT_NE(page.substr(benAt, childAt - benAt).find("<ul"), std::string::npos);  // nested under ben
  EXPECT_EQ(page.substr(childAt, page.find("</li>", childAt) - childAt).find(">admin</a>") != std::string::npos, true);
  server->Stop();
  auto check = CreateDefaultSecurityManager(TSQLiteConnection::Open(path), SharedServices());
  EXPECT_TRUE(check->UserBindary().UserPermissions().HasPermission("ben", "admin"));
  EXPECT_FALSE(check->UserBindary().UserPermissions().HasPermission("anna", "admin"));
}

// A company large enough that its trees are sent in windows: the answers to
// a grant and to a membership added, which rebuilds the group trees, carry
// the rows that changed and name the others by their ids alone.
TEST(SecurityPagesOverHttp, AnswersAfterARebuildCarryOnlyTheRowsThatChanged) {
  RegisterSecurityCoreClasses();
  const std::string path = FreshDbPath("security_http_");
  {
    auto connection = TSQLiteConnection::Open(path);
    CreateDefaultSecuritySchema(*connection);
    connection->ExecuteScript(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
        "INSERT INTO Users(UserName, FullName, Enabled) SELECT printf('u%03d', i), 'User ' || i, 'True' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 449) "
        "INSERT INTO Groups(GroupName, GroupDescription) SELECT printf('g%03d', i), '' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
        "INSERT INTO GroupMembers(UserName, GroupName) SELECT printf('u%03d', i), printf('g%03d', i % 450) FROM n;"
        "INSERT INTO Permissions(PermissionName, FormName, Action) VALUES ('read', '', '');"
        "COMMIT;");
  }
  auto server = StartSecurityPageServer(path);
  TBrowser browser(server->Port());
  browser.Get();
  ASSERT_EQ(browser.Status, 200);
  ASSERT_NE(browser.Page.find("data-iw-windowed=\"1\""), std::string::npos);
  std::vector<std::string> answers;
  auto click = [&](const std::string& control, const std::string& param = {}) {
    const test_support::THttpReply reply = browser.Send("/event", control, "click", param);
    EXPECT_EQ(reply.Status, 200) << control << ": " << reply.Body.substr(0, 300);
    browser.Serial = Capture(reply.Body, "^\\{\"serial\":\"([0-9]+)\"");
    answers.push_back(reply.Body);
  };
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  // A grant: u001 comes with its new child; nothing else of the tree.
  click("tvUsers", browser.ItemId("tvUsers", "tvUsers1"));
  click("tvPermissions", browser.ItemId("tvPermissions", "tvPermissions0"));
  click("btAddPermisson");
  const std::string grant = answers.back();
  EXPECT_EQ(count(grant, "\"tree\":"), 1) << grant.substr(0, 400);
  EXPECT_EQ(count(grant, "\"h\":"), 1) << grant.substr(0, 400);  // u001, a parent now
  EXPECT_NE(grant.find("iw-parent"), std::string::npos);
  EXPECT_LT(grant.size(), 2000u);

  // A member removed: its item goes, no tree is built again. Only the
  // group's children change; every other row is named by its id alone.
  const std::string g003 = browser.ItemId("tvGroupMembers", "tvGroupMembers3");
  click("tvGroupMembers", g003);
  click("tvUserMembers", browser.ItemId("tvUserMembers", "tvUserMembers5"));
  click("btAddPermMembers");
  const std::string expanded = browser.Send("/event", "tvGroupMembers", "view", "", "&tvGroupMembers=" + g003).Body;
  browser.Serial = Capture(expanded, "^\\{\"serial\":\"([0-9]+)\"");
  const std::string u005 = Capture(expanded, "\\{\"k\":([0-9]+),\"h\":\"(?:[^\"\\\\]|\\\\.)*?\\\\u003eu005\\\\u003c/a");
  ASSERT_FALSE(u005.empty()) << expanded.substr(0, 600);
  click("tvGroupMembers", u005);
  click("btRemovePermMembers");
  const std::string removed = answers.back();
  EXPECT_EQ(count(removed, "\"tree\":"), 1) << removed.substr(0, 600);  // tvGroups unchanged
  // Whole only g003, no longer marked as the selected u005's group, and the
  // root the window now reaches, one row further down.
  EXPECT_EQ(count(removed, "\"h\":"), 2) << removed;
  EXPECT_NE(removed.find("{\"k\":" + g003 + ",\"h\":"), std::string::npos);
  EXPECT_NE(removed.find("," + browser.ItemId("tvGroupMembers", "tvGroupMembers4") + ","), std::string::npos);
  EXPECT_LT(removed.size(), 2500u) << removed.size();

  // A user removed: the rows after it take their new places and names.
  click("tvUsers", browser.ItemId("tvUsers", "tvUsers1"));  // u001, with its grant
  click("btRemove");
  const std::string user = answers.back();
  // One set size less for every root; whole rows only where the window now
  // reaches one root further (in both user trees), for u005 and g003, whose
  // colours the rebuild took, and for g005, marked as u005's group while
  // u005 was selected.
  EXPECT_EQ(count(user, "\"h\":"), 5) << user;
  EXPECT_GT(count(user, "\"a\":"), 70);
  EXPECT_LT(user.size(), 8000u) << user.size();
  server->Stop();
  auto check = CreateDefaultSecurityManager(TSQLiteConnection::Open(path), SharedServices());
  EXPECT_FALSE(check->GroupBindary().GroupMembershipBindary().IsMember("u005", "g003"));
  EXPECT_FALSE(check->UserBindary().UserPermissions().HasPermission("u001", "read"));
}

}  // namespace
}  // namespace quelm::security_test
