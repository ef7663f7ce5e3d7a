// The figures of bench/run, each measured beside its floor in the same run:
//
//   rebuild, open  the six trees of the security page built from open
//                  datasets, and the six datasets opened, against a raw
//                  sqlite3 scan of the same rows (SELECT, every column as
//                  text); the rebuild also against the same rows, held in
//                  memory as strings, built into six trees of plain items
//   clicks         a click on the demo's main form (a form policy applied at
//                  every render) and on a tree of the security page, over
//                  HTTP from signed-in sessions on accounts of their own,
//                  against the same HTTP server answering a fixed page of the
//                  same size to the same requests
//   static file    /files/iw.css against a minimal Boost.Beast server sending
//                  the same bytes (wrk -t2 -c50)
//   sign-ins       sign-ins per second over HTTP against raw
//                  crypto_pwhash_str_verify on as many threads
//   memory         per idle signed-in session, and per session with the
//                  security page open
//   PostgreSQL     (with --pg) the main-form click of one demo instance on a
//                  PostgreSQL database against one on the SQLite file of the
//                  same company, and of four instances on that database
//                  against one
//   shipped       the demo as it ships (a thread per core, its log on):
//                  a main-form click at 50 sessions, resident memory per
//                  idle signed-in session and after 1,000 actions, and the
//                  bytes of a second full page
//   nginx          a main-form click at 50 sessions through nginx in front
//                  of 1, 2 and 4 instances on one database, against the same
//                  nginx in front of a Beast server with the reply prepared
//                  once (skipped when nginx is missing)
//
// Databases are seeded with SQL: every account shares one precomputed hash.
// The click and static-file floors include a Beast server and a minimal
// epoll server, each sending the reply prepared once.
//
//   bench_quelm --beast PATH --epoll PATH [--seconds S] [--runs N] [--work DIR] [--sizes a,b,...]
//               [--only main|trees|shipped|pg] [--pg CONNINFO]
#include <sodium.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/platform/db/PgDS.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/Http.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWServerController.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Heap.h>
#include <quelm/platform/rtl/Log.h>
#include <quelm/security/uIWSecDlgForm.h>
#include "demo/DemoApp.h"
#include "bench/BenchClock.h"

using namespace quelm;

