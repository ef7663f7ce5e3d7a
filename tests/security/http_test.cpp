// The request of the overview over HTTP: the real server on a loopback port,
// a browser's requests written by hand, and the grant checked in the
// database through a session of its own.
#include <gtest/gtest.h>

#include <regex>

#include "SecurityPagesSupport.h"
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

  // Each session: the application's page with the dialog, which opens the
  // administration page at once.
  auto server = test_support::StartPageServer([path](TIWApplication& app) {
    auto* host = new THostForm(app);
    host->Show();
    TzelSecurityManager* manager =
        CreateDefaultSecurityManager(TSQLiteConnection::Open(path), app.SessionOwner(), SharedServices());
    auto* dlg = new TzelIWSecurityDlg(host);
    dlg->SetSecurityManager(manager);
    dlg->Execute();
  });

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

}  // namespace
}  // namespace quelm::security_test
