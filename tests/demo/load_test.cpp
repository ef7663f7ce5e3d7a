// The demo under load on loopback: sign-in floods, slow clients, guesses
// between sign-ins, simultaneous sign-ins. Each test is bounded in count and
// in time. Password hashing is too slow under the sanitizers, so these run
// in the regular build only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <quelm/platform/iw/Sessions.h>
#include "tests/demo/DemoServer.h"
#include "tests/support/TestSupport.h"

namespace quelm::demo_testing {
namespace {

using namespace std::chrono_literals;
using test_support::TWebSession;
using TClock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "password hashing is too slow under the sanitizers";
  }
  static std::string Path() { return test_support::FreshDbPath("load_"); }
  // A browser that waits as long as a loaded 2-core machine may need for
  // an answer: a guarantee broken leaves it waiting longer still.
  static TWebSession Browser(const TDemoServer& server, const std::string& from) {
    TWebSession web(server.Port());
    web.From = from;
    web.Timeout = kPatience;
    return web;
  }
  static constexpr std::chrono::seconds kPatience{60};
};

TEST_F(LoadTest, AnAccountSigningInMoreOftenThanTheTableHoldsShutsOutNobody) {
  TIWServerOptions options;
  options.MaxAnonymousSessions = 200;  // the flood is ten times the share
  TDemoServer server(Path(), 2, options);
  // Attempts the hashing queue turns away count against kAttempts, so on a
  // slow machine many more are needed than the sessions they make: stop once
  // the table has overflowed by a margin rather than after a fixed count, and
  // wait a little after each refusal.
  constexpr int kThreads = 8, kAttempts = 20000, kEnough = 260;
  const auto deadline = TClock::now() + 60s;
  std::atomic<int> next{0}, signedIn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TWebSession web = Browser(server, LoopbackAddress(t % 4));
      while (signedIn < kEnough && next++ < kAttempts && TClock::now() < deadline) {
        if (SignIn(web, "user0", kAccountPassword) == TSignInOutcome::SignedIn) {
          ++signedIn;
        } else {
          // A refusal comes back at once; pause as a browser would, so that a
          // slow machine does not spend the attempts on refusals alone.
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(signedIn, 250) << "signed in more often than the table has room";
  EXPECT_LE(server.Controller().Sessions().Count(), options.MaxAnonymousSessions + options.MaxSessionsPerUser);

  TWebSession ann = Browser(server, LoopbackAddress(100));
  EXPECT_EQ(SignIn(ann, "user1", kAccountPassword), TSignInOutcome::SignedIn);
  TWebSession admin = Browser(server, LoopbackAddress(101));
  EXPECT_EQ(SignIn(admin, "admin", kServerAdminPassword), TSignInOutcome::SignedIn);
}

TEST_F(LoadTest, FiveHundredSlowHeadsFromOneAddressLeaveRoomForAnother) {
  TDemoServer server(Path(), 0);
  std::vector<std::unique_ptr<test_support::TLoopbackConnection>> slow;
  for (int i = 0; i < 500; ++i) {
    slow.push_back(std::make_unique<test_support::TLoopbackConnection>(server.Port(), "127.0.0.20"));
    slow.back()->Send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");  // the head never ends
  }
  const auto reply = test_support::Fetch(server.Port(), "GET", "/files/iw.js", {}, {}, "127.0.0.21", kPatience);
  EXPECT_EQ(reply.Status, 200);
  TWebSession visitor = Browser(server, "127.0.0.22");
  EXPECT_EQ(SignIn(visitor, "admin", kServerAdminPassword), TSignInOutcome::SignedIn);
}

TEST_F(LoadTest, DuringASignInFloodFrom400AddressesOtherRequestsAreAnsweredAndASignInSucceeds) {
  constexpr int kAddresses = 400, kThreads = 32;
  TDemoServer server(Path(), kAddresses + 1);
  TWebSession admin = Browser(server, LoopbackAddress(kAddresses + 10));
  ASSERT_EQ(SignIn(admin, "admin", kServerAdminPassword), TSignInOutcome::SignedIn);

  std::atomic<bool> stop{false};
  std::atomic<int> floodSignIns{0};
  // A few sign-ins of the flood have been answered: the queue is full.
  constexpr int kUnderWay = 4;
  std::atomic<int> answered{0};
  std::latch flooding(kUnderWay);
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t)
    flood.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const int n = (t + kThreads * i) % kAddresses;
        TWebSession web = Browser(server, LoopbackAddress(n));
        if (SignIn(web, "user" + std::to_string(n), kAccountPassword) == TSignInOutcome::SignedIn) ++floodSignIns;
        if (answered++ < kUnderWay) flooding.count_down();
      }
    });
  flooding.wait();
  const auto file =
      test_support::Fetch(server.Port(), "GET", "/files/iw.js", {}, {}, LoopbackAddress(kAddresses + 11).c_str(), kPatience);
  EXPECT_EQ(file.Status, 200);
  EXPECT_EQ(admin.Post("btApproveLeave").Status, 200) << "a page event of a signed-in session";
  TWebSession legitimate = Browser(server, LoopbackAddress(kAddresses + 12));
  EXPECT_EQ(SignIn(legitimate, "user" + std::to_string(kAddresses), kAccountPassword), TSignInOutcome::SignedIn);
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_GT(floodSignIns, 0);
}