namespace {

using bench::TClock;
using bench::Ms;
constexpr const char* kPassword = "bench-password";

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct TSettings {
  double Seconds = 1;
  int Runs = 3;
  std::string Beast;  // the floor servers: bench_beast_static
  std::string Epoll;  // and bench_epoll_reply
  std::string Work = (std::filesystem::temp_directory_path() / "quelm_bench").string();
  std::vector<int> Sizes = {4, 204, 1000, 10000, 100000};
  int Threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  // --only main: the main-form clicks alone; --only trees: rebuild and open
  // alone (for profiling); --only shipped: the demo as shipped alone; --only
  // pg: the PostgreSQL figures alone.
  bool MainFormOnly = false;
  bool TreesOnly = false;
  bool ShippedOnly = false;
  bool PgOnly = false;
  // A libpq connection string (key=value pairs) of a server on which the
  // bench may make and drop the database quelm_bench; empty = no
  // PostgreSQL figures.
  std::string Pg;
};

// ---------------------------------------------------------------- the table

struct TRow {
  std::string Figure;
  std::string Value;
  std::string Floor;
  std::string Ratio;
};
std::vector<TRow> gRows;

std::string Fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// `better` is the value a higher figure is better for: the ratio is always
// value-to-floor in the sense "1 is at the floor, lower is slower".
void AddRow(std::string figure, double value, double floor, const char* unit, bool higherIsBetter) {
  const double ratio = value <= 0 || floor <= 0 ? 0 : (higherIsBetter ? value / floor : floor / value);
  gRows.push_back({std::move(figure), Fmt("%.3g ", value) + unit, Fmt("%.3g ", floor) + unit, Fmt("%.2f", ratio)});
  std::fprintf(stderr, "  %s: %s (floor %s, ratio %s)\n", gRows.back().Figure.c_str(), gRows.back().Value.c_str(),
               gRows.back().Floor.c_str(), gRows.back().Ratio.c_str());
}

void AddPlain(std::string figure, std::string value) {
  gRows.push_back({std::move(figure), std::move(value), "", ""});
  std::fprintf(stderr, "  %s: %s\n", gRows.back().Figure.c_str(), gRows.back().Value.c_str());
}

void PrintTable() {
  std::size_t w[4] = {6, 5, 5, 5};
  for (const TRow& r : gRows) {
    w[0] = std::max(w[0], r.Figure.size());
    w[1] = std::max(w[1], r.Value.size());
    w[2] = std::max(w[2], r.Floor.size());
    w[3] = std::max(w[3], r.Ratio.size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    std::printf("| %-*s | %*s | %*s | %*s |\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]), b.c_str(),
                static_cast<int>(w[2]), c.c_str(), static_cast<int>(w[3]), d.c_str());
  };
  line("figure", "value", "floor", "ratio");
  std::printf("|%s|%s:|%s:|%s:|\n", std::string(w[0] + 2, '-').c_str(), std::string(w[1] + 1, '-').c_str(),
              std::string(w[2] + 1, '-').c_str(), std::string(w[3] + 1, '-').c_str());
  for (const TRow& r : gRows) line(r.Figure, r.Value, r.Floor, r.Ratio);
}

// ---------------------------------------------------------------- seeding

std::string DbPath(const TSettings& s, int users) { return s.Work + "/users" + std::to_string(users) + ".db"; }

// The numbers of a company of `users` accounts (see Seed), as SQL text, and
// the shared password hash quoted for SQL.
struct TShape {
  TShape(int users, const std::string& hash) {
    const int groups = std::max(3, users / 10);
    LastUser = std::to_string(users - 1);
    LastGroup = std::to_string(groups - 1);
    Groups = std::to_string(groups);
    Permissions = std::to_string(std::clamp(users, 5, 500));
    for (char ch : hash) Hash += ch == '\'' ? std::string("''") : std::string(1, ch);
  }
  std::string LastUser, LastGroup, Groups, Permissions, Hash;
};

// A company of `users` accounts, all with one password: ten grants per user,
// a group per ten users with five grants each and three memberships per user,
// as many permissions as users up to 500, and the demo's own. The first 300 accounts may open the
// security page. Trusted SQL written here; the hash is ours.
void Seed(const std::string& path, int users, const std::string& hash) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto c = TSQLiteConnection::Open(path);
  CreateDefaultSecuritySchema(*c);
  const TShape shape(users, hash);
  const std::string &u = shape.LastUser, &g = shape.LastGroup, &p = shape.Permissions, &h = shape.Hash;
  c->ExecuteScript(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      p +
      " - 1)"
      "  INSERT INTO Permissions(PermissionName, FormName, Action) SELECT 'perm' || i, '', '' FROM n;"
      "INSERT INTO Permissions(PermissionName, FormName, Action) VALUES ('SecurityAdmin', '', ''),"
      "  ('EditSalary', '', ''), ('ViewReports', '', ''), ('ApproveLeave', '', ''), ('EditEmployees', '', ''),"
      "  ('EditSalary', 'DemoMainForm', '3:edSalary');"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      u +
      ")"
      "  INSERT INTO Users(UserName, FullName, Password, AccessCount, Enabled)"
      "  SELECT 'user' || i, 'User ' || i, '" +
      h +
      "', 0, 'T' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      u +
      ")"
      "  INSERT OR IGNORE INTO UserPermissions(UserName, PermissionName)"
      "  SELECT 'user' || (i), 'perm' || ((i * 7 + k * 37) % " +
      p +
      ") FROM n, (WITH RECURSIVE m(k) AS"
      "  (SELECT 0 UNION ALL SELECT k + 1 FROM m WHERE k < 9) SELECT k FROM m);"
      "INSERT OR IGNORE INTO UserPermissions(UserName, PermissionName)"
      "  SELECT UserName, 'SecurityAdmin' FROM Users WHERE rowid <= 300;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      g +
      ")"
      "  INSERT INTO Groups(GroupName, GroupDescription) SELECT 'group' || i, 'Group ' || i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      g +
      ")"
      "  INSERT OR IGNORE INTO GroupPermissions(GroupName, PermissionName)"
      "  SELECT 'group' || i, 'perm' || ((i * 11 + k * 53) % " +
      p +
      ") FROM n, (WITH RECURSIVE m(k) AS"
      "  (SELECT 0 UNION ALL SELECT k + 1 FROM m WHERE k < 4) SELECT k FROM m);"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      u +
      ")"
      "  INSERT OR IGNORE INTO GroupMembers(UserName, GroupName)"
      "  SELECT 'user' || i, 'group' || ((i + k * 7) % " +
      shape.Groups +
      ") FROM n, (WITH RECURSIVE m(k) AS"
      "  (SELECT 0 UNION ALL SELECT k + 1 FROM m WHERE k < 2) SELECT k FROM m);"
      "COMMIT;");
}

// The same company on a PostgreSQL database of its own, made anew; returns
// its connection string.
std::string SeedPg(const TSettings& s, int users, const std::string& hash) {
  TPgConnection::Open(s.Pg)->ExecuteScript("DROP DATABASE IF EXISTS quelm_bench WITH (FORCE)");
  TPgConnection::Open(s.Pg)->ExecuteScript("CREATE DATABASE quelm_bench");
  const std::string setting = s.Pg + " dbname=quelm_bench";  // a later keyword wins
  auto c = TPgConnection::Open(setting);
  CreateDefaultSecuritySchema(*c);
  const TShape shape(users, hash);
  const std::string &u = shape.LastUser, &g = shape.LastGroup, &p = shape.Permissions, &h = shape.Hash;
  c->ExecuteScript(
      "BEGIN;"
      "INSERT INTO \"Permissions\"(\"PermissionName\", \"FormName\", \"Action\")"
      "  SELECT 'perm' || i, '', '' FROM generate_series(0, " +
      p +
      " - 1) i;"
      "INSERT INTO \"Permissions\"(\"PermissionName\", \"FormName\", \"Action\") VALUES ('SecurityAdmin', '', ''),"
      "  ('EditSalary', '', ''), ('ViewReports', '', ''), ('ApproveLeave', '', ''), ('EditEmployees', '', ''),"
      "  ('EditSalary', 'DemoMainForm', '3:edSalary');"
      "INSERT INTO \"Users\"(\"UserName\", \"FullName\", \"Password\", \"AccessCount\", \"Enabled\")"
      "  SELECT 'user' || i, 'User ' || i, '" +
      h + "', 0, 'T' FROM generate_series(0, " + u +
      ") i;"
      "INSERT INTO \"UserPermissions\"(\"UserName\", \"PermissionName\")"
      "  SELECT 'user' || i, 'perm' || ((i * 7 + k * 37) % " +
      p + ") FROM generate_series(0, " + u +
      ") i,"
      "  generate_series(0, 9) k ON CONFLICT DO NOTHING;"
      "INSERT INTO \"UserPermissions\"(\"UserName\", \"PermissionName\")"
      "  SELECT \"UserName\", 'SecurityAdmin' FROM \"Users\" WHERE rowid <= 300 ON CONFLICT DO NOTHING;"
      "INSERT INTO \"Groups\"(\"GroupName\", \"GroupDescription\")"
      "  SELECT 'group' || i, 'Group ' || i FROM generate_series(0, " +
      g +
      ") i;"
      "INSERT INTO \"GroupPermissions\"(\"GroupName\", \"PermissionName\")"
      "  SELECT 'group' || i, 'perm' || ((i * 11 + k * 53) % " +
      p + ") FROM generate_series(0, " + g +
      ") i,"
      "  generate_series(0, 4) k ON CONFLICT DO NOTHING;"
      "INSERT INTO \"GroupMembers\"(\"UserName\", \"GroupName\")"
      "  SELECT 'user' || i, 'group' || ((i + k * 7) % " +
      shape.Groups + ") FROM generate_series(0, " + u +
      ") i, generate_series(0, 2) k ON CONFLICT DO NOTHING;"
      "COMMIT; ANALYZE;");
  return setting;
}

// ---------------------------------------------------------------- in process

const char* const kTables[] = {"Users", "UserPermissions", "Groups", "GroupPermissions", "GroupMembers", "Permissions"};

// Every row of the six tables, every column read as text: what any reader of
// the rows must at least do.
double RawScanMs(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const auto t0 = TClock::now();
  std::size_t bytes = 0;
  for (const char* table : kTables) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = std::string("SELECT rowid, * FROM \"") + table + "\" ORDER BY rowid";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    const int cols = sqlite3_column_count(s);
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int c = 0; c < cols; ++c) {
        sqlite3_column_text(s, c);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
      }
    sqlite3_finalize(s);
  }
  const double ms = Ms(TClock::now() - t0);
  sqlite3_close(db);
  return bytes > 0 ? ms : ms;
}

// The lean floor of the tree rebuild: the same rows, already in memory as
// plain strings, built into the six trees as plain items (an owner's
// children found through one hash map, owners and children in name order).
using TRows = std::vector<std::vector<std::string>>;

TRows ReadRows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  TRows rows;
  const int cols = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < cols; ++c) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      row.emplace_back(text == nullptr ? "" : text);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

