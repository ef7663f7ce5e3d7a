// The throttle's keys and counts, and the hashing queue's shares. Apart from
// the queue tests, no hash is computed here.
#include <atomic>
#include <thread>
#include <vector>

#include "platform/rtl/ClientAddress.h"
#include "tests/core/CoreTestSupport.h"

namespace quelm {
namespace {

using namespace std::chrono_literals;

TEST(ClientAddressKey, IPv4CountsByAddressAndIPv6ByItsSlash64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(ClientAddressKey(address), key) << address;
  const std::string huge(10000, 'x');
  EXPECT_LE(ClientAddressKey(huge).size(), 64u);
  EXPECT_NE(ClientAddressKey(huge), ClientAddressKey(huge + "y"));
}

class ThrottleTest : public ::testing::Test {
 protected:
  ThrottleTest() {
    TzelSecuritySettings s;
    s.FreeFailures = 3;
    s.FirstDelay = 10s;
    s.MaxDelay = 80s;
    s.ForgetAfter = 3600s;
    FServices = std::make_unique<TzelSecurityServices>(s, [this] { return FNow; });
  }
  // One attempt that fails, as a sign-in records it.
  void Fail(const std::string& account, const std::string& address) {
    ASSERT_EQ(T().BeginAttempt(account, address), std::nullopt) << account << " from " << address;
    T().RecordFailure(account, address);
    T().EndAttempt(account, address);
  }
  void Succeed(const std::string& account, const std::string& address) {
    ASSERT_EQ(T().BeginAttempt(account, address), std::nullopt) << account << " from " << address;
    T().RecordSuccess(account, address);
    T().EndAttempt(account, address);
  }
  TzelSecurityServices& T() { return *FServices; }
  std::chrono::steady_clock::time_point FNow{std::chrono::hours(1)};
  std::unique_ptr<TzelSecurityServices> FServices;
};

TEST_F(ThrottleTest, AnIPv6Slash64IsOneAddress) {
  for (int i = 0; i < 3; ++i) Fail("user" + std::to_string(i), "2001:db8:0:7::" + std::to_string(i + 1));
  EXPECT_EQ(T().RefusedFor("fresh", "2001:db8:0:7:ffff:1:2:3"), 10s) << "same /64";
  EXPECT_EQ(T().RefusedFor("fresh", "2001:db8:0:8::1"), std::nullopt) << "next /64";
  for (int i = 0; i < 3; ++i) Fail("other" + std::to_string(i), "::ffff:198.51.100.4");
  EXPECT_EQ(T().RefusedFor("fresh", "198.51.100.4"), 10s) << "a mapped IPv4 address is that address";
}

// With an account of their own, an attacker cannot buy more guesses at other
// accounts by signing in between them.
TEST_F(ThrottleTest, ASuccessClearsTheAccountOnlyAndTheAddressDecaysOnePerBackOff) {
  const std::string attacker = "203.0.113.5";
  Fail("victim1", attacker);
  Fail("victim2", attacker);
  Succeed("own", attacker);
  Fail("victim3", attacker);
  EXPECT_EQ(T().RefusedFor("victim4", attacker), 10s) << "three failures, whatever came between";
  EXPECT_EQ(T().RefusedFor("own", attacker), 10s) << "the address is refused for every account";

  // After the back-off one failure is forgiven: one more guess, and the same
  // back-off again after it.
  FNow += 10s;
  Fail("victim4", attacker);
  EXPECT_EQ(T().RefusedFor("victim5", attacker), 10s);
  // Long quiet periods forgive one failure per back-off period, not at once.
  FNow += 10s;
  EXPECT_EQ(T().RefusedFor("victim5", attacker), std::nullopt);
  FNow += 10s;  // two forgiven: one failure left to spend before refusal
  Fail("victim5", attacker);
  Fail("victim6", attacker);
  EXPECT_EQ(T().RefusedFor("victim7", attacker), 10s);

  // The account's own count still doubles its delay and is cleared by its
  // success.
  for (int i = 0; i < 4; ++i) {
    FNow += 80s;
    Fail("ann", "192.0.2." + std::to_string(i));
  }
  EXPECT_EQ(T().RefusedFor("ann", "192.0.2.100"), 20s);
  FNow += 20s;
  Succeed("ann", "192.0.2.100");
  EXPECT_EQ(T().RefusedFor("ann", "192.0.2.101"), std::nullopt);
}

TEST_F(ThrottleTest, CountsLiveInTheStoreTheServicesAreGiven) {
  TzelSecuritySettings s;
  auto store = std::make_shared<TzelMemoryThrottleStore>(s);
  TzelSecurityServices a(s, [this] { return FNow; }, store), b(s, [this] { return FNow; }, store);
  for (int i = 0; i < 5; ++i) a.RecordFailure("ann", "");
  EXPECT_EQ(b.RefusedFor("ann", ""), 30s) << "a second process over the same store";
  b.RecordSuccess("ann", "");
  EXPECT_EQ(store->Count(), 0u) << "a cleared count is not kept";
}

// The hashing queue. Each check is made slow (20 passes) so that the first one
// is still running while the others arrive.
class HashQueueTest : public ::testing::Test {
 protected:
  HashQueueTest() {
    TzelSecuritySettings s;
    s.PasswordOpsLimit = 20;
    s.MaxConcurrentHashes = 1;
    s.MaxQueuedHashes = 2;
    s.MaxQueuedHashesPerAddress = 1;
    FServices = std::make_unique<TzelSecurityServices>(s);
    FServices->VerifyPassword("", "");  // makes the dummy hash before the clock starts
  }
  // Starts a check from `address`; its answer lands in `out`.
  std::thread Check(const std::string& address, std::atomic<int>& out) {
    return std::thread([this, address, &out] {
      out = static_cast<int>(FServices->CheckPassword("", "x", address));
    });
  }
  static void WaitWhile(const std::atomic<int>& v, int value) {
    for (int i = 0; i < 2000 && v == value; ++i) std::this_thread::sleep_for(1ms);
  }
  std::unique_ptr<TzelSecurityServices> FServices;
};

constexpr int kPending = -1;
constexpr int kBusy = static_cast<int>(TzelPasswordCheck::Busy);
constexpr int kNoMatch = static_cast<int>(TzelPasswordCheck::DoesNotMatch);

TEST_F(HashQueueTest, AFullShareIsAnsweredAtOnceAndANewcomerDisplacesTheBusiestAddress) {
  std::atomic<int> first{kPending}, again{kPending}, flood{kPending}, newcomer{kPending};
  std::thread t1 = Check("198.51.100.1", first);
  std::this_thread::sleep_for(50ms);  // now running on the only worker
  std::thread t2 = Check("198.51.100.1", again);
  WaitWhile(again, kPending);
  EXPECT_EQ(again, kBusy) << "the address's one place is taken";
  EXPECT_EQ(first, kPending) << "answered before the running check ended";

  std::thread t3 = Check("198.51.100.2", flood);  // the second and last place
  std::this_thread::sleep_for(50ms);
  std::thread t4 = Check("198.51.100.3", newcomer);
  WaitWhile(flood, kPending);
  EXPECT_EQ(flood, kBusy) << "an address served lately gives its place to one that was not";
  for (std::thread* t : {&t1, &t2, &t3, &t4}) t->join();
  EXPECT_EQ(first, kNoMatch);
  EXPECT_EQ(newcomer, kNoMatch);
  EXPECT_FALSE(FServices->VerifyPassword("", "x")) << "the program's own checks always wait their turn";
}

TEST_F(HashQueueTest, AnAddressNotServedLatelyGoesAheadOfOnesThatWere) {
  TzelSecuritySettings s;
  s.PasswordOpsLimit = 20;
  s.MaxConcurrentHashes = 1;
  s.MaxQueuedHashes = 3;
  s.MaxQueuedHashesPerAddress = 1;
  TzelSecurityServices services(s);
  std::atomic<int> finished{0};
  auto check = [&](const std::string& address, std::atomic<int>& rank) {
    return std::thread([&, address] {
      services.CheckPassword("", "x", address);
      rank = ++finished;
    });
  };
  std::atomic<int> warm{0}, running{0}, lately{0}, fresh{0};
  check("198.51.100.1", warm).join();  // served once: no newcomer any more
  std::thread a = check("198.51.100.2", running);
  std::this_thread::sleep_for(50ms);
  std::thread b = check("198.51.100.1", lately);
  std::this_thread::sleep_for(50ms);
  std::thread c = check("198.51.100.3", fresh);
  for (std::thread* t : {&a, &b, &c}) t->join();
  EXPECT_EQ(running, 2);
  EXPECT_EQ(fresh, 3) << "queued after the address served lately, but served before it";
  EXPECT_EQ(lately, 4);
}

}  // namespace
}  // namespace quelm
