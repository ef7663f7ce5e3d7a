// Times the operations that look datasets up again and again, over SQLite:
// (a) Remove User on the administration page, through the headless host (one
// revocation per item of the users tree), (b) revocations of permissions the
// user does not hold, (c) sign-in and permission checks, and (d) a check
// right after another connection committed a grant.
//
//   bench_security_revoke [users] [grants per user] [revocations] [checks]
//   [remove]
//
// Defaults: 10,000 users with 10 grants each (100,000 user grants), 1,000
// revocations, 1,000 checks; remove 0 leaves (a) out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/TestHost.h>
#include "tests/support/HostForm.h"
#include <quelm/platform/rtl/DB.h>
#include <quelm/security/uIWSecDlg.h>
#include <quelm/security/uIWSecDlgForm.h>
#include "bench/BenchClock.h"

using namespace quelm;

namespace {

using bench::TClock;
using bench::Ms;

using test_support::THostForm;

// Rows made by the database itself from the numbers given: trusted SQL.
void Populate(TSQLiteConnection& c, int users, int grantsPerUser) {
  const std::string u = std::to_string(users - 1);
  const std::string g = std::to_string(users * grantsPerUser - 1);
  c.ExecuteScript(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < " +
      u +
      ")"
      "  INSERT INTO Users(UserName, FullName, Enabled) SELECT "
      "'user' || i, 'User ' || i, 'T' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < 499)"
      "  INSERT INTO Permissions(PermissionName, FormName, Action) "
      "SELECT 'perm' || i, '', '' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < 99)"
      "  INSERT INTO Groups(GroupName, GroupDescription) SELECT "
      "'group' || i, 'Group ' || i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < " +
      g +
      ")"
      "  INSERT INTO UserPermissions(UserName, PermissionName)"
      "  SELECT 'user' || (i % " +
      std::to_string(users) + "), 'perm' || ((i / " + std::to_string(users) +
      ") * 37 % 500) FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < 4999)"
      "  INSERT INTO GroupPermissions(GroupName, PermissionName) "
      "SELECT 'group' || (i % 100), 'perm' || (i / 100) FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < " +
      u +
      ")"
      "  INSERT INTO GroupMembers(UserName, GroupName) SELECT "
      "'user' || i, 'group' || (i % 100) FROM n;"
      "COMMIT;");
}

int Arg(int argc, char** argv, int i, int fallback) { return argc > i ? std::max(0, std::stoi(argv[i])) : fallback; }

}  // namespace

int main(int argc, char** argv) {
  const int users = Arg(argc, argv, 1, 10000);
  const int grantsPerUser = Arg(argc, argv, 2, 10);
  const int revocations = Arg(argc, argv, 3, 1000);
  const int checks = Arg(argc, argv, 4, 1000);
  const bool remove = Arg(argc, argv, 5, 1) != 0;
  if (users < 2 || revocations < 1 || checks < 1) {
    std::fprintf(stderr, "needs at least 2 users, 1 revocation and 1 check\n");
    return 2;
  }
  // One file per run, so that runs side by side do not share it.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("quelm_security_revoke_bench_" + std::to_string(::getpid()) + ".db"))
          .string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);

  RegisterSecurityCoreClasses();
  auto connection = TSQLiteConnection::Open(path);
  CreateDefaultSecuritySchema(*connection);
  Populate(*connection, users, grantsPerUser);
  std::printf("%d users, %d user grants\n", users, users * grantsPerUser);

  TIWTestHost host;
  host.Show<THostForm>();
  TzelSecurityManager* manager = CreateDefaultSecurityManager(connection, host.Application().SessionOwner());
  TzelUserAccessBindary& grants = manager->UserBindary().UserPermissions();
  if (!manager->UserBindary().AddUser("bench", "Bench", "secret") || !grants.GrantPermission("bench", "perm7")) {
    std::fprintf(stderr, "setting up the signing-in user failed\n");
    return 1;
  }

  // (a) Remove User through the page.
  auto* dialog = new TzelIWSecurityDlg(host.ActiveForm());
  dialog->SetName("SecurityDlg");
  dialog->SetSecurityManager(manager);
  auto t0 = TClock::now();
  dialog->Execute();
  host.Render();
  std::printf("open and render the administration page: %.1f ms\n", Ms(TClock::now() - t0));
  auto* form = dynamic_cast<TIWSecDlgForm*>(host.ActiveForm());
  if (form == nullptr) {
    std::fprintf(stderr, "the administration page did not open\n");
    return 1;
  }
  const int items = form->tvUsers->Items().Count();
  host.ClickTreeItem("tvUsers", "user0");  // with its grants below it
  if (remove) {
    t0 = TClock::now();
    host.Click("btRemove");
    const double removeMs = Ms(TClock::now() - t0);
    t0 = TClock::now();
    host.Render();
    const double renderMs = Ms(TClock::now() - t0);
    std::printf(
        "(a) Remove User over %d tree items: %.1f ms (of which "
        "rendering the page after: about %.1f ms)\n",
        items, removeMs, renderMs);
    if (manager->UserBindary().LocateKey(TVariant(std::string("user0"))) || grants.HasPermission("user0", "perm0"))
      std::printf("    (the user or its grant is still there!)\n");
  }

  // (b) Revocations that find nothing.
  t0 = TClock::now();
  for (int i = 0; i < revocations; ++i) grants.RevokePermission("user1", "missing" + std::to_string(i));
  const double revokeMs = Ms(TClock::now() - t0);
  std::printf("(b) %d RevokePermission of keys not held: %.1f ms (%.3f ms each)\n", revocations, revokeMs,
              revokeMs / revocations);

  // (c) Sign-in (password hashing included) and permission checks.
  t0 = TClock::now();
  const bool signedIn = manager->Login("bench", "secret", "127.0.0.1").Status == TzelLoginStatus::Success;
  const double loginMs = Ms(TClock::now() - t0);
  int held = 0;
  t0 = TClock::now();
  for (int i = 0; i < checks; ++i)
    held += manager->UserHasPermission("bench", "perm" + std::to_string(i % 500)) ? 1 : 0;
  const double checkMs = Ms(TClock::now() - t0);
  std::printf(
      "(c) Login: %.1f ms (%s); %d UserHasPermission: %.1f ms (%.3f ms "
      "each, %d held)\n",
      loginMs, signedIn ? "signed in" : "FAILED", checks, checkMs, checkMs / checks, held);

  // (d) Another connection commits a grant: the next check re-reads and sees
  // it.
  {
    auto other = TSQLiteConnection::Open(path);
    TSQLiteDataSet ds(nullptr);
    ds.SetConnection(other);
    ds.SetTableName("UserPermissions");
    ds.Open();
    ds.Append();
    ds.FieldByName("UserName").SetAsString("bench");
    ds.FieldByName("PermissionName").SetAsString("fromelsewhere");
    ds.Post();
  }
  t0 = TClock::now();
  const bool seen = manager->UserHasPermission("bench", "fromelsewhere");
  std::printf("(d) UserHasPermission after another connection's commit: %.1f ms (%s)\n", Ms(TClock::now() - t0),
              seen ? "seen" : "NOT SEEN");

  host.Application().FreeReleasedForms();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return 0;
}
