// The request of the overview over HTTP: the real server on a loopback port,
// a browser's requests written by hand, and the grant checked in the
// database through a session of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <stdexcept>

#include "SecurityPagesSupport.h"
#include "platform/iw/IWServerController.h"

namespace quelm::security_test {
namespace {

struct TReply {
  int Status = -1;
  std::map<std::string, std::string> Headers;  // names lower-case
  std::string Body;
};

// One request on a fresh loopback connection.
TReply Exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};  // a broken server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string_view out = request;
  while (!out.empty()) {
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string in;
  TReply reply;
  std::size_t headEnd = std::string::npos;
  std::size_t length = 0;
  char chunk[16 * 1024];
  for (;;) {
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = in.substr(0, headEnd);
      reply.Status = std::stoi(head.substr(9, 3));
      std::size_t pos = head.find("\r\n");
      while (pos != std::string::npos) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const std::size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.Headers[LowerCase(line.substr(0, colon))] = value;
        pos = next;
      }
      if (reply.Headers.count("content-length")) length = std::stoul(reply.Headers["content-length"]);
    }
    if (headEnd != std::string::npos && in.size() >= headEnd + 4 + length) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (headEnd != std::string::npos) reply.Body = in.substr(headEnd + 4, length);
  return reply;
}

std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Capture(const std::string& html, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex(pattern))) return {};
  return m[1];
}

// A browser session: its cookie and the last page it was sent.
class TBrowser {
 public:
  explicit TBrowser(std::uint16_t port) : FPort(port) {}

  void Get() {
    Take(Exchange(FPort, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + CookieHeader() + "\r\n"));
  }
  // Posts a click on a control, with an item id for a tree.
  void Click(const std::string& control, const std::string& param = "") {
    const std::string body = "__token=" + UrlEncode(Capture(FPage, R"(name="__token" value="([^"]*)\")")) +
                             "&__serial=" + Capture(FPage, R"(name="__serial" value="([^"]*)\")") +
                             "&__event=" + UrlEncode(control) + "&__type=click&__param=" + UrlEncode(param);
    Take(Exchange(FPort,
                  "POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n" + CookieHeader() + "\r\n" + body));
  }
  // The id the page gives the tree item of that name ("tvUsers3").
  std::string ItemId(const std::string& tree, const std::string& itemName) const {
    return Capture(FPage, "<li id=\"" + tree + "-i([0-9]+)\"[^>]* data-iw-name=\"" + itemName + "\"");
  }
  const std::string& Page() const { return FPage; }
  int Status() const { return FStatus; }

 private:
  std::string CookieHeader() const { return FCookie.empty() ? "" : "Cookie: " + FCookie + "\r\n"; }
  void Take(const TReply& r) {
    FStatus = r.Status;
    FPage = r.Body;
    if (auto it = r.Headers.find("set-cookie"); it != r.Headers.end())
      FCookie = it->second.substr(0, it->second.find(';'));
  }
  std::uint16_t FPort;
  std::string FCookie;
  std::string FPage;
  int FStatus = 0;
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
  TIWServerOptions options;
  options.Port = 0;
  options.Threads = 2;
  TIWServerController server(options, [path](TIWApplication& app) {
    auto* host = new THostForm(app);
    host->Show();
    TzelSecurityManager* manager =
        CreateDefaultSecurityManager(TSQLiteConnection::Open(path), app.SessionOwner(), SharedServices());
    auto* dlg = new TzelIWSecurityDlg(host);
    dlg->SetSecurityManager(manager);
    dlg->Execute();
  });
  server.Start();

  TBrowser browser(server.Port());
  browser.Get();
  ASSERT_EQ(browser.Status(), 200);
  EXPECT_NE(browser.Page().find("Add Permisson"), std::string::npos);
  const std::string ben = browser.ItemId("tvUsers", "tvUsers1");
  ASSERT_FALSE(ben.empty()) << browser.Page();
  browser.Click("tvUsers", ben);
  ASSERT_EQ(browser.Status(), 200);
  const std::string admin = browser.ItemId("tvPermissions", "tvPermissions1");
  ASSERT_FALSE(admin.empty());
  browser.Click("tvPermissions", admin);
  ASSERT_EQ(browser.Status(), 200);
  // The highlight markup, as the caption allow-list renders it.
  EXPECT_NE(browser.Page().find("<span class=\"iw-hl\">admin</span>"), std::string::npos);
  browser.Click("btAddPermisson");
  ASSERT_EQ(browser.Status(), 200);

  // The new child, under ben, in the page and the grant in the database.
  const std::string& page = browser.Page();
  const std::size_t benAt = page.find("data-iw-name=\"tvUsers1\"");
  const std::size_t childAt = page.find("data-iw-name=\"tvUsers2\"");
  ASSERT_NE(childAt, std::string::npos) << page;
  ASSERT_LT(benAt, childAt);
  EXPECT_NE(page.substr(benAt, childAt - benAt).find("<ul"), std::string::npos);  // nested under ben
  EXPECT_EQ(page.substr(childAt, page.find("</li>", childAt) - childAt).find(">admin</a>") != std::string::npos, true);
  server.Stop();
  auto check = CreateDefaultSecurityManager(TSQLiteConnection::Open(path), SharedServices());
  EXPECT_TRUE(check->UserBindary().UserPermissions().HasPermission("ben", "admin"));
  EXPECT_FALSE(check->UserBindary().UserPermissions().HasPermission("anna", "admin"));
}

}  // namespace
}  // namespace quelm::security_test
