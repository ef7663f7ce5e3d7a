// The security administration page at a company's size, through the web
// server's request handling (sessions, compression; no sockets): the first
// answer, a tree click, a grant (three clicks), a revocation, an edit form's OK (which
// rebuilds the trees), a user removed (the trees rebuilt and compared with
// what the browser holds), the memory the admin session takes, and how long
// the form policy designer takes to count whom a policy reaches.
//
//   bench_security_page [--scale N | --users N] [--db PATH] [--seed-only]
//
// Scale 1 is 10,004 users (user i is "u%05d", full name "User i", disabled
// when i % 97 is 13), 1,003 groups, 506 permissions, 100,007 grants and
// 20,005 memberships; scale 10 ten times the users and grants. --users N
// seeds a company of N users in the same proportions (about 9.5 grants and
// 2 memberships a user, a group for every 10 users, at most 1,003), the
// small company the large ones are compared with. The database
// is seeded with SQL, every account sharing one precomputed password hash.
// --seed-only seeds PATH and exits (the browser test's database).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <zlib.h>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWServerController.h>
#include <quelm/security/uIWSecDlg.h>
#include "bench/BenchClock.h"
#include "tests/support/HostForm.h"

using namespace quelm;

namespace {

using bench::TClock;
using bench::Ms;

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Trusted SQL written here; the one value from elsewhere, the hash our own
// hasher made, is quoted.
struct TCompany {
  int Users, Groups, UserGrants, GroupGrants, Members;
  static TCompany OfScale(int scale) { return {10004 * scale, 1003, 95000 * scale, 5007, 20005 * scale}; }
  static TCompany OfUsers(int users) {
    const int groups = std::clamp(users / 10, 10, 1003);
    return {users, groups, static_cast<int>(users * 95000LL / 10004), groups * 5, users * 2};
  }
};

void Seed(TSQLiteConnection& c, const TCompany& company, const std::string& hash) {
  std::string quoted;
  for (char ch : hash) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  const int users = company.Users, groups = company.Groups, permissions = 506;
  const int userGrants = company.UserGrants, groupGrants = company.GroupGrants, members = company.Members;
  auto n = [](int count) { return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                  std::to_string(count - 1) + ") "; };
  c.ExecuteScript(
      "BEGIN;" + n(users) +
      "INSERT INTO Users(UserName, FullName, Password, AccessCount, Enabled) SELECT printf('u%05d', i), "
      "'User ' || i, '" + quoted + "', 0, CASE WHEN i % 97 = 13 THEN 'False' ELSE 'True' END FROM n;" +
      n(permissions) +
      "INSERT INTO Permissions(PermissionName, FormName, Action) SELECT printf('perm%03d', i), '', '' FROM n;" +
      n(groups) + "INSERT INTO Groups(GroupName, GroupDescription) SELECT printf('group%04d', i), 'Group ' || i FROM n;" +
      n(userGrants) +
      "INSERT OR IGNORE INTO UserPermissions(UserName, PermissionName) SELECT printf('u%05d', i % " +
      std::to_string(users) + "), printf('perm%03d', (i / " + std::to_string(users) + ") * 37 % " +
      std::to_string(permissions) + ") FROM n;" + n(groupGrants) +
      "INSERT OR IGNORE INTO GroupPermissions(GroupName, PermissionName) SELECT printf('group%04d', i % " +
      std::to_string(groups) + "), printf('perm%03d', (i / " + std::to_string(groups) + ") * 11 % " +
      std::to_string(permissions) + ") FROM n;" + n(members) +
      "INSERT OR IGNORE INTO GroupMembers(UserName, GroupName) SELECT printf('u%05d', i % " + std::to_string(users) +
      "), printf('group%04d', ((i % " + std::to_string(users) + ") + (i / " + std::to_string(users) + ") * 333) % " +
      std::to_string(groups) + ") FROM n;COMMIT;");
}

std::string Inflate(const std::string& data) {
  z_stream z{};
  inflateInit2(&z, 15 + 32);
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

struct TBrowser {
  explicit TBrowser(TIWServerController& server) : Server(server) {}
  TIWServerController& Server;
  std::string Cookie, Token, Serial, Page;
  std::size_t WireBytes = 0;
  double ServerMs = 0;

  THttpResponse Send(const std::string& method, const std::string& path, const std::string& body) {
    THttpRequest r;
    r.Method = method;
    r.Path = r.Target = path;
    r.Body = body;
    r.RemoteAddress = "127.0.0.1";
    r.Headers = {{"accept-encoding", "gzip, deflate, br"}, {"host", "127.0.0.1"}};
    if (!Cookie.empty()) r.Headers.emplace_back("cookie", Cookie);
    const auto t = TClock::now();
    THttpResponse answer = Server.Handle(r);
    ServerMs = Ms(TClock::now() - t);
    WireBytes = answer.Body.size();
    for (const auto& [k, v] : answer.Headers) {
      WireBytes += k.size() + v.size() + 4;
      if (k == "Set-Cookie") Cookie = v.substr(0, v.find(';'));
    }
    bool gz = false;
    for (const auto& [k, v] : answer.Headers) gz = gz || k == "Content-Encoding";
    std::string text = gz ? Inflate(answer.Body) : answer.Body;
    std::smatch m;
    if (std::regex_search(text, m, std::regex("name=\"__token\" value=\"([0-9a-f]+)\""))) Token = m[1];
    if (std::regex_search(text, m, std::regex("name=\"__serial\" value=\"(\\d+)\""))) Serial = m[1];
    if (std::regex_search(text, m, std::regex("^\\{\"serial\":\"(\\d+)\""))) Serial = m[1];
    answer.Body = std::move(text);
    Page = answer.Body;
    return answer;
  }
  THttpResponse Get() { return Send("GET", "/", ""); }
  // `extra`: more fields of the post, "&name=value..." (a tree's expanded items).
  THttpResponse Event(const std::string& control, const std::string& param = "", const std::string& extra = "",
                      const std::string& type = "click") {
    return Send("POST", "/event",
                "__token=" + Token + "&__serial=" + Serial + "&__event=" + control + "&__type=" + type +
                    "&__param=" + param + extra);
  }
  std::string ItemId(const std::string& tree, int nth = 0) const {
    std::regex re("<li id=\"" + tree + "-i(\\d+)\"");
    auto it = std::sregex_iterator(Page.begin(), Page.end(), re);
    for (int i = 0; i < nth && it != std::sregex_iterator(); ++i) ++it;
    return it == std::sregex_iterator() ? std::string() : (*it)[1].str();
  }
};

// goal < 0: a figure without a goal at this size.
void Report(const char* what, double value, const char* unit, double goal) {
  if (goal < 0) {
    std::printf("%-46s %10.1f %-3s (no goal at this size)\n", what, value, unit);
    return;
  }
  std::printf("%-46s %10.1f %-3s goal < %-8.0f %s\n", what, value, unit, goal, value < goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  int scale = 1, users = 0;
  bool seedOnly = false;
  std::string path = (std::filesystem::temp_directory_path() / "quelm_security_page_bench.db").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) scale = std::max(1, std::stoi(argv[++i]));
    else if (a == "--users" && i + 1 < argc) users = std::max(2, std::stoi(argv[++i]));
    else if (a == "--db" && i + 1 < argc) path = argv[++i];
    else if (a == "--seed-only") seedOnly = true;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);

  RegisterSecurityCoreClasses();
  auto services = std::make_shared<TzelSecurityServices>();
  {
    auto connection = TSQLiteConnection::Open(path);
    CreateDefaultSecuritySchema(*connection);
    const auto t = TClock::now();
    const TCompany company = users > 0 ? TCompany::OfUsers(users) : TCompany::OfScale(scale);
    Seed(*connection, company, services->HashPassword("bench-Password-1"));
    std::printf("seeded %d users, %d user grants in %.0f ms\n", company.Users, company.UserGrants,
                Ms(TClock::now() - t));
  }
  if (seedOnly) return 0;

  TIWServerOptions options;
  options.Port = 0;
  TIWServerController server(options, [path, services](TIWApplication& app) {
    auto* host = new test_support::THostForm(app, "BenchHostForm");
    host->Show();
    TzelSecurityManager* manager = CreateDefaultSecurityManager(TSQLiteConnection::Open(path), app.SessionOwner(), services);
    auto* dlg = new TzelIWSecurityDlg(host);
    dlg->SetSecurityManager(manager);
    dlg->Execute();
  });

  const long rss0 = RssKb();
  TBrowser b(server);
  b.Get();
  const long rss1 = RssKb();
  const bool big = scale >= 10;
  std::printf("-- %s: first answer %zu bytes of page (%zu uncompressed)\n",
              users > 0 ? (std::to_string(users) + " users").c_str() : ("scale " + std::to_string(scale)).c_str(),
              b.WireBytes, b.Page.size());
  Report("first answer on the wire", b.WireBytes / 1024.0, "KB", big ? 1024 : 300);
  Report("first answer server time", b.ServerMs, "ms", -1);
  Report("admin session memory (RSS growth)", (rss1 - rss0) / 1024.0, "MB", big ? -1 : 50);
  // The items clicked below, from the whole page (later answers are JSON).
  const std::string user = b.ItemId("tvUsers", 3), permission = b.ItemId("tvPermissions", 2);
  if (user.empty() || permission.empty()) std::printf("warning: no user or permission found on the page\n");
  std::vector<std::string> morePermissions;
  for (int p = 3; p < 7; ++p) morePermissions.push_back(b.ItemId("tvPermissions", p));

  // A filter typed into the users tree, one key at a time, as the page sends
  // it: each keystroke a view post that narrows the roots and answers with
  // the rows that changed; typed and taken back three times.
  {
    std::vector<double> keys;
    const std::string typed = "u0734";
    for (int round = 0; round < 3; ++round) {
      for (std::size_t n = 1; n <= typed.size(); ++n) {
        b.Event("tvUsers", "", "&tvUsers%3Afilter=" + typed.substr(0, n), "view");
        keys.push_back(b.ServerMs);
      }
      if (b.Page.find("u07349") == std::string::npos) std::printf("warning: the filter found nothing\n");
      for (std::size_t n = typed.size(); n-- > 0;) {
        b.Event("tvUsers", "", "&tvUsers%3Afilter=" + typed.substr(0, n), "view");
        keys.push_back(b.ServerMs);
      }
    }
    std::sort(keys.begin(), keys.end());
    Report("users filter keystroke, median, server time", keys[keys.size() / 2], "ms", big ? -1 : 50);
    Report("users filter keystroke, slowest, server time", keys.back(), "ms", big ? -1 : 50);
  }

  // A grant: a user, a permission, "Add Permisson".
  b.Event("tvUsers", user);
  const double clickMs = b.ServerMs;
  Report("tree item click answer", b.WireBytes / 1024.0, "KB", big ? -1 : 5);
  Report("tree item click server time", clickMs, "ms", big ? 100 : 50);
  b.Event("tvPermissions", permission);
  const double second = b.ServerMs;
  b.Event("btAddPermisson");
  Report("grant, three clicks, server time", clickMs + second + b.ServerMs, "ms", big ? -1 : 300);
  std::printf("grant answer %zu bytes, button %.1f ms\n", b.WireBytes, b.ServerMs);
  // One write is at the mercy of the disk: the button's median over more
  // grants to the same user.
  {
    std::vector<double> buttons{b.ServerMs};
    for (const std::string& more : morePermissions) {
      b.Event("tvPermissions", more);
      b.Event("btAddPermisson");
      buttons.push_back(b.ServerMs);
    }
    std::sort(buttons.begin(), buttons.end());
    Report("grant button server time (median of 5)", buttons[buttons.size() / 2], "ms", big ? 10 : -1);
  }

  // A revocation: the user expanded, one of its permissions, "Remove
  // Permission" (the grant's audit entry was written just before).
  b.Event("tvUsers", user, "&tvUsers=" + user);
  // The expanded user's children, in order: the entries after its "c":[.
  std::vector<std::string> children;
  if (const std::size_t at = b.Page.find("\"c\":["); at != std::string::npos) {
    const std::string rest = b.Page.substr(at);
    const std::regex re("\\{\"k\":(\\d+)");
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), re); it != std::sregex_iterator(); ++it)
      children.push_back((*it)[1].str());
  }
  if (children.size() >= 2) {
    b.Event("tvUsers", children[0], "&tvUsers=" + user);
    const double pick = b.ServerMs;
    b.Event("btRemovePermission", "", "&tvUsers=" + user);
    Report("revocation, two clicks, server time", pick + b.ServerMs, "ms", big ? -1 : 300);
    std::printf("revocation answer %zu bytes, button %.1f ms\n", b.WireBytes, b.ServerMs);
    if (b.Page.find("Revoked ") == std::string::npos) std::printf("warning: the revocation was not confirmed\n");
    // The same after another session's audited write (a sign-in elsewhere):
    // its commit on another connection is all this session can see of it.
    {
      b.Event("tvUsers", children[1], "&tvUsers=" + user);
      TSQLiteConnection::Open(path)->Query(
          "INSERT INTO AuditLog(Time, UserName, Address, Action, Subject, Details) VALUES (?, ?, ?, ?, ?, ?)",
          {TVariant(std::string("2026-01-01T00:00:00")), TVariant(std::string("u00001")),
           TVariant(std::string("127.0.0.2")), TVariant(std::string("Signed in")), TVariant(std::string("u00001")),
           TVariant(std::string(""))});
      b.Event("btRemovePermission", "", "&tvUsers=" + user);
      Report("revocation after another session's write", b.ServerMs, "ms", big ? -1 : 300);
      if (b.Page.find("Revoked ") == std::string::npos) std::printf("warning: the revocation was not confirmed\n");
    }
  } else {
    std::printf("warning: the expanded user's permissions were not sent\n");
  }

  // An edit form's OK: the user's form, then OK, which rebuilds the trees and
  // brings the page back.
  b.Event("tvUsers", user, "&tvUsers=");  // collapsed again, as the grant found it
  b.Event("btEditUser");
  b.Get();
  b.Event("cbOK");
  const std::size_t okBytes = b.WireBytes;
  const double okMs = b.ServerMs;
  b.Get();
  const double pageMs = b.ServerMs;
  Report("edit form OK answered (post + page)", (okBytes + b.WireBytes) / 1024.0, "KB", big ? -1 : 100);
  Report("edit form OK server time (post + page)", okMs + pageMs, "ms", big ? -1 : 200);
  if (b.Page.find("tvUsers") == std::string::npos) std::printf("warning: the OK did not lead back to the page\n");

  // A membership: a group, a user, "Add User" (the group's new child).
  {
    const std::string group = b.ItemId("tvGroupMembers", 2), member = b.ItemId("tvUserMembers", 7);
    b.Event("tvGroupMembers", group);
    b.Event("tvUserMembers", member);
    b.Event("btAddPermMembers");
    Report("membership added, button server time", b.ServerMs, "ms", big ? 10 : -1);
    if (b.Page.find("Added ") == std::string::npos) std::printf("warning: the membership was not confirmed\n");
    b.Get();
  }

  // A user removed: every tree is built again, and the answer compares the
  // rebuilt trees with the rows the browser holds.
  b.Event("tvUsers", b.ItemId("tvUsers", 5));
  b.Event("btRemove");
  Report("user removed (all trees rebuilt) answer", b.WireBytes / 1024.0, "KB", -1);
  std::printf("user removed answer %zu bytes uncompressed, %.1f ms server time\n", b.Page.size(), b.ServerMs);
  // Whom a policy reaches, as the designer counts it at a click: with the
  // users closed (a session that never opened the security page) and open;
  // perm037 is granted to nearly every user, the most holders to look up.
  {
    std::unique_ptr<TzelSecurityManager> m = CreateDefaultSecurityManager(TSQLiteConnection::Open(path), services);
    std::int64_t reach = 0;
    Report("policy's reach counted, users closed", bench::MedianMs(5, [&] { reach = *m->CountUsersWithout("perm037"); }),
           "ms", 50);
    m->UserBindary().RequireDataSet().Open();
    Report("policy's reach counted, users open", bench::MedianMs(5, [&] { reach = *m->CountUsersWithout("perm037"); }),
           "ms", 50);
    std::printf("perm037 reaches %lld users\n", static_cast<long long>(reach));
  }
  server.Sessions().Expire();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return 0;
}
