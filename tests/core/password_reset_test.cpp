// Reset links: a token opens once, for its lifetime, and is stored only as
// its digest, in memory or in the database (on the store of the program
// run: SQLite, and PostgreSQL in its run), where one instance's link opens on
// another and a failed statement leaves the token as it was; requests are
// throttled per account and per address under keys of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include <quelm/core/PasswordReset.h>
#include <quelm/core/SharedThrottle.h>
#include <quelm/platform/db/DBConnection.h>
#include "platform/db/internal/StatementFaults.h"
#include "tests/support/TestDatabase.h"

namespace quelm {
namespace {

using namespace std::chrono_literals;

// The memory store, noting what it was given and how often it was asked.
class TRecordingTokenStore : public TzelMemoryResetTokenStore {
 public:
  void Add(const TzelResetRecord& r) override {
    Added.push_back(r);
    TzelMemoryResetTokenStore::Add(r);
  }
  std::optional<std::string> Find(const std::string& d, std::chrono::system_clock::time_point now) override {
    ++Lookups;
    return TzelMemoryResetTokenStore::Find(d, now);
  }
  std::optional<std::string> Take(const std::string& d, std::chrono::system_clock::time_point now) override {
    ++Lookups;
    return TzelMemoryResetTokenStore::Take(d, now);
  }
  std::vector<TzelResetRecord> Added;
  std::atomic<int> Lookups{0};
};

// The memory throttle store, noting the keys it counts under.
class TRecordingThrottleStore : public TzelMemoryThrottleStore {
 public:
  TRecordingThrottleStore() : TzelMemoryThrottleStore(TzelSecuritySettings{}) {}
  void Update(const std::vector<std::string>& keys, std::chrono::steady_clock::time_point now,
              const std::function<void(std::vector<TzelThrottleCount>&)>& change) override {
    Keys.insert(Keys.end(), keys.begin(), keys.end());
    TzelMemoryThrottleStore::Update(keys, now, change);
  }
  std::vector<std::string> Keys;
};

class PasswordResets : public ::testing::Test {
 protected:
  PasswordResets() {
    TzelPasswordResetSettings s;
    s.AccountBurst = 3;
    s.AccountPeriod = 600s;
    s.AddressBurst = 5;
    s.AddressPeriod = 60s;
    FResets = std::make_unique<TzelPasswordResets>(
        FTokens, s, FThrottle, [this] { return FWall; }, [this] { return FNow; });
  }
  TzelPasswordResets& R() { return *FResets; }

