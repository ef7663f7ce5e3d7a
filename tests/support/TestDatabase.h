// Databases of the tests on either store. The store is chosen per test
// program run by $QUELM_TEST_BACKEND ("sqlite", the default, or
// "postgresql"); PostgreSQL is the server named by $QUELM_TEST_PG (a libpq
// connection string; scripts/test.sh starts one), each test in a fresh schema
// of its own that is dropped afterwards.
// Where no server is configured, PostgreSQL tests are skipped in a
// developer's run and fail when $QUELM_REQUIRE_PG is 1, as in CI.
// Thread safety: call from the thread that runs the test.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelm {
class TDBConnection;
class TPgConnection;
}  // namespace quelm

namespace quelm::test_support {

// $QUELM_TEST_PG, when set and not empty.
std::optional<std::string> PgServerSetting();
// Whether a PostgreSQL test can run; records a failure when none can but one
// must ($QUELM_REQUIRE_PG=1). A test skips itself when this is false.
bool PgAvailable();
// Whether this run of the program is on PostgreSQL ($QUELM_TEST_BACKEND).
bool OnPostgreSQL();

// A fresh, empty database for one test: an SQLite file (FreshDbPath) or a
// PostgreSQL schema that the connection string's search_path selects, made
// now and dropped with this object.
// REQUIRES for PostgreSQL: PgAvailable().
// Runs `sql` on the SQLite file at `path` from a separate process, through
// SQLite alone, and waits for it; a failure fails the test.
void WriteFromAnotherProcess(const std::string& path, const std::string& sql);

class TTestDatabase {
 public:
  TTestDatabase(bool postgresql, std::string_view prefix);
  // The store of this program run (OnPostgreSQL()).
  explicit TTestDatabase(std::string_view prefix) : TTestDatabase(OnPostgreSQL(), prefix) {}
  ~TTestDatabase();
  TTestDatabase(const TTestDatabase&) = delete;
  TTestDatabase& operator=(const TTestDatabase&) = delete;

  bool PostgreSQL() const { return FPostgreSQL; }
  // What OpenDatabase takes: the file path, or the connection string.
  const std::string& Setting() const { return FSetting; }
  // A new connection to the database each call.
  std::shared_ptr<TDBConnection> Open() const;
  std::shared_ptr<TPgConnection> OpenPg() const;  // REQUIRES: PostgreSQL()

 private:
  bool FPostgreSQL;
  std::string FSchema;
  std::string FSetting;
};

}  // namespace quelm::test_support
