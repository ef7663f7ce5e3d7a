// The throttle's counts in a shared database, on either store: two instances
// (each with its own services and store) count one account's failures
// together, a restart forgets none, and the delay runs on the database's
// clock (moved on by ageing the stored times, not by waiting).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <quelm/core/Bindings.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/core/SharedThrottle.h>
#include <quelm/platform/db/DBConnection.h>
#include "tests/support/TestDatabase.h"

namespace quelm {
namespace {

class SharedThrottle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_support::OnPostgreSQL() && !test_support::PgAvailable()) GTEST_SKIP() << "no PostgreSQL server configured";
    FDb = std::make_unique<test_support::TTestDatabase>("throttle_");
    // Longer than any run of the test takes: only ageing the stored times
    // lets the delay pass.
    FSettings.FirstDelay = std::chrono::minutes(10);
    FSettings.MaxDelay = std::chrono::minutes(10);
    FSettings.MaxConcurrentHashes = 1;
  }
  // One instance: services with a store of their own over the database.
  std::unique_ptr<TzelSecurityManager> Instance() {
    auto store = std::make_shared<TzelSharedThrottleStore>(FDb->Open(), FSettings);
    auto services = std::make_shared<TzelSecurityServices>(FSettings, TzelClock{}, store);
    return CreateDefaultSecurityManager(FDb->Open(), services);
  }
  // Moves every stored failure `by` into the past on the database's clock,
  // as that much time passing would.
  void Age(std::chrono::seconds by) {
    auto c = FDb->Open();
    c->Query("UPDATE \"ThrottleCounts\" SET \"LastFailure\" = \"LastFailure\" - " + c->SQL().Parameter(1),
             {TVariant(std::int64_t{std::chrono::duration_cast<std::chrono::microseconds>(by).count()})});
  }
  std::unique_ptr<test_support::TTestDatabase> FDb;
  TzelSecuritySettings FSettings;
};

TEST_F(SharedThrottle, TheSixthWrongPasswordIsRefusedWhicheverInstanceGetsIt) {
  auto first = Instance();
  auto second = Instance();
  ASSERT_TRUE(first->UserBindary().AddUser("ann", "Ann", "ann-Secret-1"));
  // Five free failures, alternating between the instances, each from its own
  // address so only the account's count can refuse the sixth.
  for (int i = 0; i < 5; ++i) {
    TzelSecurityManager& m = i % 2 == 0 ? *first : *second;
    EXPECT_EQ(m.Login("ann", "guess" + std::to_string(i), "10.1.0." + std::to_string(i)).Status,
              TzelLoginStatus::Failed);
  }
  for (TzelSecurityManager* m : {first.get(), second.get()})
    EXPECT_EQ(m->Login("ann", "ann-Secret-1", "10.2.0.1").Status, TzelLoginStatus::Throttled);
  // A restart clears nothing.
  first.reset();
  auto restarted = Instance();
  EXPECT_EQ(restarted->Login("ann", "ann-Secret-1", "10.2.0.2").Status, TzelLoginStatus::Throttled);
  // The delay passes on the database's clock; a success then clears the count.
  Age(FSettings.MaxDelay + std::chrono::seconds(1));
  EXPECT_EQ(restarted->Login("ann", "ann-Secret-1", "10.2.0.3").Status, TzelLoginStatus::Success);
  EXPECT_EQ(second->Login("ann", "guess-again", "10.2.0.4").Status, TzelLoginStatus::Failed);
  EXPECT_EQ(second->Login("ann", "ann-Secret-1", "10.2.0.5").Status, TzelLoginStatus::Success);
}

// The instances share the server key: a browser that signed in on one is
// trusted by the other, and both count its attempts apart from the guesses.
TEST_F(SharedThrottle, TheOwnersBrowserSignsInOnEitherInstanceWhileGuessesLockTheRest) {
  FSettings.ServerKey.KeyText = TzelSecretBox::NewKeyText();
  auto first = Instance();
  auto second = Instance();
  ASSERT_TRUE(first->UserBindary().AddUser("ann", "Ann", "ann-Secret-1"));
  const TzelLoginResult earlier = first->Login("ann", "ann-Secret-1", "10.3.0.1");
  ASSERT_TRUE(earlier.Succeeded());
  for (int i = 0; i < 5; ++i) {
    TzelSecurityManager& m = i % 2 == 0 ? *first : *second;
    EXPECT_EQ(m.Login("ann", "guess" + std::to_string(i), "10.4.0." + std::to_string(i)).Status,
              TzelLoginStatus::Failed);
  }
  EXPECT_EQ(first->Login("ann", "ann-Secret-1", "10.3.0.1").Status, TzelLoginStatus::Throttled) << "no token";
  const TzelLoginResult owner = second->Login("ann", "ann-Secret-1", "10.3.0.1", earlier.DeviceToken);
  EXPECT_EQ(owner.Status, TzelLoginStatus::Success);
  EXPECT_EQ(first->Login("ann", "ann-Secret-1", "10.3.0.1", owner.DeviceToken).Status, TzelLoginStatus::Success);
}

TEST_F(SharedThrottle, CountsOfKeysAreUpdatedAtomicallyAcrossStores) {
  // Two stores over two connections add to one count from several threads.
  auto a = std::make_shared<TzelSharedThrottleStore>(FDb->Open(), FSettings);
  auto b = std::make_shared<TzelSharedThrottleStore>(FDb->Open(), FSettings);
  const auto now = std::chrono::steady_clock::now();
  auto add = [&](TzelThrottleStore& s) {
    for (int i = 0; i < 25; ++i)
      s.Update({"account:x", "address:y"}, now, [](std::vector<TzelThrottleCount>& c) {
        ++c[0].Failures;
        ++c[1].Pending;
      });
  };
  std::thread t1([&] { add(*a); }), t2([&] { add(*b); }), t3([&] { add(*a); });
  t1.join();
  t2.join();
  t3.join();
  int failures = 0, pending = 0;
  b->Update({"address:y", "account:x"}, now, [&](std::vector<TzelThrottleCount>& c) {
    pending = c[0].Pending;
    failures = c[1].Failures;
  });
  EXPECT_EQ(failures, 75);
  EXPECT_EQ(pending, 75);
}

}  // namespace
}  // namespace quelm