  std::shared_ptr<TRecordingTokenStore> FTokens = std::make_shared<TRecordingTokenStore>();
  std::shared_ptr<TRecordingThrottleStore> FThrottle = std::make_shared<TRecordingThrottleStore>();
  std::chrono::system_clock::time_point FWall = std::chrono::system_clock::time_point(1700000000s);
  std::chrono::steady_clock::time_point FNow{};
  std::unique_ptr<TzelPasswordResets> FResets;
};

TEST_F(PasswordResets, ATokenOpensOnceWithinItsThirtyMinutes) {
  const std::string token = R().Issue("alice");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(R().Issue("alice"), token);

  FWall += 30min - 1s;
  EXPECT_EQ(R().Check(token), "alice");
  EXPECT_EQ(R().Check(token), "alice") << "looking does not use it up";
  EXPECT_EQ(R().Redeem(token), "alice");
  EXPECT_EQ(R().Redeem(token), std::nullopt);
  EXPECT_EQ(R().Check(token), std::nullopt);

  const std::string late = R().Issue("alice");
  FWall += 30min;
  EXPECT_EQ(R().Check(late), std::nullopt);
  EXPECT_EQ(R().Redeem(late), std::nullopt);
}

TEST_F(PasswordResets, SettingThePasswordEndsTheAccountsOtherLinks) {
  const std::string a1 = R().Issue("alice"), a2 = R().Issue("alice"), b = R().Issue("bob");
  EXPECT_EQ(R().Redeem(a2), "alice");
  EXPECT_EQ(R().Check(a1), std::nullopt);
  EXPECT_EQ(R().Check(b), "bob");
  R().Revoke("bob");
  EXPECT_EQ(R().Check(b), std::nullopt);
}

TEST_F(PasswordResets, TheStoreHoldsOnlyDigestsAndIsNotAskedAboutNonTokens) {
  const std::string token = R().Issue("alice");
  ASSERT_EQ(FTokens->Added.size(), 1u);
  const TzelResetRecord& r = FTokens->Added[0];
  EXPECT_EQ(r.UserName, "alice");
  EXPECT_EQ(r.Expires, FWall + 30min);
  EXPECT_EQ(r.TokenDigest.size(), 64u);
  EXPECT_EQ(r.TokenDigest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.TokenDigest.find(token), std::string::npos);

  for (const std::string& bad : {std::string(), token.substr(1), token + "A", token.substr(1) + "+",
                                 token.substr(1) + "=", token.substr(1) + "\n", std::string(43, '%')}) {
    EXPECT_EQ(R().Check(bad), std::nullopt) << bad;
    EXPECT_EQ(R().Redeem(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(FTokens->Lookups, 0);
}

TEST_F(PasswordResets, OfRedeemsOfOneTokenAtOnceOneSucceeds) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string token = R().Issue("alice");
    std::latch start(kThreads);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (R().Redeem(token)) ++wins;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wins, 1) << "round " << round;
  }
}

TEST_F(PasswordResets, RequestsAreThrottledPerAccountAndPerAddress) {
  // The account: three at once from anywhere, then one per period; a
  // refused request does not push the next one back.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(R().AllowRequest("alice", "192.0.2." + std::to_string(i)));
  EXPECT_FALSE(R().AllowRequest("alice", "192.0.2.9"));
  FNow += 599s;
  EXPECT_FALSE(R().AllowRequest("alice", "192.0.2.9"));
  FNow += 1s;
  EXPECT_TRUE(R().AllowRequest("alice", "192.0.2.9"));
  EXPECT_FALSE(R().AllowRequest("alice", "192.0.2.9"));
  FNow += 1800s;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(R().AllowRequest("alice", "192.0.2.20"));
  EXPECT_FALSE(R().AllowRequest("alice", "192.0.2.20"));

  // The address: five whatever the names, known or not, one /64 for IPv6.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(R().AllowRequest(i % 2 ? "" : "user" + std::to_string(i), "2001:db8::" + std::to_string(i + 1)));
  EXPECT_FALSE(R().AllowRequest("", "2001:db8::ffff"));
  EXPECT_FALSE(R().AllowRequest("carol", "2001:db8::ffff")) << "the address refuses for every account";
  EXPECT_TRUE(R().AllowRequest("carol", "2001:db8:0:1::1"));
  FNow += 60s;
  EXPECT_TRUE(R().AllowRequest("", "2001:db8::ffff"));

  // Under keys of their own, which keep no account's name.
  ASSERT_FALSE(FThrottle->Keys.empty());
  for (const std::string& k : FThrottle->Keys) {
    EXPECT_TRUE(k.starts_with("reset-account:") || k.starts_with("reset-address:")) << k;
    for (const char* name : {"alice", "carol", "user0"}) EXPECT_EQ(k.find(name), std::string::npos) << k;
  }
}

TEST(PasswordResetStore, AFullMemoryStoreDropsTheSoonestToExpire) {
  TzelMemoryResetTokenStore store(2);
  const auto t = std::chrono::system_clock::time_point(1700000000s);
  store.Add({"a", "alice", t + 10min});
  store.Add({"b", "bob", t + 5min});
  store.Add({"c", "carol", t + 20min});
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_EQ(store.Find("b", t), std::nullopt);
  EXPECT_EQ(store.Find("a", t), "alice");
  store.RemoveExpired(t + 10min);
  EXPECT_EQ(store.Count(), 1u);
  EXPECT_EQ(store.Take("c", t), "carol");
  EXPECT_EQ(store.Count(), 0u);
}

// Two instances of the application on one database, each with its own
// connection and stores.
class SharedResets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_support::OnPostgreSQL() && !test_support::PgAvailable()) GTEST_SKIP() << "no PostgreSQL server configured";
    FDb = std::make_unique<test_support::TTestDatabase>("resets_");
    for (int i = 0; i < 2; ++i) {
      FConnections.push_back(FDb->Open());
      FResets.push_back(std::make_unique<TzelPasswordResets>(
          std::make_shared<TzelSharedResetTokenStore>(FConnections.back()), TzelPasswordResetSettings{},
          std::make_shared<TzelSharedThrottleStore>(FConnections.back()), [this] { return FWall; }));
    }
  }
  std::vector<std::vector<std::string>> Rows() {
    std::vector<std::vector<std::string>> rows;
    FConnections[0]->Query("SELECT \"TokenDigest\", \"UserName\", \"Expires\" FROM \"PasswordResets\"", {},
                           [&](const std::vector<TVariant>& row) {
                             rows.push_back({row[0].AsString(), row[1].AsString(), row[2].AsString()});
                           });
    return rows;
  }

  std::unique_ptr<test_support::TTestDatabase> FDb;
  std::vector<std::shared_ptr<TDBConnection>> FConnections;
  std::vector<std::unique_ptr<TzelPasswordResets>> FResets;
  std::chrono::system_clock::time_point FWall = std::chrono::system_clock::time_point(1700000000s);
};

