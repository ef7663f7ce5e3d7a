// The six trees of the security administration page on each store, side by
// side: SQLite and PostgreSQL with the same company of 10,000 users, 100,000
// user grants, 1,000 groups, 50,000 group grants, 30,000 memberships and 500
// permissions. For each store it prints the read of the six tables, the
// rebuild of the trees from rows in hand, and the rebuild after another
// instance granted a permission (the grants are read again first).
//
//   bench_store_trees [postgresql setting] [rounds]
//
// The PostgreSQL setting is a libpq connection string ($QUELM_TEST_PG when
// not given); the bench works in a schema of its own that it drops at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/db/OpenDatabase.h>
#include <quelm/platform/db/PgDS.h>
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

// The company, made by the database itself: trusted SQL written here. `n(k)`
// is a row source of 0..k-1 in the store's own syntax.
std::string Company(const std::function<std::string(int)>& n) {
  auto c = [](const std::string& a, const std::string& b) { return a + " || " + b; };
  return "INSERT INTO \"Users\"(\"UserName\", \"FullName\", \"Enabled\") SELECT " + c("'user'", "i") + ", " +
         c("'User '", "i") + ", 'T' FROM " + n(10000) + ";" +
         "INSERT INTO \"Permissions\"(\"PermissionName\", \"FormName\", \"Action\") SELECT " + c("'perm'", "i") +
         ", '', '' FROM " + n(500) + ";" +
         "INSERT INTO \"Groups\"(\"GroupName\", \"GroupDescription\") SELECT " + c("'group'", "i") + ", " +
         c("'Group '", "i") + " FROM " + n(1000) + ";" +
         "INSERT INTO \"UserPermissions\"(\"UserName\", \"PermissionName\") SELECT " + c("'user'", "(i % 10000)") +
         ", " + c("'perm'", "((i / 10000) * 37 % 500)") + " FROM " + n(100000) + ";" +
         "INSERT INTO \"GroupPermissions\"(\"GroupName\", \"PermissionName\") SELECT " + c("'group'", "(i % 1000)") +
         ", " + c("'perm'", "(i / 1000)") + " FROM " + n(50000) + ";" +
         "INSERT INTO \"GroupMembers\"(\"UserName\", \"GroupName\") SELECT " + c("'user'", "(i % 10000)") + ", " +
         c("'group'", "((((i % 10000) + (i / 10000) * 333)) % 1000)") + " FROM " + n(30000) + ";";
}

std::vector<TzelBindary*> Bindings(TzelSecurityManager& m) {
  return {&m.UserBindary(),  &m.UserBindary().UserPermissions(),      &m.PermissionBindary(),
          &m.GroupBindary(), &m.GroupBindary().GroupPermissions(), &m.GroupBindary().GroupMembershipBindary()};
}

void Rebuild(TIWSecDlgForm& form) {
  form.RefreshUsers();
  form.RefreshGroups();
  form.RefreshPermissions();
  form.RefreshMembership();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times one store; `open` gives a new connection to the populated database.
void Run(const char* name, const std::function<std::shared_ptr<TDBConnection>()>& open, int rounds) {
  auto connection = open();
  TIWApplication app;
  TzelSecurityManager* manager = CreateDefaultSecurityManager(connection, app.SessionOwner());
  auto t0 = TClock::now();
  for (TzelBindary* b : Bindings(*manager)) b->RequireDataSet().Open();
  const double read = Ms(TClock::now() - t0);

  auto* form = new TIWSecDlgForm(app);
  form->SetSecurityManager(manager);
  Rebuild(*form);  // warm
  std::vector<double> inHand, afterChange;
  auto other = CreateDefaultSecurityManager(open());
  for (int r = 0; r < rounds; ++r) {
    t0 = TClock::now();
    Rebuild(*form);
    inHand.push_back(Ms(TClock::now() - t0));

    other->UserBindary().UserPermissions().GrantPermission("user" + std::to_string(r), "perm499");
    t0 = TClock::now();
    for (TzelBindary* b : Bindings(*manager)) b->RequireDataSet().RefreshIfStale();
    Rebuild(*form);
    afterChange.push_back(Ms(TClock::now() - t0));
  }
  std::printf("%-10s read six tables %.1f ms; six trees: rows in hand median %.1f ms, after a grant elsewhere "
              "median %.1f ms (%d rounds; %d user items)\n",
              name, read, Median(inHand), Median(afterChange), rounds, form->tvUsers->Items().Count());
  app.FreeReleasedForms();
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("QUELM_TEST_PG");
  const std::string pg = argc > 1 ? argv[1] : (env != nullptr ? env : "");
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  RegisterSecurityCoreClasses();

  const std::string path = (std::filesystem::temp_directory_path() / "quelm_store_trees_bench.db").string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  {
    auto c = TSQLiteConnection::Open(path);
    CreateDefaultSecuritySchema(*c);
    c->ExecuteScript("BEGIN;" +
                     Company([](int k) { return "(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                                std::to_string(k - 1) + ") SELECT i FROM n)"; }) +
                     "COMMIT;");
  }
  Run("SQLite", [&] { return OpenDatabase(path); }, rounds);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);

  if (pg.empty()) {
    std::printf("PostgreSQL: no server given (argument or QUELM_TEST_PG)\n");
    return 0;
  }
  const std::string schema = "bench_trees";
  TPgConnection::Open(pg)->ExecuteScript("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
  const std::string setting = pg + " options='-csearch_path=" + schema + "'";
  {
    auto c = TPgConnection::Open(setting);
    CreateDefaultSecuritySchema(*c);
    c->InTransaction([&] {
      c->ExecuteScript(Company([](int k) { return "generate_series(0, " + std::to_string(k - 1) + ") AS n(i)"; }));
    });
    c->ExecuteScript("ANALYZE");
  }
  Run("PostgreSQL", [&] { return OpenDatabase(setting); }, rounds);
  TPgConnection::Open(pg)->ExecuteScript("DROP SCHEMA " + schema + " CASCADE");
  return 0;
}