struct TLeanItem {
  std::string_view Caption;
  std::vector<std::string_view> Children;
};

// Owners (column 0 of `owners`) each with the rows of `links` whose column
// `ownerAt` names it, as children named by the other column.
std::size_t LeanTree(const TRows& owners, const TRows* links, int ownerAt) {
  std::vector<TLeanItem> items(owners.size());
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(owners.size());
  for (std::size_t i = 0; i < owners.size(); ++i) {
    items[i].Caption = owners[i][0];
    at.emplace(owners[i][0], i);
  }
  if (links != nullptr)
    for (const auto& l : *links)
      if (auto it = at.find(l[static_cast<std::size_t>(ownerAt)]); it != at.end())
        items[it->second].Children.push_back(l[static_cast<std::size_t>(1 - ownerAt)]);
  std::sort(items.begin(), items.end(), [](const TLeanItem& a, const TLeanItem& b) { return a.Caption < b.Caption; });
  std::size_t n = items.size();
  for (auto& item : items) {
    std::sort(item.Children.begin(), item.Children.end());
    n += item.Children.size();
  }
  return n;
}

double LeanRebuildMs(const TRows& users, const TRows& userPerms, const TRows& groups, const TRows& groupPerms,
                     const TRows& members, const TRows& perms) {
  const auto t0 = TClock::now();
  std::size_t items = LeanTree(users, &userPerms, 0) + LeanTree(users, &members, 0) + LeanTree(groups, &groupPerms, 0) +
                      LeanTree(groups, &members, 1) + LeanTree(perms, nullptr, 0) + LeanTree(perms, &groupPerms, 1);
  const double ms = Ms(TClock::now() - t0);
  return items > 0 ? ms : ms;
}

void TreesAndOpen(const TSettings& s, int users) {
  const std::string path = DbPath(s, users);
  TIWApplication app;
  TzelSecurityManager* manager = CreateDefaultSecurityManager(TSQLiteConnection::Open(path), app.SessionOwner());
  std::vector<TDataSet*> sets;
  for (TzelBindary* b : std::vector<TzelBindary*>{&manager->UserBindary(), &manager->UserBindary().UserPermissions(),
                                                  &manager->GroupBindary(), &manager->GroupBindary().GroupPermissions(),
                                                  &manager->GroupBindary().GroupMembershipBindary(),
                                                  &manager->PermissionBindary()})
    sets.push_back(&b->RequireDataSet());
  std::vector<double> scan, open, rebuild, lean;
  const TRows userRows = ReadRows(path, "SELECT \"UserName\" FROM \"Users\"");
  const TRows userPerms = ReadRows(path, "SELECT \"UserName\", \"PermissionName\" FROM \"UserPermissions\"");
  const TRows groupRows = ReadRows(path, "SELECT \"GroupName\" FROM \"Groups\"");
  const TRows groupPerms = ReadRows(path, "SELECT \"GroupName\", \"PermissionName\" FROM \"GroupPermissions\"");
  const TRows members = ReadRows(path, "SELECT \"UserName\", \"GroupName\" FROM \"GroupMembers\"");
  const TRows permRows = ReadRows(path, "SELECT \"PermissionName\" FROM \"Permissions\"");
  auto* form = new TIWSecDlgForm(app);
  form->SetSecurityManager(manager);
  for (int r = 0; r < s.Runs; ++r) {
    scan.push_back(RawScanMs(path));
    for (TDataSet* ds : sets) ds->Close();
    auto t0 = TClock::now();
    for (TDataSet* ds : sets) ds->Open();
    open.push_back(Ms(TClock::now() - t0));
    t0 = TClock::now();
    form->RefreshUsers();
    form->RefreshGroups();
    form->RefreshPermissions();
    form->RefreshMembership();
    rebuild.push_back(Ms(TClock::now() - t0));
    lean.push_back(LeanRebuildMs(userRows, userPerms, groupRows, groupPerms, members, permRows));
  }
  const std::string at = " at " + std::to_string(users) + " users";
  AddRow("tree rebuild" + at, Median(rebuild), Median(scan), "ms", false);
  AddRow("tree rebuild" + at + " vs the same rows built lean in memory", Median(rebuild), Median(lean), "ms", false);
  AddRow("dataset open" + at, Median(open), Median(scan), "ms", false);
  form->Release();
  app.FreeReleasedForms();
}

// ---------------------------------------------------------------- HTTP client

struct TReply {
  int Status = -1;
  std::vector<std::string> SetCookies;  // name=value of each cookie set
  // Every header but the framing ones (Content-Length, Connection, Date,
  // Server), as received.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// One keep-alive connection to 127.0.0.1, blocking, with a ten-second limit
// on every send and receive. Client `client` comes from its own loopback
// address (127.0.0.2 and on), as clients on other machines would, so that
// what the server limits per address applies to each alone.
class TConn {
 public:
  explicit TConn(std::uint16_t port, int client = 0) : FPort(port), FClient(client) {}
  ~TConn() { Drop(); }
  TConn(const TConn&) = delete;
  TConn& operator=(const TConn&) = delete;

