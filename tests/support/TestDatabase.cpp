#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include <quelm/platform/db/DBConnection.h>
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

}  // namespace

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
