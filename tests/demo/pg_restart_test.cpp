// The demo on a PostgreSQL server that goes away under it: browsers signing
// in and clicking while the server restarts (fast, or immediately as after a
// crash) never end the instance; a request while the server is down says so
// on its page; and the instance answers again as soon as the server is back.
// The server is the test's own (tests/support/PgServer.h), on loopback; every
// loop is bounded in count and in time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/platform/db/OpenDatabase.h>
#include <quelm/platform/iw/IWServerController.h>
#include "demo/DemoApp.h"
#include "tests/demo/DemoServer.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/PgServer.h"

namespace quelm::demo_testing {
namespace {

using namespace std::chrono_literals;
using test_support::TOwnPgServer;
using test_support::TWebSession;
using TClock = std::chrono::steady_clock;
using TStopMode = TOwnPgServer::TStopMode;

constexpr const char* kPassword = "restart-password-1";
constexpr const char* kDownMessage = "The database cannot be reached at the moment.";
constexpr int kBrowsers = 4;

enum class TOutcome { Done, DatabaseDown, Other };

class DemoOnARestartingServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::OwnPgServerAvailable()) GTEST_SKIP() << "no PostgreSQL server programs";
    FPg = std::make_unique<TOwnPgServer>();
    const std::string& db = FPg->Setting();
    FLog = std::make_unique<TDemoLog>([](const std::string&) {});
    TDemoSettings settings;
    settings.DatabasePath = db;
    FServices = MakeDemoServices(settings, *FLog);
    PrepareDemoDatabase(db, std::string(kPassword), FServices);
    {
      // One account per browser, so that their sign-ins never wait on each
      // other's record.
      auto manager = CreateDefaultSecurityManager(OpenDatabase(db), FServices);
      for (int b = 0; b < kBrowsers + 2; ++b)
        ASSERT_TRUE(manager->UserBindary().AddUser(Account(b), "Browser " + std::to_string(b), kPassword));
    }
    FContext = std::make_unique<TDemoContext>(db, FServices, *FLog);
    TIWServerOptions options;
    options.Port = 0;
    options.Threads = 4 + 2 * kBrowsers;
    FServer = std::make_unique<TIWServerController>(options, [this](TIWApplication& app) { FContext->StartSession(app); });
    FServer->Start();
  }
  void TearDown() override {
    if (FServer) FServer->Stop();
  }

  static std::string Account(int b) { return "browser" + std::to_string(b); }
  TWebSession Browser(int b) const {
    TWebSession web(FServer->Port());
    web.From = LoopbackAddress(b);
    return web;
  }
  // What a page says: done (`done` is on it), the database is away, or
  // anything else, which `unexpected` then holds.
  static TOutcome Read(const test_support::THttpReply& reply, const char* done, std::string* unexpected) {
    if (reply.Status == 200 && reply.Body.find(done) != std::string::npos) return TOutcome::Done;
    if (reply.Status == 200 && reply.Body.find(kDownMessage) != std::string::npos) return TOutcome::DatabaseDown;
    if (unexpected != nullptr)
      *unexpected = "status " + std::to_string(reply.Status) + ": " + reply.Body.substr(0, 2000);
    return TOutcome::Other;
  }
  // Signs `web` in to browser b's account through a new session.
  TOutcome SignIn(TWebSession& web, int b, std::string* unexpected = nullptr) const {
    web.Cookie.clear();
    const auto page = web.Get("/");
    if (page.Status != 200) return Read(page, "btLogin", unexpected);
    return Read(web.Post("btLogin", {}, "&edLoginUser=" + Account(b) + "&edLoginPassword=" + kPassword), "btLogout",
                unexpected);
  }
  // A click on the signed-in page, whose answer reads the store (the page
  // checks the account and applies its form policy at every render). After
  // a page that is not the form, the browser goes back to the form first,
  // as the error page's link does.
  TOutcome Click(TWebSession& web, std::string* unexpected = nullptr) const {
    if (web.Page.find("btApproveLeave") == std::string::npos) {
      const TOutcome back = Read(web.Get("/"), "btApproveLeave", unexpected);
      if (back != TOutcome::Done) return back;
    }
    return Read(web.Post("btApproveLeave"), "Leave approved.", unexpected);
  }

  std::unique_ptr<TOwnPgServer> FPg;
  std::shared_ptr<TzelSecurityServices> FServices;
  std::unique_ptr<TDemoLog> FLog;
  std::unique_ptr<TDemoContext> FContext;
  std::unique_ptr<TIWServerController> FServer;
};