  bool Exchange(const std::string& request, TReply& reply) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (FFd < 0 && !Connect()) return false;
      if (Send(request) && Read(reply)) return true;
      Drop();  // the server closed a kept connection: once more on a new one
    }
    return false;
  }

 private:
  bool Connect() {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | static_cast<std::uint32_t>(2 + FClient % 60000));
    ::bind(FFd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(FPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Drop();
      return false;
    }
    FBuffer.clear();
    return true;
  }
  void Drop() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(FFd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool Fill() {
    char buf[65536];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    FBuffer.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool Read(TReply& reply) {
    std::size_t end;
    while ((end = FBuffer.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return false;
    const std::string head = FBuffer.substr(0, end + 2);
    FBuffer.erase(0, end + 4);
    reply = {};
    reply.Status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      const std::size_t eol = head.find("\r\n", at);
      const std::string line = head.substr(at, eol - at);
      at = eol + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
      if (name == "content-length") {
        length = std::stoul(value);
        continue;
      }
      if (name == "set-cookie") reply.SetCookies.push_back(value.substr(0, value.find(';')));
      if (name != "connection" && name != "date" && name != "server")
        reply.Headers.emplace_back(line.substr(0, colon), value);
    }
    while (FBuffer.size() < length)
      if (!Fill()) return false;
    reply.Body = FBuffer.substr(0, length);
    FBuffer.erase(0, length);
    return true;
  }

  std::uint16_t FPort;
  int FClient;
  int FFd = -1;
  std::string FBuffer;
};

std::string Hidden(const std::string& page, const std::string& name) {
  const std::string key = "name=\"" + name + "\" value=\"";
  const std::size_t at = page.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return page.substr(from, page.find('"', from) - from);
}

std::string Encode(std::string_view s) {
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

// A browser session: the cookie, token and serial of its last page.
class TBrowser {
 public:
  TBrowser(std::uint16_t port, int client) : FConn(port, client) {}
  // A browser that talks to `port` from where `state` is: its cookie, token,
  // serial and last reply.
  TBrowser(std::uint16_t port, int client, const TBrowser& state)
      : FConn(port, client), FCookies(state.FCookies), FToken(state.FToken), FSerial(state.FSerial),
        FPage(state.FPage), FHeaders(state.FHeaders) {}
  bool Get() { return Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + CookieLine() + "\r\n"); }
  bool Click(const std::string& event, const std::string& param = {}, const std::string& extra = {}) {
    return Send(ClickRequest(event, param, extra));
  }
  // The request of a click as the page's script sends it.
  std::string ClickRequest(const std::string& event, const std::string& param, const std::string& extra) const {
    const std::string body = "__token=" + Encode(FToken) + "&__serial=" + Encode(FSerial) + "&__event=" + event +
                             "&__type=click&__param=" + Encode(param) + extra;
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + CookieLine() +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // Sends a request and, on a 200, remembers its page.
  bool Send(const std::string& request) {
    TReply r;
    if (!FConn.Exchange(request, r) || r.Status != 200) return false;
    for (const std::string& c : r.SetCookies) Keep(c);
    FPage = std::move(r.Body);
    FHeaders = std::move(r.Headers);
    FToken = Hidden(FPage, "__token");
    FSerial = Hidden(FPage, "__serial");
    return true;
  }
  bool SignIn(const std::string& user) {
    return Get() && Click("btLogin", {}, "&edLoginUser=" + user + "&edLoginPassword=" + kPassword) &&
           FPage.find("btSaveEmployee") != std::string::npos;
  }
  const std::string& Page() const { return FPage; }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return FHeaders; }
  std::string Cookie() const { return CookieLine(); }

 private:
  // Every cookie the server set (the session's, a device cookie), each kept
  // by its name as a browser keeps it.
  void Keep(const std::string& cookie) {
    const std::string name = cookie.substr(0, cookie.find('='));
    std::erase_if(FCookies, [&](const std::string& c) { return c.substr(0, c.find('=')) == name; });
    FCookies.push_back(cookie);
  }
  std::string CookieLine() const {
    std::string line;
    for (const std::string& c : FCookies) line += (line.empty() ? "Cookie: " : "; ") + c;
    return line.empty() ? line : line + "\r\n";
  }
  TConn FConn;
  std::vector<std::string> FCookies;
  std::string FToken, FSerial, FPage;
  std::vector<std::pair<std::string, std::string>> FHeaders;
};

// The item id of the tree item named `name` in a page.
std::string ItemId(const std::string& page, const std::string& tree, const std::string& name) {
  const std::size_t at = page.find("data-iw-name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  const std::string key = "id=\"" + tree + "-i";
  const std::size_t id = page.rfind(key, at);
  if (id == std::string::npos) return {};
  const std::size_t from = id + key.size();
  return page.substr(from, page.find('"', from) - from);
}

// ---------------------------------------------------------------- load

struct TLoad {
  double PerSecond = 0;
  double MedianMs = 0;
  // The process's CPU time (user and system, clients and server alike) per
  // step: unlike the rate, hardly moved by other work on the machine.
  double CpuUsPerStep = 0;
};

// The CPU time this process has used, in microseconds.
double ProcessCpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// `threads` threads each repeat `step(thread)` for `seconds`; a step that
// fails ends its thread's run.
TLoad Drive(int threads, double seconds, const std::function<bool(int)>& step) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  std::atomic<int> failures{0};
  const auto t0 = TClock::now();
  const double cpu0 = ProcessCpuUs();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        const auto a = TClock::now();
        if (!step(t)) {
          ++failures;
          return;
        }
        latencies[static_cast<std::size_t>(t)].push_back(Ms(TClock::now() - a));
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  const double elapsed = Ms(TClock::now() - t0) / 1000;
  const double cpu = ProcessCpuUs() - cpu0;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (failures > 0) std::fprintf(stderr, "  (%d client threads stopped on a failed request)\n", failures.load());
  const double steps = static_cast<double>(std::max<std::size_t>(all.size(), 1));
  return {static_cast<double>(all.size()) / elapsed, Median(all), cpu / steps};
}

// The median of the runs' rates and of their median latencies.
TLoad DriveRuns(const TSettings& s, int threads, const std::function<bool(int)>& step) {
  std::vector<double> rates, medians, cpu;
  for (int r = 0; r < s.Runs; ++r) {
    const TLoad l = Drive(threads, s.Seconds, step);
    rates.push_back(l.PerSecond);
    medians.push_back(l.MedianMs);
    cpu.push_back(l.CpuUsPerStep);
  }
  return {Median(rates), Median(medians), Median(cpu)};
}

// The HTTP server of the web layer answering every request with one fixed
// reply (a page and its headers): the floor of a click whose answer has that
// size.
class TFixedPageServer {
 public:
  TFixedPageServer(std::string page, std::vector<std::pair<std::string, std::string>> headers, int threads) {
    THttpServerOptions o;
    o.Port = 0;
    o.Threads = threads;
    o.MaxConnections = 1024;
    FServer = std::make_unique<THttpServer>(o, [body = std::move(page), headers = std::move(headers)](
                                                   const THttpRequest&) {
      THttpResponse r;
      for (const auto& [name, value] : headers) r.SetHeader(name, value);
      r.Body = body;
      return r;
    });
    FServer->Start();
  }
  std::uint16_t Port() const { return FServer->Port(); }

 private:
  std::unique_ptr<THttpServer> FServer;
};

// The heap in use: what sessions hold, whatever the allocator keeps mapped.
std::size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The process's resident memory, in bytes.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// ---------------------------------------------------------------- child processes

struct TChild {
  pid_t Pid = -1;
  std::uint16_t Port = 0;
};

// Starts `argv` and reads the port it prints ("listening on N").
TChild Spawn(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) throw Exception("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[128] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  TChild c{pid, 0};
  if (n > 0) c.Port = static_cast<std::uint16_t>(std::atoi(std::strstr(buf, "on ") ? std::strstr(buf, "on ") + 3 : buf));
  return c;
}

void Stop(TChild& c) {
  if (c.Pid <= 0) return;
  kill(c.Pid, SIGTERM);
  waitpid(c.Pid, nullptr, 0);
  c.Pid = -1;
}

// Writes a reply for the floor servers: its header fields as received (the
// framing ones aside), an empty line, the body.
std::string WriteReply(const TSettings& s, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  const std::string file = s.Work + "/" + name + ".reply";
  std::ofstream out(file, std::ios::binary);
  for (const auto& [k, v] : headers) out << k << ": " << v << "\r\n";
  out << "\r\n" << body;
  return file;
}

// A floor server of another process answering every request with that
// reply, prepared once; none when the program is not given.
struct TReplyFloor {
  TChild Child;
  TReplyFloor(const std::string& program, const std::string& replyFile, int threads) {
    if (!program.empty()) Child = Spawn({program, "0", replyFile, std::to_string(threads)});
  }
  ~TReplyFloor() { Stop(Child); }
  bool Running() const { return Child.Port != 0; }
};

// ---------------------------------------------------------------- one company over HTTP

using TBrowsers = std::vector<std::unique_ptr<TBrowser>>;

struct TDemoServer {
  std::unique_ptr<TDemoContext> Context;
  std::unique_ptr<TIWServerController> Controller;
  std::uint16_t Port() const { return Controller->Port(); }
};

TDemoServer StartDemo(const std::string& path, const std::shared_ptr<TzelSecurityServices>& services, TLog& log,
                      int threads, std::vector<std::string> trustedProxies = {}) {
  TDemoServer s;
  s.Context = std::make_unique<TDemoContext>(path, services, log);
  TIWServerOptions o;
  o.Port = 0;
  o.Threads = threads;
  o.MaxAnonymousSessions = 100000;
  o.MaxSessionsPerUser = 100000;  // the sign-in figures sign the same accounts in again and again
  o.MaxAnonymousSessionsPerAddress = 100000;  // every client is on loopback
  o.TrustedProxies = std::move(trustedProxies);
  TDemoContext* context = s.Context.get();
  s.Controller =
      std::make_unique<TIWServerController>(o, [context](TIWApplication& app) { context->StartSession(app); });
  s.Controller->Start();
  return s;
}

// Signs in `count` sessions as user<first>.. from `threads` threads.
TBrowsers SignIn(std::uint16_t port, int first, int count, int threads) {
  TBrowsers out(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        // Set-up, not a figure: a sign-in that a busy machine made fail is
        // tried again, twice at most.
        auto b = std::make_unique<TBrowser>(port, first + i);
        for (int again = 0; again < 2 && !b->SignIn("user" + std::to_string(first + i)); ++again)
          b = std::make_unique<TBrowser>(port, first + i);
        if (b->Page().find("btSaveEmployee") == std::string::npos && failed++ == 0) {
          const std::string& page = b->Page();
          const std::size_t at = page.find("id=\"lbLoginMessage\"");
          std::fprintf(stderr, "  first failed sign-in: %s\n",
                       at == std::string::npos ? page.substr(0, 300).c_str() : page.substr(at, 300).c_str());
        }
        out[static_cast<std::size_t>(i)] = std::move(b);
      }
    });
  for (auto& t : pool) t.join();
  if (failed > 0) throw Exception(std::to_string(failed.load()) + " sessions could not sign in");
  return out;
}

