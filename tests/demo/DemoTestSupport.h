// The fixture of the demo's page tests: a freshly prepared demo database, a
// session as the web server would start it (through TDemoContext), and a log
// whose lines the test can read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include "demo/DemoApp.h"
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/TestHost.h>
#include <quelm/platform/rtl/DB.h>
#include "tests/support/TestSupport.h"

namespace quelm::demo_testing {

using test_support::FreshDbPath;

inline constexpr const char* kAdminPassword = "admin-secret-1";

class DemoSession : public ::testing::Test {
 protected:
  void SetUp() override {
    FPath = FreshDbPath("demo_");
    // Each test its own services, so one test's failed sign-ins do not
    // throttle the next.
    FServices = std::make_shared<TzelSecurityServices>();
    PrepareDemoDatabase(FPath, std::string(kAdminPassword), FServices);
    FLog = std::make_unique<TDemoLog>([this](const std::string& line) { FLines.push_back(line); });
    FContext = std::make_unique<TDemoContext>(FPath, FServices, *FLog);
    FData = CreateDefaultSecurityManager(TSQLiteConnection::Open(FPath), FServices);
    FHost = std::make_unique<TIWTestHost>([this](TIWApplication& app) { FContext->StartSession(app); });
    FHost->Render();
  }
  void TearDown() override {
    FHost.reset();
    FData.reset();
  }

  TIWTestHost& Host() { return *FHost; }
  // The security data as another session (an administrator) sees it.
  TzelSecurityManager& Data() { return *FData; }
  TDemoSession& Session() { return TDemoSession::Of(FHost->Application()); }

  void SetPassword(const std::string& user, const std::string& password) {
    TzelUserBindary& users = FData->UserBindary();
    TDataSet& ds = users.RequireDataSet();
    ds.Open();
    ASSERT_TRUE(users.LocateKey(TVariant(user))) << user;
    ds.Edit();
    users.StorePassword(password);
    ds.Post();
    ds.Close();
  }

  void SignIn(const std::string& user, const std::string& password) {
    Host().Type("edLoginUser", user);
    Host().Type("edLoginPassword", password);
    Host().Click("btLogin");
  }

  bool Logged(const std::string& fragment) const {
    FLog->Flush();
    for (const std::string& l : FLines)
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }

  std::string FPath;
  std::shared_ptr<TzelSecurityServices> FServices;
  std::vector<std::string> FLines;
  std::unique_ptr<TDemoLog> FLog;
  std::unique_ptr<TDemoContext> FContext;
  std::unique_ptr<TzelSecurityManager> FData;
  std::unique_ptr<TIWTestHost> FHost;
};

}  // namespace quelm::demo_testing
