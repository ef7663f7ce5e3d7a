#include <quelm/platform/iw/Sessions.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace quelm {
namespace {

using namespace std::chrono_literals;

// Session data that reports its own destruction and whether a request is in it.
struct TTestData : TSessionData {
  explicit TTestData(std::atomic<int>* destroyed) : Destroyed(destroyed) {}
  ~TTestData() override {
    if (Destroyed) ++*Destroyed;
  }
  std::atomic<int>* Destroyed;
  bool InRequest = false;
  int Requests = 0;
};

// A table with a clock the test moves by hand.
struct SessionsTest : ::testing::Test {
  std::chrono::steady_clock::time_point Now{};
  std::atomic<int> Destroyed{0};

  std::unique_ptr<TSessionTable> MakeTable(std::size_t maxSessions = 100) {
    TSessionOptions options;
    options.IdleTimeout = 30min;
    options.MaxSessions = maxSessions;
    return std::make_unique<TSessionTable>(
        options, [this] { return std::make_unique<TTestData>(&Destroyed); }, [this] { return Now; });
  }

  static TTestData& Data(const TSessionTable::TLease& lease) {
    return static_cast<TTestData&>(lease.Data());
  }

  std::string CreateReleased(TSessionTable& table) {
    auto lease = table.Create();
    EXPECT_TRUE(lease);
    return lease ? lease.Id() : std::string();
  }
};

TEST_F(SessionsTest, IdsAre128RandomBitsInHexAndUnique) {
  auto table = MakeTable(1000);
  std::set<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    std::string id = CreateReleased(*table);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 500u);
}

TEST_F(SessionsTest, AcquireFindsTheSessionAndItsData) {
  auto table = MakeTable();
  std::string id;
  {
    auto lease = table->Create();
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease.IsNew());
    Data(lease).Requests = 7;
    id = lease.Id();
  }
  auto lease = table->Acquire(id);
  ASSERT_TRUE(lease);
  EXPECT_FALSE(lease.IsNew());
  EXPECT_EQ(lease.Id(), id);
  EXPECT_EQ(Data(lease).Requests, 7);
  EXPECT_FALSE(table->Acquire(""));
  EXPECT_FALSE(table->Acquire(std::string(32, '0')));
}

TEST_F(SessionsTest, IdleSessionsExpireAndUseRenewsThem) {
  auto table = MakeTable();
  std::string kept = CreateReleased(*table);
  std::string idle = CreateReleased(*table);

  Now += 20min;
  EXPECT_TRUE(table->Acquire(kept));  // used: its idle time starts again
  Now += 20min;                       // `idle` is now 40 minutes idle
  EXPECT_FALSE(table->Acquire(idle));
  EXPECT_TRUE(table->Acquire(kept));
  EXPECT_EQ(table->Count(), 1u);
  EXPECT_EQ(Destroyed, 1);

  Now += 31min;
  EXPECT_EQ(table->Expire(), 1u);
  EXPECT_EQ(table->Count(), 0u);
  EXPECT_FALSE(table->Acquire(kept));
  EXPECT_EQ(Destroyed, 2);
}

TEST_F(SessionsTest, CreateRefusesWhenFullUnlessSessionsHaveExpired) {
  auto table = MakeTable(2);
  CreateReleased(*table);
  Now += 10min;
  std::string younger = CreateReleased(*table);
  EXPECT_FALSE(table->Create());
  EXPECT_EQ(table->Count(), 2u);

  Now += 25min;  // the first is idle for 35 minutes, the second for 25
  auto lease = table->Create();
  ASSERT_TRUE(lease);
  EXPECT_EQ(table->Count(), 2u);
  EXPECT_TRUE(table->Acquire(younger));
}