// Each of `sessions` browsers clicks (`request` makes the click from its
// last page), against the floor: a server that answers with a fixed copy of
// the last reply (page and headers), clicked by browsers that do what these
// do with every reply, so that the two differ only in the server's work.
void ClickFigures(const TSettings& s, const std::string& name, TBrowsers& browsers, int sessions,
                  const std::function<std::string(const TBrowser&, int session)>& request, bool preparedFloors = false) {
  // The copy is of a click's reply, not of whatever came before (a sign-in's
  // new cookie, another page).
  if (!browsers[0]->Send(request(*browsers[0], 0))) throw Exception(name + ": the first click failed");
  TFixedPageServer floor(browsers[0]->Page(), browsers[0]->Headers(), s.Threads);
  TBrowsers floorBrowsers;
  for (int i = 0; i < sessions; ++i)
    floorBrowsers.push_back(std::make_unique<TBrowser>(floor.Port(), i, *browsers[static_cast<std::size_t>(i)]));
  const auto click = [&](TBrowsers& set) {
    return [&](int t) {
      TBrowser& b = *set[static_cast<std::size_t>(t)];
      return b.Send(request(b, t));
    };
  };
  const TLoad app = DriveRuns(s, sessions, click(browsers));
  const TLoad base = DriveRuns(s, sessions, click(floorBrowsers));
  const std::string figure = name + ", " + std::to_string(sessions) + (sessions == 1 ? " session" : " sessions");
  if (sessions == 1) {
    AddRow(figure + " (median)", app.MedianMs, base.MedianMs, "ms", false);
  } else {
    AddRow(figure, app.PerSecond, base.PerSecond, "/s", true);
    AddRow(figure + ", CPU per click", app.CpuUsPerStep, base.CpuUsPerStep, "us", false);
  }
  if (!preparedFloors || sessions == 1) return;
  // The same reply prepared once, by a Beast server and by a bare epoll loop.
  const std::string reply = WriteReply(s, "click", browsers[0]->Headers(), browsers[0]->Page());
  for (const auto& [label, program] : {std::pair<std::string, std::string>{"a Beast server with the reply prepared once", s.Beast},
                                       {"a minimal epoll server with the reply prepared once", s.Epoll}}) {
    TReplyFloor floorServer(program, reply, s.Threads);
    if (!floorServer.Running()) continue;
    TBrowsers prepared;
    for (int i = 0; i < sessions; ++i)
      prepared.push_back(std::make_unique<TBrowser>(floorServer.Child.Port, i, *browsers[static_cast<std::size_t>(i)]));
    const TLoad floorLoad = DriveRuns(s, sessions, click(prepared));
    AddRow(figure + " vs " + label, app.PerSecond, floorLoad.PerSecond, "/s", true);
  }
}

const std::string kSaveFields = "&edEmployeeName=Ann+Example&edDepartment=Sales&edSalary=50000&edStartDate=2020-01-01";

// wrk's requests per second for `url`; 0 when wrk is missing or fails.
double Wrk(const std::string& url, double seconds) {
  const std::string cmd =
      "wrk -t2 -c50 -d" + std::to_string(static_cast<int>(std::max(1.0, seconds))) + "s " + url + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return 0;
  double rate = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "Requests/sec:", 13) == 0) rate = std::atof(line + 13);
  pclose(f);
  return rate;
}