TEST_F(SharedResets, ALinkMailedByOneInstanceOpensOnceOnAnyOther) {
  TzelPasswordResets& one = *FResets[0];
  TzelPasswordResets& other = *FResets[1];
  const std::string a1 = one.Issue("alice"), a2 = one.Issue("alice"), b = other.Issue("bob");
  EXPECT_EQ(other.Check(a1), "alice");
  EXPECT_EQ(other.Redeem(a2), "alice");
  EXPECT_EQ(one.Redeem(a2), std::nullopt);
  EXPECT_EQ(one.Check(a1), std::nullopt) << "the account's other link ended with it";
  EXPECT_EQ(one.Check(b), "bob");

  // Only digests are kept, with the expiry.
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].size(), 64u);
  EXPECT_EQ(rows[0][0].find(b), std::string::npos);
  EXPECT_EQ(rows[0][1], "bob");

  FWall += 30min;
  EXPECT_EQ(other.Check(b), std::nullopt);
  EXPECT_EQ(other.Redeem(b), std::nullopt);
  one.Issue("carol");
  EXPECT_EQ(Rows().size(), 1u) << "issuing sweeps out what expired";
}

TEST_F(SharedResets, OfTwoInstancesRedeemingOneTokenAtOnceOneSucceeds) {
  for (int round = 0; round < 10; ++round) {
    const std::string token = FResets[0]->Issue("alice");
    std::latch start(2);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (FResets[i]->Redeem(token)) ++wins;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wins, 1) << "round " << round;
  }
}

TEST_F(SharedResets, AFailedStatementOfARedeemLeavesTheLinksAsTheyWere) {
  auto& faults = db_detail::StatementFaults(*FConnections[0]);
  int failedStatements = 0;
  for (int n = 1; n < 20; ++n) {
    SCOPED_TRACE("statement " + std::to_string(n));
    const std::string token = FResets[1]->Issue("alice"), other = FResets[1]->Issue("alice");
    faults.Arm(n);
    std::optional<std::string> got;
    bool failed = false;
    try {
      got = FResets[0]->Redeem(token);
    } catch (const EDatabaseError& e) {
      failed = true;
      EXPECT_TRUE(std::string(e.what()).starts_with(db_detail::TStatementFaults::kMessage)) << e.what();
    }
    const bool fired = faults.Fired();
    faults.Disarm();
    EXPECT_EQ(failed, fired);
    if (!fired) {
      EXPECT_EQ(got, "alice");
      break;  // every statement of a redeem has failed once
    }
    ++failedStatements;
    EXPECT_EQ(FResets[1]->Check(token), "alice");
    EXPECT_EQ(FResets[1]->Check(other), "alice");
    FResets[1]->Revoke("alice");
  }
  // The transaction, the look-up and both removals.
  EXPECT_GE(failedStatements, 4);
}

TEST_F(SharedResets, TheThrottleCountsRequestsOfEveryInstanceTogether) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(FResets[i % 2]->AllowRequest("alice", "192.0.2.1"));
  EXPECT_FALSE(FResets[1]->AllowRequest("alice", "192.0.2.2"));
  EXPECT_FALSE(FResets[0]->AllowRequest("alice", "192.0.2.3"));
}

}  // namespace
}  // namespace quelm
