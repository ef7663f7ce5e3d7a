// Builds the six trees of the security administration page from SQLite:
// 10,000 users, 100,000 user grants, 1,000 groups, 50,000 group grants,
// 30,000 memberships and 500 permissions, and prints the times.
//
//   bench_security_trees [database path] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/security/uIWSecDlgForm.h>
#include "bench/BenchClock.h"

using namespace quelm;

namespace {

using bench::TClock;
using bench::Ms;

// Rows made by the database itself: trusted SQL written here, no input.
void Populate(TSQLiteConnection& c) {
  c.ExecuteScript(R"sql(
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
      INSERT INTO Users(UserName, FullName, Enabled) SELECT 'user' || i, 'User ' || i, 'T' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
      INSERT INTO Permissions(PermissionName, FormName, Action) SELECT 'perm' || i, '', '' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
      INSERT INTO Groups(GroupName, GroupDescription) SELECT 'group' || i, 'Group ' || i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
      INSERT INTO UserPermissions(UserName, PermissionName)
      SELECT 'user' || (i % 10000), 'perm' || ((i / 10000) * 37 % 500) FROM n;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)
      INSERT INTO GroupPermissions(GroupName, PermissionName)
      SELECT 'group' || (i % 1000), 'perm' || (i / 1000) FROM n;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 29999)
      INSERT INTO GroupMembers(UserName, GroupName)
      SELECT 'user' || (i % 10000), 'group' || (((i % 10000) + (i / 10000) * 333) % 1000) FROM n;
    COMMIT;
  )sql");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path =
      argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "quelm_security_trees_bench.db").string();
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);

  RegisterSecurityCoreClasses();
  auto connection = TSQLiteConnection::Open(path);
  auto t0 = TClock::now();
  CreateDefaultSecuritySchema(*connection);
  Populate(*connection);
  std::printf("populate: %.1f ms\n", Ms(TClock::now() - t0));

  TIWApplication app;
  TzelSecurityManager* manager = CreateDefaultSecurityManager(connection, app.SessionOwner());
  t0 = TClock::now();
  for (TzelBindary* b : std::vector<TzelBindary*>{&manager->UserBindary(), &manager->UserBindary().UserPermissions(),
                                                  &manager->PermissionBindary(), &manager->GroupBindary(),
                                                  &manager->GroupBindary().GroupPermissions(),
                                                  &manager->GroupBindary().GroupMembershipBindary()})
    b->RequireDataSet().Open();
  std::printf("open six datasets: %.1f ms\n", Ms(TClock::now() - t0));

  auto* form = new TIWSecDlgForm(app);
  form->SetSecurityManager(manager);
  std::vector<double> totals;
  for (int r = 0; r < rounds; ++r) {
    const auto a = TClock::now();
    form->RefreshUsers();
    const auto b = TClock::now();
    form->RefreshGroups();
    const auto c = TClock::now();
    form->RefreshPermissions();
    const auto d = TClock::now();
    form->RefreshMembership();
    const auto e = TClock::now();
    totals.push_back(Ms(e - a));
    std::printf("round %d: users %.1f ms, groups %.1f ms, permissions %.1f ms, membership %.1f ms, total %.1f ms\n",
                r + 1, Ms(b - a), Ms(c - b), Ms(d - c), Ms(e - d), Ms(e - a));
  }
  std::sort(totals.begin(), totals.end());
  std::printf(
      "items: tvUsers %d, tvUserMembers %d, tvGroups %d, tvGroupMembers %d, tvPermissions %d, tvPermGroups %d\n",
      form->tvUsers->Items().Count(), form->tvUserMembers->Items().Count(), form->tvGroups->Items().Count(),
      form->tvGroupMembers->Items().Count(), form->tvPermissions->Items().Count(), form->tvPermGroups->Items().Count());
  std::printf("six trees: min %.1f ms, median %.1f ms over %d rounds\n", totals.front(), totals[totals.size() / 2],
              rounds);
  app.FreeReleasedForms();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return 0;
}