void StaticFigures(const TSettings& s, std::uint16_t appPort) {
  TConn c(appPort);
  TReply css;
  if (!c.Exchange("GET /files/iw.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", css) || css.Status != 200)
    throw Exception("no /files/iw.css");
  // The same bytes and headers, prepared once.
  const std::string file = WriteReply(s, "iw.css", css.Headers, css.Body);
  for (const auto& [label, program] : {std::pair<std::string, std::string>{"Beast", s.Beast}, {"epoll", s.Epoll}}) {
    TReplyFloor floorServer(program, file, s.Threads);
    if (!floorServer.Running()) continue;
    std::vector<double> ours, floors;
    for (int r = 0; r < s.Runs; ++r) {
      ours.push_back(Wrk("http://127.0.0.1:" + std::to_string(appPort) + "/files/iw.css", s.Seconds));
      floors.push_back(Wrk("http://127.0.0.1:" + std::to_string(floorServer.Child.Port) + "/files/iw.css", s.Seconds));
    }
    AddRow("static file /files/iw.css (" + std::to_string(css.Body.size()) + " bytes), wrk -t2 -c50, vs " + label +
               " with the reply prepared once",
           Median(ours), Median(floors), "/s", true);
  }
}

// Sign-ins over HTTP from `threads` clients against raw verification of the
// stored hash on as many threads.
void SignInFigures(const TSettings& s, std::uint16_t port, int users, const std::string& hash) {
  std::atomic<int> next{0};
  const TLoad ours = DriveRuns(s, s.Threads, [&](int t) {
    TBrowser b(port, 1000 + t);
    return b.SignIn("user" + std::to_string(next++ % users));
  });
  const TLoad raw = DriveRuns(s, s.Threads, [&](int) {
    return crypto_pwhash_str_verify(hash.c_str(), kPassword, std::strlen(kPassword)) == 0;
  });
  AddRow("sign-ins, " + std::to_string(s.Threads) + " threads", ours.PerSecond, raw.PerSecond, "/s", true);
}

// The demo as it ships: one thread per core and its log on (written to a
// file), beside the floors; then what its sessions cost: resident memory per
// idle signed-in session, the bytes of a second full page once the browser
// keeps the static files, and resident memory after 1,000 actions against
// after the first.
void ShippedFigures(const TSettings& s, int users, const std::shared_ptr<TzelSecurityServices>& services) {
  std::ofstream logFile(s.Work + "/shipped.log", std::ios::app);
  TLog log([&logFile](const std::string& line) { logFile << line << '\n'; });
  LibraryLog().SetSink([&logFile](const std::string& line) { logFile << line << '\n'; });
  TDemoServer server = StartDemo(DbPath(s, users), services, log, 0);
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::string at = " at " + std::to_string(users) + " users";
  TBrowsers browsers = SignIn(server.Port(), 0, 50, threads * 2);
  const auto save = [](const TBrowser& b, int) { return b.ClickRequest("btSaveEmployee", {}, kSaveFields); };
  ClickFigures(s, "main-form click as shipped (" + std::to_string(threads) + " threads, log on)" + at, browsers, 50, save,
               true);

  // A second full page: the browser keeps the script, style sheet and
  // pictures, and accepts gzip, as every browser does.
  {
    TBrowser& b = *browsers[1];
    std::size_t bytes = 0;
    for (int i = 0; i < 2; ++i) {
      if (!b.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, deflate, br\r\n" + b.Cookie() + "\r\n"))
        throw Exception("no page");
      bytes = b.Page().size() + std::string("HTTP/1.1 200 OK\r\nContent-Length: 00000\r\n\r\n").size();
      for (const auto& [k, v] : b.Headers()) bytes += k.size() + v.size() + 4;
    }
    if (!b.Get()) throw Exception("no page");  // the page uncompressed again, for the clicks below
    AddPlain("second full page on the wire (gzip, static files kept)" + at, std::to_string(bytes) + " bytes");
  }

  // Idle signed-in sessions: the process's resident growth per session, the
  // clients' own pages aside (they live in this process too).
  const auto clientBytes = [](const TBrowsers& bs) {
    double n = 0;
    for (const auto& b : bs) n += static_cast<double>(b->Page().capacity()) + 512;
    return n;
  };
  {
    TBrowsers warm = SignIn(server.Port(), 0, 50, threads * 2);
    constexpr int kIdle = 500;
    const double before = ResidentBytes();
    TBrowsers idle(kIdle);
    for (int done = 0; done < kIdle; done += 50) {
      TBrowsers batch = SignIn(server.Port(), done % std::max(1, users - 50), 50, threads * 2);
      for (int i = 0; i < 50; ++i) idle[static_cast<std::size_t>(done + i)] = std::move(batch[static_cast<std::size_t>(i)]);
    }
    const double after = ResidentBytes();
    AddPlain("resident memory per idle signed-in session" + at,
             Fmt("%.1f KiB", (after - before - clientBytes(idle)) / kIdle / 1024));
  }

  // 1,000 actions (the security page opened, a user clicked, the page
  // closed) from one session per core at once.
  {
    std::atomic<int> next{0};
    double afterFirst = 0;
    std::mutex m;
    std::condition_variable firstDone;
    int first = 0;
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        TBrowser& b = *browsers[static_cast<std::size_t>(t)];
        for (int n = 0; n == 0 || next++ < 1000 - threads; ++n) {
          const bool ok = b.Click("btSecurity") && b.Click("tvUsers", ItemId(b.Page(), "tvUsers", "tvUsers0")) &&
                          b.Click("btClose") && b.Page().find("btSaveEmployee") != std::string::npos;
          if (!ok) ++failed;
          if (n == 0) {
            std::unique_lock lock(m);
            if (++first == threads) {
              afterFirst = ResidentBytes();
              firstDone.notify_all();
            }
            firstDone.wait(lock, [&] { return first == threads; });
          }
        }
      });
    for (auto& t : pool) t.join();
    const double afterAll = ResidentBytes();
    if (failed > 0) std::fprintf(stderr, "  %d actions failed\n", failed.load());
    AddRow("resident memory after 1,000 actions against after the first" + at, afterAll / 1048576, afterFirst / 1048576,
           "MiB", false);
  }
  server.Controller->Stop();
  LibraryLog().SetSink([](const std::string&) {});
}

