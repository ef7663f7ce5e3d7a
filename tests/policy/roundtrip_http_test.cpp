// A policy saved through the designer over HTTP, against the real server on
// a loopback port picked at run time, comes back unchanged when the designer
// is opened again on the same form, in the same session and in a new one.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <quelm/platform/iw/IWServerController.h>
#include <quelm/platform/iw/InternalFiles.h>
#include "tests/policy/PolicyTestSupport.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/PageServer.h"

namespace quelm {
namespace {

using test_support::TWebSession;
using test_support::UrlEncode;
using testing_support::FreshDbPath;
using testing_support::StoredPolicies;
using TReply = test_support::THttpReply;

// A tree's items as the page shows them: (item id, caption text without
// markup), in page order.
std::vector<std::pair<std::string, std::string>> PageTreeItems(const std::string& html, const std::string& tree) {
  const std::size_t begin = html.find("<div id=\"" + tree + "\"");
  EXPECT_NE(begin, std::string::npos) << tree;
  if (begin == std::string::npos) return {};
  const std::string part = html.substr(begin, html.find("</div>", begin) - begin);
  std::vector<std::pair<std::string, std::string>> items;
  const std::regex item("data-iw-item=\"(\\d+)\">(.*?)</a>");
  const std::regex tag("<[^>]*>");
  for (auto it = std::sregex_iterator(part.begin(), part.end(), item); it != std::sregex_iterator(); ++it)
    items.emplace_back((*it)[1].str(), std::regex_replace((*it)[2].str(), tag, ""));
  return items;
}

// The application's own page: three controls, a form policy and the
// dialog, and a button that opens the designer.
class TDesignHostForm : public TIWAppForm {
 public:
  TDesignHostForm(TIWApplication& app, const std::string& dbPath) : TIWAppForm(app) {
    SetName("HostForm");
    Manager = CreateDefaultSecurityManager(TSQLiteConnection::Open(dbPath), app.SessionOwner());
    for (const char* name : {"IWButton1", "IWEdit1"}) {
      TIWControl* c = std::string(name) == "IWEdit1" ? static_cast<TIWControl*>(new TIWEdit(this))
                                                      : static_cast<TIWControl*>(new TIWButton(this));
      c->SetName(name);
    }
    btDesign = new TIWButton(this);
    btDesign->SetName("btDesign");
    btDesign->SetCaption("Design");
    btDesign->SetOnClick([this](TObject*) { Dialog->Execute(); });
    auto* formPolicy = new TzelFormPolicy(this);
    formPolicy->SetSecurityManager(Manager);
    Dialog = new TzelIWFormPolicyDlg(this);
    Dialog->SetFormPolicy(formPolicy);
    Dialog->IgnoreList().Add()->SetComponent(btDesign);
    DoCreate();
  }
  TzelSecurityManager* Manager = nullptr;
  TIWButton* btDesign = nullptr;
  TzelIWFormPolicyDlg* Dialog = nullptr;
};

class DesignerOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSecurityCoreClasses();
    FDbPath = FreshDbPath("policy_");
    FServer = test_support::StartPageServer(
        [this](TIWApplication& app) { (new TDesignHostForm(app, FDbPath))->Show(); });
    FPort = FServer->Port();
    ASSERT_NE(FPort, 0);
  }
  void TearDown() override {
    if (FServer) FServer->Stop();
  }

  // A new browser session: loads the first page.
  void NewSession() {
    FWeb = TWebSession(FPort);
    TReply r = FWeb.Get();
    ASSERT_EQ(r.Status, 200);
  }
  void Post(const std::string& event, const std::string& param = {}, const std::string& extra = {}) {
    TReply r = FWeb.Post(event, param, extra);
    ASSERT_EQ(r.Status, 200) << event << ": " << r.Body;
  }
  void KeyUp(const std::string& edit, const std::string& text) {
    TReply r = FWeb.Send("/async", edit, "keyup", "", "&" + edit + "=" + UrlEncode(text));
    ASSERT_EQ(r.Status, 200) << r.Body;
  }
  // Clicks the item of `tree` whose caption reads `text` (the nth such).
  void ClickItem(const std::string& tree, const std::string& text, int nth = 0) {
    for (const auto& [id, caption] : PageTreeItems(FWeb.Page, tree))
      if (caption == text && nth-- == 0) return Post(tree, id);
    FAIL() << "no item " << text << " in " << tree;
  }
  // The value of the chosen input of a radio group, "" for none.
  std::string CheckedRadio(const std::string& group) const {
    std::smatch m;
    const std::regex re("name=\"" + group + "\" value=\"(\\d+)\" checked");
    return std::regex_search(FWeb.Page, m, re) ? m[1].str() : std::string();
  }
  std::vector<std::string> Captions(const std::string& tree) const {
    std::vector<std::string> captions;
    for (const auto& item : PageTreeItems(FWeb.Page, tree)) captions.push_back(item.second);
    return captions;
  }

  std::string FDbPath;
  std::unique_ptr<TIWServerController> FServer;
  std::uint16_t FPort = 0;
  TWebSession FWeb;
};

TEST_F(DesignerOverHttp, ASavedPolicyComesBackUnchanged) {
  NewSession();
  Post("btDesign");
  ASSERT_NE(FWeb.Page.find("id=\"tvComponents\""), std::string::npos) << FWeb.Page;
  EXPECT_EQ(Captions("tvComponents"), (std::vector<std::string>{"TIWButton", "IWButton1", "TIWEdit", "IWEdit1"}));
  EXPECT_TRUE(Captions("tvPolicies").empty());

  KeyUp("edAddPolicy", "Admin");
  Post("btAddPolicy", "", "&edAddPolicy=Admin");
  ClickItem("tvComponents", "IWButton1");
  ClickItem("tvPolicies", "Admin");
  Post("btAddComp");
  ClickItem("tvComponents", "IWEdit1");
  Post("btAddComp");
  Post("rgPolicyType", "", "&rgPolicyType=0");
  EXPECT_EQ(Captions("tvPolicies"), (std::vector<std::string>{"Admin", "IWButton1", "IWEdit1"}));
  Post("btOK");
  ASSERT_NE(FWeb.Page.find("id=\"btDesign\""), std::string::npos);

  // The same session, and a new one, see the policy as it was saved.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) NewSession();
    Post("btDesign");
    EXPECT_EQ(Captions("tvPolicies"), (std::vector<std::string>{"Admin", "IWButton1", "IWEdit1"})) << pass;
    // The tree's pictures, at the address the browser keeps.
    EXPECT_NE(FWeb.Page.find(gInternalFiles.AddressOf("/files/disable.gif")), std::string::npos);
    ClickItem("tvPolicies", "Admin");
    EXPECT_EQ(CheckedRadio("rgPolicyType"), "0") << pass;
    Post("btOK");  // saving again changes nothing
  }

  auto reader = CreateDefaultSecurityManager(TSQLiteConnection::Open(FDbPath));
  EXPECT_EQ(StoredPolicies(*reader, "HostForm"),
            (std::map<std::string, std::string>{{"Admin", "0:IWButton1,IWEdit1"}}));
}

}  // namespace
}  // namespace quelm
