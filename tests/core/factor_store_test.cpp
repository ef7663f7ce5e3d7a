// The second factors in the database, on either store: the rules of every
// factor store, shared by two instances on the same database, and a code
// taken by one instance is refused to the other.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <thread>

#include <quelm/core/SqlFactorStore.h>
#include <quelm/platform/db/DBConnection.h>
#include "platform/db/internal/StatementFaults.h"

#include "tests/factors/FactorStoreRules.h"
#include "tests/support/TestDatabase.h"

namespace quelm {
namespace {

class SqlFactorStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_support::OnPostgreSQL() && !test_support::PgAvailable()) GTEST_SKIP() << "no PostgreSQL server configured";
    FDb = std::make_unique<test_support::TTestDatabase>("factors_");
  }
  std::unique_ptr<test_support::TTestDatabase> FDb;
};

TEST_F(SqlFactorStore, KeepsTheRulesOfEveryFactorStore) {
  TzelSqlFactorStore store(FDb->Open());
  test_support::CheckFactorStoreRules(store);
}

TEST_F(SqlFactorStore, InstancesShareTheFactorsAndEachStepIsTakenOnce) {
  TzelSqlFactorStore first(FDb->Open());
  TzelSqlFactorStore second(FDb->Open());  // finds the tables made
  first.SetTotp("anna", {"sealed", 10});
  first.SetRecoveryCodes("anna", {"h1"});
  first.AddPasskey("anna", {"id", "key", TzelCoseAlgorithm::EdDSA, 4});
  EXPECT_EQ(second.Totp("anna")->SealedSecret, "sealed");
  EXPECT_THROW(second.AddPasskey("bob", {"id", "other", TzelCoseAlgorithm::EdDSA, 0}), EUserError);

  constexpr int kTries = 6;
  std::latch start(2 * kTries);
  std::atomic<int> steps{0}, codes{0}, counters{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kTries; ++i)
    threads.emplace_back([&, i] {
      TzelSqlFactorStore& s = i % 2 == 0 ? first : second;
      start.arrive_and_wait();
      if (s.AcceptTotpStep("anna", 11)) ++steps;
      if (s.UseRecoveryCode("anna", "h1")) ++codes;
      if (s.AdvancePasskeyCounter("anna", "id", 5)) ++counters;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(codes, 1);
  EXPECT_EQ(counters, 1);
  EXPECT_EQ(first.Totp("anna")->LastStep, 11);

  second.RemoveAll("anna");
  EXPECT_FALSE(first.Totp("anna").has_value());
  EXPECT_TRUE(first.Passkeys("anna").empty());
}

// A write of several statements is whole or not at all: each of its
// statements failing in turn leaves the factors as they were, and the same
// write then goes through.
TEST_F(SqlFactorStore, EachStatementFailingLeavesTheFactorsAsTheyWere) {
  const std::shared_ptr<TDBConnection> connection = FDb->Open();
  TzelSqlFactorStore store(connection);
  db_detail::TStatementFaults& faults = db_detail::StatementFaults(*connection);
  const auto seed = [&] {
    store.RemoveAll("anna");
    store.SetTotp("anna", {"old", 3});
    store.SetRecoveryCodes("anna", {"h1", "h2"});
    store.AddPasskey("anna", {"id", "key", TzelCoseAlgorithm::EdDSA, 1});
  };
  // What a reader sees of anna's factors.
  const auto state = [&] {
    std::string s;
    if (auto t = store.Totp("anna")) s += t->SealedSecret + "/" + std::to_string(t->LastStep.value_or(-1));
    for (const TzelRecoveryCode& c : store.RecoveryCodes("anna")) s += " " + c.Hash + (c.Used ? "*" : "");
    for (const TzelPasskey& p : store.Passkeys("anna")) s += " key:" + p.CredentialId;
    return s;
  };
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"SetTotp", [&] { store.SetTotp("anna", {"new", std::nullopt}); }},
      {"SetRecoveryCodes", [&] { store.SetRecoveryCodes("anna", {"n1", "n2", "n3"}); }},
      {"RemoveAll", [&] { store.RemoveAll("anna"); }},
  };
  for (const auto& [name, write] : writes) {
    seed();
    const std::string before = state();
    faults.Arm(0);
    write();
    const int statements = faults.Disarm();
    const std::string after = state();
    ASSERT_NE(after, before) << name;
    for (int nth = 1; nth <= statements; ++nth) {
      seed();
      faults.Arm(nth);
      EXPECT_THROW(write(), EDatabaseError) << name << " statement " << nth;
      faults.Disarm();
      EXPECT_EQ(state(), before) << name << " statement " << nth;
      write();
      EXPECT_EQ(state(), after) << name << " statement " << nth;
    }
  }
}

}  // namespace
}  // namespace quelm