void Company(const TSettings& s, int users, const std::shared_ptr<TzelSecurityServices>& services, TLog& log,
             const std::string& hash, bool staticAndSignIn) {
  const std::string at = " at " + std::to_string(users) + " users";
  std::fprintf(stderr, "company of %d users\n", users);
  TDemoServer server = StartDemo(DbPath(s, users), services, log, s.Threads);
  // The largest company shows only that a main-form click costs what it
  // costs at 4 users; its security page would hold millions of items.
  const bool largest = users > 10000;
  const int most = std::min(users, largest ? 50 : 200);
  TBrowsers browsers = SignIn(server.Port(), 0, most, s.Threads * 2);
  AddPlain("main form page" + at, std::to_string(browsers[0]->Page().size()) + " bytes");
  const auto save = [](const TBrowser& b, int) { return b.ClickRequest("btSaveEmployee", {}, kSaveFields); };
  for (int sessions : {1, 50, 200})
    if (sessions <= most) ClickFigures(s, "main-form click" + at, browsers, sessions, save, sessions == 50);

  if (s.MainFormOnly || largest) return server.Controller->Stop();
  if (staticAndSignIn) {
    StaticFigures(s, server.Port());
    SignInFigures(s, server.Port(), users, hash);
  }

  // The security page: every session opens it, then clicks a user.
  const int pageSessions = users >= 10000 ? std::min(most, 10) : most;
  std::vector<std::string> ids;
  for (int i = 0; i < pageSessions; ++i) {
    TBrowser& b = *browsers[static_cast<std::size_t>(i)];
    if (!b.Click("btSecurity") || b.Page().find("tvUsers") == std::string::npos)
      throw Exception("the security page did not open");
    ids.push_back(ItemId(b.Page(), "tvUsers", "tvUsers0"));
  }
  AddPlain("security page" + at, std::to_string(browsers[0]->Page().size()) + " bytes");
  browsers.resize(static_cast<std::size_t>(pageSessions));
  const auto click = [&ids](const TBrowser& b, int session) {
    return b.ClickRequest("tvUsers", ids[static_cast<std::size_t>(session)], {});
  };
  for (int sessions : {1, 10, 50, 200})
    if (sessions <= pageSessions && (sessions != 10 || users >= 10000))
      ClickFigures(s, "security-page tree click" + at, browsers, sessions, click);

  if (users >= 10000) {
    // Accounts 250 to 359 are signed in only for this. The server's share is the
    // heap's growth less the pages the clients hold.
    const auto clientBytes = [](const TBrowsers& bs) {
      std::size_t n = 0;
      for (const auto& b : bs) n += b->Page().capacity();
      return static_cast<double>(n);
    };
    // Threads that end give back the memory they cached, so a first batch
    // starts and ends its threads before the one that is measured.
    TBrowsers warm = SignIn(server.Port(), 250, 10, s.Threads * 2);
    const double before = static_cast<double>(HeapInUse()) - clientBytes(warm);
    TBrowsers idle = SignIn(server.Port(), 260, 100, s.Threads * 2);
    const double signedIn = static_cast<double>(HeapInUse()) - clientBytes(warm) - clientBytes(idle);
    for (int i = 0; i < 5; ++i)
      if (!idle[static_cast<std::size_t>(i)]->Click("btSecurity")) throw Exception("the security page did not open");
    const double withPage = static_cast<double>(HeapInUse()) - clientBytes(warm) - clientBytes(idle);
    AddPlain("memory per idle signed-in session" + at, Fmt("%.0f KiB", (signedIn - before) / 100 / 1024));
    AddPlain("memory per session with the security page open" + at,
             Fmt("%.1f MiB", (withPage - signedIn) / 5 / 1024 / 1024));
  }
  server.Controller->Stop();
}

// Main-form clicks per second of `instances` demo instances (each its own
// server of `threads` threads and its own connection) on `database`, from
// `perInstance` signed-in sessions on each.
double MainFormClicks(const TSettings& s, const std::string& database, int instances, int threads, int perInstance,
                      const std::shared_ptr<TzelSecurityServices>& services, TLog& log) {
  std::vector<TDemoServer> servers;
  TBrowsers browsers;
  for (int i = 0; i < instances; ++i) {
    servers.push_back(StartDemo(database, services, log, threads));
    for (auto& b : SignIn(servers.back().Port(), i * perInstance, perInstance, s.Threads * 2))
      browsers.push_back(std::move(b));
  }
  const TLoad load = DriveRuns(s, static_cast<int>(browsers.size()), [&](int t) {
    TBrowser& b = *browsers[static_cast<std::size_t>(t)];
    return b.Send(b.ClickRequest("btSaveEmployee", {}, kSaveFields));
  });
  for (TDemoServer& server : servers) server.Controller->Stop();
  return load.PerSecond;
}

// The main-form click on PostgreSQL beside SQLite in the same run, and four
// instances beside one; the floors are what the store must reach: half of
// SQLite's rate, three times one instance's. Every instance runs on this
// machine, so one that could use every core would leave the other three
// nothing to add: the instances of the second figure get a quarter of the
// cores' threads each, as instances sharing a machine would.
void PgFigures(const TSettings& s, const std::shared_ptr<TzelSecurityServices>& services, TLog& log,
               const std::string& hash) {
  constexpr int kUsers = 204;
  constexpr int kSessions = 50;
  std::fprintf(stderr, "PostgreSQL, company of %d users\n", kUsers);
  const std::string sqlite = s.Work + "/pg_beside.db";
  Seed(sqlite, kUsers, hash);
  const std::string pg = SeedPg(s, kUsers, hash);
  const int quarter = std::max(1, s.Threads / 4);
  const double onSqlite = MainFormClicks(s, sqlite, 1, s.Threads, kSessions, services, log);
  const double one = MainFormClicks(s, pg, 1, s.Threads, kSessions, services, log);
  const double small = MainFormClicks(s, pg, 1, quarter, kSessions, services, log);
  const double four = MainFormClicks(s, pg, 4, quarter, kSessions, services, log);
  const std::string at = " at " + std::to_string(kUsers) + " users, " + std::to_string(kSessions) + " sessions";
  AddPlain("SQLite main-form click, one instance" + at, Fmt("%.3g /s", onSqlite));
  AddRow("PostgreSQL main-form click, one instance" + at + " (floor: half of SQLite's)", one, onSqlite / 2, "/s", true);
  AddPlain("PostgreSQL main-form click, one instance of " + std::to_string(quarter) + " threads" + at,
           Fmt("%.3g /s", small));
  AddRow("PostgreSQL main-form click, four instances of " + std::to_string(quarter) + " threads" + at +
             " each (floor: three times one)",
         four, small * 3, "/s", true);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(sqlite + suffix);
  TPgConnection::Open(s.Pg)->ExecuteScript("DROP DATABASE IF EXISTS quelm_bench WITH (FORCE)");
}

// ---------------------------------------------------------------- behind nginx