TEST_F(DemoOnARestartingServer, SignInsAndClicksUnderwayWhenTheServerRestartsLeaveTheInstanceServing) {
  for (const TStopMode mode : {TStopMode::Fast, TStopMode::Immediate}) {
    SCOPED_TRACE(mode == TStopMode::Fast ? "fast restart" : "immediate restart");
    std::latch busy(kBrowsers);
    std::atomic<bool> stop{false};
    std::atomic<int> done{0}, down{0}, other{0};
    std::mutex lock;
    std::string firstUnexpected;
    const auto deadline = TClock::now() + 90s;
    std::vector<std::thread> browsers;
    for (int b = 0; b < kBrowsers; ++b)
      browsers.emplace_back([&, b] {
        TWebSession web = Browser(b);
        bool counted = false, signedIn = false;
        for (int step = 0; step < 5000 && (!stop || !counted) && TClock::now() < deadline; ++step) {
          std::string unexpected;
          // A sign-in now and then, clicks in between.
          const TOutcome o = !signedIn || step % 4 == 0 ? SignIn(web, b, &unexpected) : Click(web, &unexpected);
          if (!signedIn && o == TOutcome::Done) signedIn = true;
          if (o == TOutcome::Done && !counted) {
            counted = true;
            busy.count_down();
          }
          (o == TOutcome::Done ? done : o == TOutcome::DatabaseDown ? down : other)++;
          if (o == TOutcome::Other) {
            std::lock_guard guard(lock);
            if (firstUnexpected.empty()) firstUnexpected = unexpected;
          }
        }
        if (!counted) busy.count_down();
      });
    busy.wait();  // every browser is signed in and under way
    FPg->Restart(mode);
    stop = true;
    for (auto& t : browsers) t.join();
    EXPECT_EQ(other, 0) << firstUnexpected;
    EXPECT_GT(done, kBrowsers);

    // The instance is there: its first new sign-in and click succeed.
    TWebSession fresh = Browser(kBrowsers);
    std::string unexpected;
    EXPECT_EQ(SignIn(fresh, kBrowsers, &unexpected), TOutcome::Done) << unexpected;
    EXPECT_EQ(Click(fresh, &unexpected), TOutcome::Done) << unexpected;
  }
}

// No request comes while the server restarts, so every connection of the
// instance still looks open when the next ones come.
TEST_F(DemoOnARestartingServer, AfterARestartNobodyNoticedTheFirstRequestsSucceed) {
  TWebSession working = Browser(0);
  ASSERT_EQ(SignIn(working, 0), TOutcome::Done);
  for (const TStopMode mode : {TStopMode::Fast, TStopMode::Immediate}) {
    SCOPED_TRACE(mode == TStopMode::Fast ? "fast restart" : "immediate restart");
    FPg->Restart(mode);
    std::string unexpected;
    EXPECT_EQ(Click(working, &unexpected), TOutcome::Done) << unexpected;
    TWebSession arriving = Browser(1);
    EXPECT_EQ(SignIn(arriving, 1, &unexpected), TOutcome::Done) << unexpected;
    FPg->Restart(mode);
    EXPECT_EQ(SignIn(arriving, 1, &unexpected), TOutcome::Done) << "a sign-in first: " << unexpected;
  }
}

TEST_F(DemoOnARestartingServer, WhileTheServerIsDownPagesSaySoAndTheFirstRequestsAfterItsReturnSucceed) {
  TWebSession working = Browser(0), arriving = Browser(1);
  ASSERT_EQ(SignIn(working, 0), TOutcome::Done);

  FPg->Stop(TStopMode::Immediate);
  std::string unexpected;
  EXPECT_EQ(SignIn(arriving, 1, &unexpected), TOutcome::DatabaseDown) << unexpected;
  EXPECT_EQ(Click(working, &unexpected), TOutcome::DatabaseDown) << unexpected;
  EXPECT_EQ(arriving.Page.find(kPassword), std::string::npos) << "no password comes back in the page";

  FPg->Start();
  EXPECT_EQ(SignIn(arriving, 1, &unexpected), TOutcome::Done) << unexpected;
  EXPECT_EQ(Click(working, &unexpected), TOutcome::Done) << unexpected;
}

}  // namespace
}  // namespace quelm::demo_testing