// Signing in to one's own account between guesses at another's clears
// nothing that the guesses counted against the address.
TEST_F(LoadTest, AnAttackerSigningInToTheirOwnAccountBetweenGuessesGetsOnlyTheFreeFailures) {
  TDemoServer server(Path(), 1);
  TWebSession attacker = Browser(server, "127.0.0.40");
  int checked = 0;
  for (int i = 0; i < 12; ++i) {
    if (SignIn(attacker, "admin", "guess" + std::to_string(i)) == TSignInOutcome::Failed) ++checked;
    SignIn(attacker, "user0", kAccountPassword);
  }
  EXPECT_EQ(checked, server.Services().Settings().FreeFailures);
  TWebSession other = Browser(server, "127.0.0.41");
  EXPECT_EQ(SignIn(other, "user0", kAccountPassword), TSignInOutcome::SignedIn) << "other addresses are not held";
}

// An office behind one address (a NAT, a plain-HTTP proxy) signing in at
// the same moment: nothing failed, so nothing is refused, and the hashing
// queue has room for all of them.
TEST_F(LoadTest, TwentySimultaneousSignInsFromOneAddressAllSucceed) {
  constexpr int kBrowsers = 20;
  TDemoServer server(Path(), kBrowsers);
  std::latch ready(kBrowsers);
  std::atomic<int> signedIn{0};
  std::vector<std::thread> threads;
  for (int b = 0; b < kBrowsers; ++b)
    threads.emplace_back([&, b] {
      TWebSession web = Browser(server, "127.0.0.50");
      ASSERT_EQ(web.Get("/").Status, 200);
      ready.arrive_and_wait();
      const auto reply = web.Post("btLogin", {}, "&edLoginUser=user" + std::to_string(b) +
                                                     "&edLoginPassword=" + test_support::UrlEncode(kAccountPassword));
      ASSERT_EQ(reply.Status, 200);
      if (reply.Body.find("btLogout") != std::string::npos) ++signedIn;
      EXPECT_EQ(reply.Body.find("Too many failed sign-ins"), std::string::npos) << "nothing failed";
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(signedIn, kBrowsers);
}

// Anyone who knows an account's name can lock it for browsers that never
// signed in to it, but not for its owner's, whose device cookie has its
// attempts counted apart.
TEST_F(LoadTest, TheOwnerSignsInDuringAThousandGuessesAtTheAccountFrom400Addresses) {
  constexpr int kGuesses = 1000, kAddresses = 400, kThreads = 16;
  TDemoServer server(Path(), 1);
  TWebSession owner = Browser(server, "127.0.0.250");
  ASSERT_EQ(SignIn(owner, "user0", kAccountPassword), TSignInOutcome::SignedIn);
  ASSERT_EQ(owner.Cookies.count(kDeviceCookie), 1u) << "the browser keeps its device cookie";

  // Half the guessers at 127.0.0.x, half at 127.0.x.y.
  auto guesser = [](int n) {
    return n < kAddresses / 2 ? "127.0.0." + std::to_string(2 + n) : LoopbackAddress(n);
  };
  std::atomic<int> next{0}, answered{0}, failed{0};
  const auto deadline = TClock::now() + 120s;
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t)
    flood.emplace_back([&] {
      for (int i; (i = next++) < kGuesses && TClock::now() < deadline;) {
        TWebSession web = Browser(server, guesser(i % kAddresses));
        if (SignIn(web, "user0", "guess" + std::to_string(i)) == TSignInOutcome::Failed) ++failed;
        ++answered;
      }
    });
  while (answered < kGuesses / 4 && TClock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(SignIn(owner, "user0", kAccountPassword), TSignInOutcome::SignedIn) << "during the guesses";
  TWebSession stranger = Browser(server, "127.0.0.251");
  EXPECT_EQ(SignIn(stranger, "user0", kAccountPassword), TSignInOutcome::Throttled) << "a browser without the cookie";
  for (auto& t : flood) t.join();
  EXPECT_EQ(answered, kGuesses);
  EXPECT_EQ(failed, server.Services().Settings().FreeFailures) << "the guesses got no more checks than the free ones";
  EXPECT_EQ(SignIn(owner, "user0", kAccountPassword), TSignInOutcome::SignedIn) << "and after them";
}

TEST_F(LoadTest, FiveSimultaneousSignInsToOneAccountAllSucceed) {
  TDemoServer server(Path(), 1);
  constexpr int kBrowsers = 5;
  std::latch ready(kBrowsers);
  std::atomic<int> signedIn{0};
  std::vector<std::thread> threads;
  for (int b = 0; b < kBrowsers; ++b)
    threads.emplace_back([&, b] {
      TWebSession web = Browser(server, LoopbackAddress(b));
      ASSERT_EQ(web.Get("/").Status, 200);
      ready.arrive_and_wait();
      const auto reply = web.Post("btLogin", {}, "&edLoginUser=user0&edLoginPassword=" + test_support::UrlEncode(kAccountPassword));
      if (reply.Status == 200 && reply.Body.find("btLogout") != std::string::npos) ++signedIn;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(signedIn, kBrowsers);
}

}  // namespace
}  // namespace quelm::demo_testing
