// Shared fixtures of the security core tests: a fresh SQLite database with
// the default schema, and one set of security services per test program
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
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/DB.h>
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
    FPath = test_support::FreshDbPath("core_");
    FConnection = TSQLiteConnection::Open(FPath);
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
    return CreateDefaultSecurityManager(TSQLiteConnection::Open(FPath), Services());
  }

  std::string FPath;
  std::shared_ptr<TSQLiteConnection> FConnection;
  std::unique_ptr<TzelSecurityManager> FManager;
};

}  // namespace quelm::testing_support
