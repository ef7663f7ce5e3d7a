// A policy saved through the designer over HTTP, against the real server on
// a loopback port picked at run time, comes back unchanged when the designer
// is opened again on the same form, in the same session and in a new one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/iw/IWServerController.h"
#include "tests/policy/PolicyTestSupport.h"

namespace quelm {
namespace {

using testing_support::FreshDbPath;
using testing_support::StoredPolicies;

struct TReply {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names lower-case
  std::string Body;
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : it->second;
  }
};

std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// One request on a fresh connection, read to the end.
TReply Fetch(std::uint16_t port, const std::string& method, const std::string& target, const std::string& cookie,
             const std::string& body = {}) {
  TReply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  if (method == "POST")
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), 0);
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);

  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  const std::string head = raw.substr(0, headEnd);
  r.Body = raw.substr(headEnd + 4);
  r.Status = std::stoi(head.substr(9, 3));
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (const std::size_t colon = line.find(':'); colon != std::string::npos)
      r.Headers.emplace(LowerCase(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    pos = next;
  }
  if (r.Header("transfer-encoding") == "chunked") {
    std::string decoded;
    for (std::size_t at = 0;;) {
      const std::size_t eol = r.Body.find("\r\n", at);
      const std::size_t size = std::stoul(r.Body.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      decoded += r.Body.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    r.Body = decoded;
  }
  return r;
}

std::string HiddenValue(const std::string& html, const std::string& name) {
  std::smatch m;
  const std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
  return std::regex_search(html, m, re) ? m[1].str() : std::string();
}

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
    FDbPath = FreshDbPath("policy");
    TIWServerOptions options;
    options.Port = 0;
    options.Threads = 2;
    FServer = std::make_unique<TIWServerController>(options, [this](TIWApplication& app) {
      (new TDesignHostForm(app, FDbPath))->Show();
    });
    FServer->Start();
    FPort = FServer->Port();
    ASSERT_NE(FPort, 0);
  }
  void TearDown() override {
    if (FServer) FServer->Stop();
  }

  // A new browser session: loads the first page.
  void NewSession() {
    FCookie.clear();
    TReply r = Fetch(FPort, "GET", "/", FCookie);
    ASSERT_EQ(r.Status, 200);
    Remember(r);
  }
  void Remember(const TReply& r) {
    const std::string set = r.Header("set-cookie");
    if (!set.empty()) FCookie = set.substr(0, set.find(';'));
    FToken = HiddenValue(r.Body, "__token");
    FSerial = HiddenValue(r.Body, "__serial");
    FPage = r.Body;
  }
  std::string Fields(const std::string& event, const std::string& type, const std::string& param,
                     const std::string& extra) const {
    return "__token=" + UrlEncode(FToken) + "&__serial=" + FSerial + "&__event=" + event + "&__type=" + type +
           "&__param=" + param + extra;
  }
  void Post(const std::string& event, const std::string& param = {}, const std::string& extra = {}) {
    TReply r = Fetch(FPort, "POST", "/", FCookie, Fields(event, "click", param, extra));
    ASSERT_EQ(r.Status, 200) << event << ": " << r.Body;
    Remember(r);
  }
  void KeyUp(const std::string& edit, const std::string& text) {
    TReply r = Fetch(FPort, "POST", "/async", FCookie, Fields(edit, "keyup", "", "&" + edit + "=" + UrlEncode(text)));
    ASSERT_EQ(r.Status, 200) << r.Body;
  }
  // Clicks the item of `tree` whose caption reads `text` (the nth such).
  void ClickItem(const std::string& tree, const std::string& text, int nth = 0) {
    for (const auto& [id, caption] : PageTreeItems(FPage, tree))
      if (caption == text && nth-- == 0) return Post(tree, id);
    FAIL() << "no item " << text << " in " << tree;
  }
  // The value of the chosen input of a radio group, "" for none.
  std::string CheckedRadio(const std::string& group) const {
    std::smatch m;
    const std::regex re("name=\"" + group + "\" value=\"(\\d+)\" checked");
    return std::regex_search(FPage, m, re) ? m[1].str() : std::string();
  }
  std::vector<std::string> Captions(const std::string& tree) const {
    std::vector<std::string> captions;
    for (const auto& item : PageTreeItems(FPage, tree)) captions.push_back(item.second);
    return captions;
  }

  std::string FDbPath;
  std::unique_ptr<TIWServerController> FServer;
  std::uint16_t FPort = 0;
  std::string FCookie, FToken, FSerial, FPage;
};

TEST_F(DesignerOverHttp, ASavedPolicyComesBackUnchanged) {
  NewSession();
  Post("btDesign");
  ASSERT_NE(FPage.find("id=\"tvComponents\""), std::string::npos) << FPage;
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
  ASSERT_NE(FPage.find("id=\"btDesign\""), std::string::npos);

  // The same session, and a new one, see the policy as it was saved.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) NewSession();
    Post("btDesign");
    EXPECT_EQ(Captions("tvPolicies"), (std::vector<std::string>{"Admin", "IWButton1", "IWEdit1"})) << pass;
    EXPECT_NE(FPage.find("/files/disable.gif"), std::string::npos);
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
