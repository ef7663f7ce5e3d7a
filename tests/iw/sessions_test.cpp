#include <quelm/platform/iw/Sessions.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

// A table with a clock the test moves by hand. OnClock, when set, is told
// of every reading of the clock (the table reads it under its lock).
struct SessionsTest : ::testing::Test {
  std::chrono::steady_clock::time_point Now{};
  std::function<void()> OnClock;
  std::atomic<int> Destroyed{0};

  std::unique_ptr<TSessionTable> MakeTable(std::size_t maxAnonymous = 100) {
    TSessionOptions options;
    options.IdleTimeout = 30min;
    options.MaxAnonymousSessions = maxAnonymous;
    return std::make_unique<TSessionTable>(
        options, [this] { return std::make_unique<TTestData>(&Destroyed); },
        [this] {
          if (OnClock) OnClock();
          return Now;
        });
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

// Expiry follows the order of last use, whatever the order of creation, and
// survives renewals, new ids and removals in between.
TEST_F(SessionsTest, ExpiryTakesExactlyTheSessionsIdleTooLong) {
  auto table = MakeTable();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(CreateReleased(*table));
    Now += 1min;
  }
  // Renew 0 and 2 (in that order), give 4 a new id, remove 5.
  Now += 10min;
  EXPECT_TRUE(table->Acquire(ids[0]));
  Now += 1min;
  EXPECT_TRUE(table->Acquire(ids[2]));
  {
    auto lease = table->Acquire(ids[4]);
    table->RotateId(lease);
    ids[4] = lease.Id();
  }
  table->Remove(ids[5]);
  EXPECT_EQ(table->Expire(), 0u);

  Now += 20min;  // 1 and 3 are now idle for more than 30 minutes; 0, 2, 4 for 21, 20, 20
  EXPECT_EQ(table->Expire(), 2u);
  EXPECT_EQ(table->Expire(), 0u);
  EXPECT_FALSE(table->Acquire(ids[1]));
  EXPECT_FALSE(table->Acquire(ids[3]));
  Now += 9min + 30s;  // 0 is idle for 30.5 minutes, the others for 29.5
  EXPECT_EQ(table->Expire(), 1u);
  EXPECT_TRUE(table->Acquire(ids[2]));
  EXPECT_TRUE(table->Acquire(ids[4]));
  EXPECT_EQ(table->Count(), 2u);
  EXPECT_EQ(Destroyed, 4);
}

TEST_F(SessionsTest, WhenFullExpiredSessionsGoFirst) {
  auto table = MakeTable(3);
  const std::string oldest = CreateReleased(*table);
  Now += 10min;
  const std::string other = table->Create("192.0.2.50").Id();  // another holder, with fewer sessions
  std::string younger = CreateReleased(*table);
  Now += 25min;  // the first is idle for 35 minutes, the others for 25
  ASSERT_TRUE(table->Create());
  EXPECT_EQ(table->Count(), 3u);
  EXPECT_FALSE(table->Acquire(oldest));
  EXPECT_TRUE(table->Acquire(younger));
  EXPECT_TRUE(table->Acquire(other));
}

// A session held by `user` (signed in) or, for "", by `address`; released.
std::string CreateHeld(TSessionTable& table, const std::string& user, const std::string& address,
                       std::chrono::steady_clock::time_point& now) {
  auto lease = table.Create(address);
  EXPECT_TRUE(lease);
  if (!lease) return {};
  table.SetHolder(lease, user, address);
  now += 1s;
  return lease.Id();
}

// Anonymous sessions make room among themselves: signed-in ones are never
// given up for them, whatever their age.
TEST_F(SessionsTest, AFullAnonymousShareNeverSignsAnybodyOut) {
  auto table = MakeTable(8);  // more than the flood's addresses
  std::vector<std::string> signedIn;
  for (int i = 0; i < 20; ++i) signedIn.push_back(CreateHeld(*table, "user" + std::to_string(i), "192.0.2.1", Now));
  const std::string visitor = CreateHeld(*table, "", "198.51.100.9", Now);
  auto busy = table->Create("192.0.2.2");  // the oldest of the flood, but in a request now
  Now += 1s;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(table->Create("192.0.2." + std::to_string(2 + i % 3))) << i;
  EXPECT_EQ(table->AnonymousCount(), 8u);
  EXPECT_EQ(table->Count(), 28u);
  for (const std::string& id : signedIn) EXPECT_TRUE(table->Acquire(id)) << "signed-in sessions stay";
  // The addresses holding the most gave way; the visitor, holding one, kept
  // its place, and so did the session in a request.
  EXPECT_TRUE(table->Acquire(visitor));
  const std::string busyId = busy.Id();
  busy = {};
  EXPECT_TRUE(table->Acquire(busyId));

  // Once every address holds one, the least recently used goes.
  auto spread = MakeTable(3);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(CreateHeld(*spread, "", "203.0.113." + std::to_string(i), Now));
  ASSERT_TRUE(spread->Acquire(ids[0]));  // now the most recently used
  EXPECT_TRUE(CreateHeld(*spread, "", "203.0.113.9", Now) != "");
  EXPECT_TRUE(spread->Acquire(ids[0]));
  EXPECT_FALSE(spread->Acquire(ids[1]));
  EXPECT_TRUE(spread->Acquire(ids[2]));

  // Nothing idle to give up: refused, and said to be busy.
  auto small = MakeTable(1);
  auto only = small->Create();
  auto refused = small->Create();
  EXPECT_FALSE(refused);
  EXPECT_TRUE(refused.Busy());
}

TEST_F(SessionsTest, EachAccountAndEachAnonymousAddressHasItsOwnLimit) {
  TSessionOptions options;
  options.MaxSessionsPerUser = 2;
  options.MaxAnonymousSessionsPerAddress = 2;
  TSessionTable table(options, [this] { return std::make_unique<TTestData>(&Destroyed); }, [this] { return Now; });
  const std::string first = CreateHeld(table, "ann", "192.0.2.1", Now);
  const std::string second = CreateHeld(table, "ann", "192.0.2.1", Now);
  const std::string third = CreateHeld(table, "ann", "192.0.2.7", Now);  // from anywhere
  EXPECT_FALSE(table.Acquire(first)) << "signing in beyond the limit ends the least recently used";
  EXPECT_TRUE(table.Acquire(second));
  EXPECT_TRUE(table.Acquire(third));

  // Anonymous sessions count by address; an IPv6 /64 is one address.
  const std::string a = CreateHeld(table, "", "2001:db8:0:1::1", Now);
  const std::string b = CreateHeld(table, "", "2001:db8:0:1::2", Now);
  const std::string c = CreateHeld(table, "", "2001:db8:0:1:ffff::3", Now);
  EXPECT_FALSE(table.Acquire(a));
  EXPECT_TRUE(table.Acquire(b));
  EXPECT_TRUE(table.Acquire(c));
  EXPECT_TRUE(table.Acquire(CreateHeld(table, "", "2001:db8:0:2::1", Now))) << "another /64";
  EXPECT_EQ(table.Count(), 5u);
}

TEST_F(SessionsTest, RequestsBeyondThoseAllowedToWaitAreTurnedAwayAtOnce) {
  TSessionOptions options;
  options.MaxWaitingRequestsPerSession = 0;
  options.MaxAnonymousSessions = 2;
  TSessionTable table(options, [this] { return std::make_unique<TTestData>(&Destroyed); }, [this] { return Now; });
  const std::string id = CreateReleased(table);
  {
    auto serving = table.Acquire(id);
    ASSERT_TRUE(serving);
    auto second = std::async(std::launch::async, [&] { return table.Acquire(id).Busy(); });
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "waited for the request being served";
    EXPECT_TRUE(second.get());
    // A session in a request is not idle: the idle one is given up instead.
    const std::string idle = CreateReleased(table);
    EXPECT_TRUE(table.Create());
    EXPECT_FALSE(table.Acquire(idle));
  }
  EXPECT_TRUE(table.Acquire(id));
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

// A request waiting for the session finds, once it has it, that its id no
// longer names it: given a new id by the request before it, or removed.
TEST_F(SessionsTest, AWaitingRequestFailsWhenItsIdWasRotatedOrRemoved) {
  for (const bool rotate : {true, false}) {
    SCOPED_TRACE(rotate ? "rotated" : "removed");
    auto table = MakeTable();
    std::string old = CreateReleased(*table);
    auto signIn = table->Acquire(old);
    ASSERT_TRUE(signIn);
    // The waiter reads the clock while it holds the table's lock to look the
    // session up: the rotation or removal, which needs that lock, comes
    // after its lookup and before it has the session's lock.
    std::latch lookedUp(1);
    std::atomic<bool> told{false};
    OnClock = [&] {
      if (!told.exchange(true)) lookedUp.count_down();
    };
    auto waiting = std::async(std::launch::async, [&] { return static_cast<bool>(table->Acquire(old)); });
    lookedUp.wait();
    if (rotate)
      table->RotateId(signIn);
    else
      table->Remove(old);
    signIn = {};
    EXPECT_FALSE(waiting.get());
    OnClock = {};
    EXPECT_EQ(table->Count(), rotate ? 1u : 0u);
  }
}

// Requests end the sessions idle for too long as they look up or create
// their own, without a separate sweep.
TEST_F(SessionsTest, LookupsAndCreationsEndIdleSessions) {
  auto table = MakeTable();
  const std::string a = CreateReleased(*table);
  const std::string b = CreateReleased(*table);
  Now += 20min;
  const std::string c = CreateReleased(*table);
  Now += 15min;  // a and b idle for 35 minutes, c for 15
  EXPECT_TRUE(table->Acquire(c));
  EXPECT_EQ(table->Count(), 1u);
  EXPECT_EQ(Destroyed, 2);
  Now += 31min;
  ASSERT_TRUE(table->Create());
  EXPECT_EQ(table->Count(), 1u);
  EXPECT_EQ(Destroyed, 3);
}

}  // namespace
}  // namespace quelm
