#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <quelm/platform/db/OpenDatabase.h>
#include <quelm/platform/db/PgDS.h>
#include "tests/support/TestSupport.h"

namespace quelm::test_support {

namespace {

bool EnvIs(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

// `setting` with its search_path set to `schema`, in the form it was given.
std::string WithSchema(const std::string& setting, const std::string& schema) {
  if (setting.rfind("postgres", 0) == 0 && setting.find("://") != std::string::npos)
    return setting + (setting.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
  return setting + " options='-csearch_path=" + schema + "'";
}

// Run as another process (see WriteFromAnotherProcess), a test program runs
// one statement on the file through SQLite alone and exits with its result.
const bool kWriterProcess = [] {
  const char* path = std::getenv("QUELM_TEST_WRITER_DB");
  const char* sql = std::getenv("QUELM_TEST_WRITER_SQL");
  if (path == nullptr || sql == nullptr) return false;
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path, &db);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  std::_Exit(rc == SQLITE_OK ? 0 : 1);
}();

}  // namespace

void WriteFromAnotherProcess(const std::string& path, const std::string& sql) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("QUELM_TEST_WRITER_DB", path.c_str(), 1);
    setenv("QUELM_TEST_WRITER_SQL", sql.c_str(), 1);
    execl("/proc/self/exe", "writer", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer process failed";
}

std::optional<std::string> PgServerSetting() {
  const char* v = std::getenv("QUELM_TEST_PG");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool PgAvailable() {
  if (PgServerSetting()) return true;
  if (EnvIs("QUELM_REQUIRE_PG", "1")) ADD_FAILURE() << "QUELM_REQUIRE_PG=1 but no PostgreSQL server in QUELM_TEST_PG";
  return false;
}

bool OnPostgreSQL() { return EnvIs("QUELM_TEST_BACKEND", "postgresql"); }

TTestDatabase::TTestDatabase(bool postgresql, std::string_view prefix) : FPostgreSQL(postgresql) {
  if (!FPostgreSQL) {
    FSetting = FreshDbPath(prefix);
    return;
  }
  const auto server = PgServerSetting();
  if (!server) throw std::logic_error("TTestDatabase on PostgreSQL without a server");
  std::random_device rd;
  FSchema = "t_" + std::to_string(rd()) + "_" + std::to_string(rd());
  TPgConnection::Open(*server)->ExecuteScript("CREATE SCHEMA " + FSchema);
  FSetting = WithSchema(*server, FSchema);
}

TTestDatabase::~TTestDatabase() {
  if (FSchema.empty()) return;
  try {
    TPgConnection::Open(*PgServerSetting())->ExecuteScript("DROP SCHEMA " + FSchema + " CASCADE");
  } catch (const std::exception&) {
    // A schema left behind lives in a throw-away server.
  }
}

std::shared_ptr<TDBConnection> TTestDatabase::Open() const { return OpenDatabase(FSetting); }

std::shared_ptr<TPgConnection> TTestDatabase::OpenPg() const { return TPgConnection::Open(FSetting); }

}  // namespace quelm::test_support