TEST_F(SessionsTest, WhenFullTheLeastRecentlyUsedIdleEvictableSessionMakesRoom) {
  auto table = MakeTable(4);
  auto createMarked = [&](bool evictable) {
    auto lease = table->Create();
    EXPECT_TRUE(lease);
    table->SetEvictable(lease, evictable);
    Now += 1min;
    return lease;
  };
  const std::string signedIn = createMarked(false).Id();
  auto busy = createMarked(true);  // the least recently used, but in a request now
  const std::string older = createMarked(true).Id();
  const std::string newer = createMarked(true).Id();
  EXPECT_TRUE(table->Create());  // makes room by dropping `older`
  EXPECT_FALSE(table->Acquire(older));
  EXPECT_EQ(Destroyed, 1);
  const std::string busyId = busy.Id();
  busy = {};
  for (const std::string& id : {signedIn, busyId, newer}) EXPECT_TRUE(table->Acquire(id)) << id;

  // With only sessions that are not evictable, a full table refuses.
  auto small = MakeTable(1);
  EXPECT_TRUE(small->Create());
  EXPECT_FALSE(small->Create());
}

TEST_F(SessionsTest, RotateIdReplacesTheId) {
  auto table = MakeTable();
  std::string old = CreateReleased(*table);
  std::string renewed;
  {
    auto lease = table->Acquire(old);
    ASSERT_TRUE(lease);
    Data(lease).Requests = 3;
    table->RotateId(lease);
    renewed = lease.Id();
  }
  EXPECT_NE(renewed, old);
  EXPECT_EQ(renewed.size(), 32u);
  EXPECT_FALSE(table->Acquire(old));
  auto lease = table->Acquire(renewed);
  ASSERT_TRUE(lease);
  EXPECT_EQ(Data(lease).Requests, 3);
  EXPECT_EQ(table->Count(), 1u);
}

TEST_F(SessionsTest, RequestsOfOneSessionRunOneAfterAnother) {
  auto table = MakeTable();
  std::string id = CreateReleased(*table);
  std::vector<std::string> order;  // written only by whoever holds the lease
  std::latch started(1);

  auto first = table->Acquire(id);
  ASSERT_TRUE(first);
  Data(first).InRequest = true;
  std::thread second([&] {
    started.count_down();
    auto lease = table->Acquire(id);
    ASSERT_TRUE(lease);
    EXPECT_FALSE(Data(lease).InRequest);  // the first request has finished
    order.push_back("second");
  });
  started.wait();
  order.push_back("first");
  Data(first).InRequest = false;
  first = {};  // ends the first request
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST_F(SessionsTest, DifferentSessionsRunInParallel) {
  auto table = MakeTable();
  std::string a = CreateReleased(*table);
  std::string b = CreateReleased(*table);
  auto holdA = table->Acquire(a);
  ASSERT_TRUE(holdA);
  auto other = std::async(std::launch::async, [&] { return static_cast<bool>(table->Acquire(b)); });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "session b waits for session a";
  EXPECT_TRUE(other.get());
}

TEST_F(SessionsTest, ALeasedSessionOutlivesItsRemoval) {
  auto table = MakeTable();
  auto lease = table->Create();
  ASSERT_TRUE(lease);
  std::string id = lease.Id();
  table->Remove(id);
  EXPECT_EQ(table->Count(), 0u);
  EXPECT_EQ(Destroyed, 0);
  Data(lease).Requests = 1;  // still usable
  EXPECT_FALSE(table->Acquire(id));
  lease = {};
  EXPECT_EQ(Destroyed, 1);

  // Expiry while leased, and the table itself going away, behave alike.
  auto leased = table->Create();
  Now += 1h;
  EXPECT_EQ(table->Expire(), 1u);
  auto last = table->Create();
  table.reset();
  EXPECT_EQ(Destroyed, 1);
  Data(leased).Requests = 2;
  Data(last).Requests = 2;
  leased = {};
  last = {};
  EXPECT_EQ(Destroyed, 3);
}

TEST_F(SessionsTest, AWaitingRequestWithTheOldIdFailsAfterRotation) {
  auto table = MakeTable();
  std::string old = CreateReleased(*table);
  std::latch started(1);
  auto signIn = table->Acquire(old);
  ASSERT_TRUE(signIn);
  auto waiting = std::async(std::launch::async, [&] {
    started.count_down();
    return static_cast<bool>(table->Acquire(old));
  });
  started.wait();
  table->RotateId(signIn);
  signIn = {};
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace quelm
