// Shared fixtures of the security core tests: a fresh database with the
// default schema, on SQLite or PostgreSQL as the program run says
// (tests/support/TestDatabase.h), and one set of security services per test program
// (hashing is deliberately slow, so tests keep the number of hashes small).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/db/PgDS.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/DB.h>
#include "tests/support/CountingDataSet.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

namespace quelm::testing_support {

inline std::shared_ptr<TzelSecurityServices> SharedServices() {
  static auto services = std::make_shared<TzelSecurityServices>();
  return services;
}

// A manager over a fresh database with the default schema.
class SecurityDb : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSecurityCoreClasses();
    if (test_support::OnPostgreSQL() && !test_support::PgAvailable()) GTEST_SKIP() << "no PostgreSQL server configured";
    FDb = std::make_unique<test_support::TTestDatabase>("core_");
    FConnection = FDb->Open();
    FManager = CreateDefaultSecurityManager(FConnection, Services());
  }
  virtual std::shared_ptr<TzelSecurityServices> Services() { return SharedServices(); }

  TzelSecurityManager& M() { return *FManager; }
  TzelUserBindary& Users() { return FManager->UserBindary(); }
  TzelGroupBindary& Groups() { return FManager->GroupBindary(); }
  TzelPermissionBindary& Perms() { return FManager->PermissionBindary(); }
  TDataSet& DataSetOf(TzelBindary& b) { return b.RequireDataSet(); }

  // A second manager on the same database, as another session would have.
  std::unique_ptr<TzelSecurityManager> OtherSession() {
    return CreateDefaultSecurityManager(FDb->Open(), Services());
  }

  // A dataset over `table` of this test's database that counts its reads.
  struct TCounting {
    std::unique_ptr<TDataSet> DataSet;
    int* Loads = nullptr;  // whole-table reads
  };
  static std::string TableOf(const TDataSet& ds) { return dynamic_cast<const TDBTableDataSet&>(ds).TableName(); }
  TCounting CountingDataSet(const std::string& table) {
    TCounting out;
    if (auto pg = std::dynamic_pointer_cast<TPgConnection>(FConnection)) {
      auto ds = std::make_unique<test_support::TCountingDataSet<TPgDataSet>>(nullptr);
      ds->SetConnection(pg);
      ds->SetTableName(table);
      out.Loads = &ds->Loads;
      out.DataSet = std::move(ds);
    } else {
      auto ds = std::make_unique<test_support::TCountingDataSet<TSQLiteDataSet>>(nullptr);
      ds->SetConnection(std::dynamic_pointer_cast<TSQLiteConnection>(FConnection));
      ds->SetTableName(table);
      out.Loads = &ds->Loads;
      out.DataSet = std::move(ds);
    }
    return out;
  }

  // Makes the store refuse every insert into `table`, as a trigger of the
  // application's own might.
  void RefuseInserts(const std::string& table) {
    if (FDb->PostgreSQL()) {
      FConnection->ExecuteScript(
          "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$;"
          "CREATE TRIGGER NoInserts BEFORE INSERT ON \"" + table + "\" FOR EACH ROW EXECUTE FUNCTION refuse()");
    } else {
      FConnection->ExecuteScript("CREATE TRIGGER NoInserts BEFORE INSERT ON \"" + table +
                                 "\" BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
  }

  std::unique_ptr<test_support::TTestDatabase> FDb;
  std::shared_ptr<TDBConnection> FConnection;
  std::unique_ptr<TzelSecurityManager> FManager;
};

// The same over an SQLite file only, for tests of what only the SQLite store
// offers (its direct queries, a tool that takes the file): they skip in a
// PostgreSQL run. FPath is the file; FConnection the SQLite connection.
class SQLiteSecurityDb : public SecurityDb {
 protected:
  void SetUp() override {
    if (test_support::OnPostgreSQL()) GTEST_SKIP() << "a test of the SQLite store";
    SecurityDb::SetUp();
    if (IsSkipped()) return;
    FPath = FDb->Setting();
    FConnection = std::dynamic_pointer_cast<TSQLiteConnection>(SecurityDb::FConnection);
  }
  std::string FPath;
  std::shared_ptr<TSQLiteConnection> FConnection;
};

}  // namespace quelm::testing_support
