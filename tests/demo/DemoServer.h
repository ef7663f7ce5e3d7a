// The demo served on a loopback port, with many accounts, for the load tests
// and the benchmarks: they sign in through the pages as browsers at
// different loopback addresses would.
//
// The accounts "user0", "user1", ... are written with SQL and share one hash
// of kAccountPassword, computed once, so seeding thousands costs one hash.
// Thread safety: SignIn may be called from many threads at once, each with
// its own TWebSession. Lifetime: the server stops when the object goes.
#pragma once

#include <memory>
#include <string>

#include <quelm/core/SecurityServices.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/IWServerController.h>
#include "demo/DemoApp.h"
#include "tests/support/LoopbackHttp.h"

namespace quelm::demo_testing {

inline constexpr const char* kAccountPassword = "flood-password-1";
inline constexpr const char* kServerAdminPassword = "admin-flood-1";

// The n-th of a run of loopback addresses from 127.0.1.1 on, 250 to a /24.
inline std::string LoopbackAddress(int n) {
  return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
}

class TDemoServer {
 public:
  // A fresh demo database at `path` (which must not exist yet).
  TDemoServer(std::string path, int accounts, TIWServerOptions options = {}) : FPath(std::move(path)) {
    FServices = std::make_shared<TzelSecurityServices>();
    PrepareDemoDatabase(FPath, std::string(kServerAdminPassword), FServices);
    Seed(accounts);
    FLog = std::make_unique<TDemoLog>([](const std::string&) {});
    FContext = std::make_unique<TDemoContext>(FPath, FServices, *FLog);
    options.Port = 0;
    // As the demo does: room for every sign-in waiting for its check, and
    // for one request waiting for each of those sessions.
    options.Threads = 4 + 2 * FServices->Settings().MaxQueuedHashes;
    FServer = std::make_unique<TIWServerController>(options, [this](TIWApplication& app) { FContext->StartSession(app); });
    FServer->Start();
  }
  ~TDemoServer() { FServer->Stop(); }

  std::uint16_t Port() const { return FServer->Port(); }
  TIWServerController& Controller() const { return *FServer; }
  TzelSecurityServices& Services() const { return *FServices; }

 private:
  void Seed(int accounts) {
    const std::string hash = FServices->HashPassword(kAccountPassword);
    std::string sql = "BEGIN;";
    for (int i = 0; i < accounts; ++i)
      sql += "INSERT INTO \"Users\" (\"UserName\", \"FullName\", \"Password\", \"AccessCount\", \"Enabled\") VALUES ('user" +
             std::to_string(i) + "', 'User " + std::to_string(i) + "', '" + hash + "', 0, 'true');";
    sql += "COMMIT;";
    TSQLiteConnection::Open(FPath)->ExecuteScript(sql);
  }

  std::string FPath;
  std::shared_ptr<TzelSecurityServices> FServices;
  std::unique_ptr<TDemoLog> FLog;
  std::unique_ptr<TDemoContext> FContext;
  std::unique_ptr<TIWServerController> FServer;
};

enum class TSignInOutcome { SignedIn, Failed, Throttled, Busy, Error };

// Loads the sign-in page of a new session and signs in through it.
inline TSignInOutcome SignIn(test_support::TWebSession& web, const std::string& user, const std::string& password) {
  using test_support::UrlEncode;
  web.Cookie.clear();
  if (web.Get("/").Status != 200) return web.Status == 503 ? TSignInOutcome::Busy : TSignInOutcome::Error;
  const auto reply =
      web.Post("btLogin", {}, "&edLoginUser=" + UrlEncode(user) + "&edLoginPassword=" + UrlEncode(password));
  if (reply.Status == 503) return TSignInOutcome::Busy;
  if (reply.Status != 200) return TSignInOutcome::Error;
  if (reply.Body.find("btLogout") != std::string::npos) return TSignInOutcome::SignedIn;
  if (reply.Body.find("Too many failed sign-ins") != std::string::npos) return TSignInOutcome::Throttled;
  if (reply.Body.find("The server is busy. Please try again in a moment.") != std::string::npos)
    return TSignInOutcome::Busy;
  if (reply.Body.find("Unknown user name or wrong password.") != std::string::npos) return TSignInOutcome::Failed;
  return TSignInOutcome::Error;
}

}  // namespace quelm::demo_testing