// A port free at the time of asking.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// nginx in the foreground in front of `backends`, each client kept on one
// of them by its address (every test client has an address of its own), as
// sticky sessions keep a browser on the instance that holds its session.
// Not running when nginx is missing or does not start.
struct TNginx {
  TChild Child;
  TNginx(const TSettings& s, const std::vector<std::uint16_t>& backends) {
    const std::string dir = s.Work + "/nginx";
    std::filesystem::create_directories(dir + "/logs");
    const std::uint16_t port = FreePort();
    std::ofstream conf(dir + "/nginx.conf");
    conf << "daemon off;\nuser root;\nworker_processes " << std::max(1, s.Threads / 4)
         << ";\nerror_log " << dir << "/logs/error.log;\npid " << dir << "/nginx.pid;\n"
         << "events { worker_connections 4096; }\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  upstream instances {\n    hash $remote_addr consistent;\n";
    for (std::uint16_t b : backends) conf << "    server 127.0.0.1:" << b << ";\n";
    conf << "    keepalive 256;\n  }\n  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    keepalive_requests 1000000;\n    location / {\n      proxy_pass http://instances;\n"
         << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
         << "      proxy_set_header Host $http_host;\n"
         << "      proxy_set_header X-Forwarded-For $remote_addr;\n    }\n  }\n}\n";
    conf.close();
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string file = dir + "/nginx.conf";
      execlp("nginx", "nginx", "-p", dir.c_str(), "-c", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    Child.Pid = pid;
    // Ready once it accepts: at most 10 s.
    for (int tries = 0; tries < 100 && Child.Port == 0; ++tries) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        Child.Pid = -1;
        return;
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Child.Port = port;
      ::close(fd);
      if (Child.Port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~TNginx() { Stop(Child); }
  bool Running() const { return Child.Port != 0; }
};

// The main-form click from 50 sessions through nginx in front of 1, 2 and 4
// demo instances on one database (each a server of its own, with its own
// threads, as separate processes would be), beside the same nginx in front
// of a Beast server with the click's reply prepared once.
void NginxFigures(const TSettings& s, int users, const std::shared_ptr<TzelSecurityServices>& services, TLog& log) {
  constexpr int kSessions = 50;
  const std::string at = " at " + std::to_string(users) + " users, " + std::to_string(kSessions) + " sessions";
  std::string replyFile;
  for (int instances : {1, 2, 4}) {
    std::vector<TDemoServer> servers;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < instances; ++i) {
      servers.push_back(StartDemo(DbPath(s, users), services, log, s.Threads, {"127.0.0.1"}));
      ports.push_back(servers.back().Port());
    }
    TNginx nginx(s, ports);
    if (!nginx.Running()) {
      std::fprintf(stderr, "  nginx did not start: no figures behind it\n");
      return;
    }
    TBrowsers browsers = SignIn(nginx.Child.Port, 0, kSessions, s.Threads * 2);
    const auto click = [](TBrowsers& set) {
      return [&set](int t) {
        TBrowser& b = *set[static_cast<std::size_t>(t)];
        return b.Send(b.ClickRequest("btSaveEmployee", {}, kSaveFields));
      };
    };
    if (!browsers[0]->Send(browsers[0]->ClickRequest("btSaveEmployee", {}, kSaveFields)))
      throw Exception("the first click behind nginx failed");
    if (replyFile.empty()) replyFile = WriteReply(s, "click-nginx", browsers[0]->Headers(), browsers[0]->Page());
    const TLoad app = DriveRuns(s, kSessions, click(browsers));
    for (TDemoServer& server : servers) server.Controller->Stop();
    TReplyFloor prepared(s.Beast, replyFile, s.Threads);
    if (!prepared.Running()) continue;
    TNginx floorNginx(s, {prepared.Child.Port});
    if (!floorNginx.Running()) continue;
    TBrowsers floorBrowsers;
    for (int i = 0; i < kSessions; ++i)
      floorBrowsers.push_back(std::make_unique<TBrowser>(floorNginx.Child.Port, i, *browsers[static_cast<std::size_t>(i)]));
    const TLoad floor = DriveRuns(s, kSessions, click(floorBrowsers));
    AddRow("main-form click, " + std::to_string(instances) + (instances == 1 ? " instance" : " instances") +
               " behind nginx" + at + " vs nginx before a Beast server with the reply prepared once",
           app.PerSecond, floor.PerSecond, "/s", true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  TSettings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--beast") {
      s.Beast = v;
    } else if (a == "--epoll") {
      s.Epoll = v;
    } else if (a == "--seconds") {
      s.Seconds = std::stod(v);
    } else if (a == "--runs") {
      s.Runs = std::max(1, std::stoi(v));
    } else if (a == "--work") {
      s.Work = v;
    } else if (a == "--pg") {
      s.Pg = v;
    } else if (a == "--threads") {
      s.Threads = std::max(1, std::stoi(v));
    } else if (a == "--only") {
      s.MainFormOnly = v == "main";
      s.TreesOnly = v == "trees";
      s.ShippedOnly = v == "shipped";
      s.PgOnly = v == "pg";
    } else if (a == "--sizes") {
      s.Sizes.clear();
      std::stringstream in(v);
      for (std::string n; std::getline(in, n, ',');) s.Sizes.push_back(std::stoi(n));
    }
  }
  // As the demo does: the figures are of the server as it ships.
  LimitHeapArenas(kServerHeapArenas);
  try {
    signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(s.Work);
    if (sodium_init() < 0) throw Exception("libsodium failed to start");
    RegisterDemoClasses();
    // The sessions' sign-ins are set-up, not figures: on a busy machine they
    // wait for their hash rather than fail.
    TzelSecuritySettings settings;
    settings.MaxTurnWait = std::chrono::minutes(2);
    auto services = std::make_shared<TzelSecurityServices>(settings);
    const std::string hash = services->HashPassword(kPassword);
    TLog log([](const std::string&) {});
    LibraryLog().SetSink([](const std::string&) {});

    if (s.PgOnly) s.Sizes.clear();
    const auto t0 = TClock::now();
    for (int users : s.Sizes) Seed(DbPath(s, users), users, hash);
    std::fprintf(stderr, "seeded %zu databases in %.1f s\n", s.Sizes.size(), Ms(TClock::now() - t0) / 1000);

    for (int users : s.Sizes)
      if (users >= 1000 && !s.MainFormOnly && !s.ShippedOnly) TreesAndOpen(s, users);
    bool first = true;
    for (int users : s.Sizes) {
      // The trees' sizes in between add nothing over HTTP.
      if (s.TreesOnly || (users > 204 && users < 10000)) continue;
      if (!s.ShippedOnly) Company(s, users, services, log, hash, first && users >= 200);
      if (first && users >= 200 && !s.MainFormOnly) {
        ShippedFigures(s, users, services);
        NginxFigures(s, users, services, log);
      }
      first = first && users < 200;
    }
    if (!s.Pg.empty() && !s.ShippedOnly && !s.TreesOnly) PgFigures(s, services, log, hash);
    std::printf("\n");
    PrintTable();
    std::printf("\n%d server threads, %d client threads per figure at most; medians of %d runs of %.0f s.\n", s.Threads,
                200, s.Runs, s.Seconds);
    for (int users : s.Sizes)
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(DbPath(s, users) + suffix);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_quelm: %s\n", e.what());
    return 1;
  }
  return 0;
}
