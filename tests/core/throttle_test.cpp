// The throttle's keys and counts, and the hashing queue's shares. Apart from
// the queue tests, no hash is computed here.
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/rtl/internal/ClientAddress.h"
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

// Guesses from anywhere lock an account only for browsers that never signed
// in to it; its owner's browser is counted apart, and gets no more than the
// free failures itself.
TEST_F(ThrottleTest, ATrustedBrowsersAttemptsAreCountedApart) {
  constexpr auto kTrusted = TzelDevice::Trusted;
  for (int i = 0; i < 5; ++i) T().RecordFailure("ann", "198.51.100." + std::to_string(i));
  EXPECT_EQ(T().RefusedFor("ann", "192.0.2.1"), 40s);
  EXPECT_EQ(T().RefusedFor("ann", "192.0.2.1", kTrusted), std::nullopt) << "the owner's browser";
  // Guesses from the owner's own address (an office) do not hold it either.
  for (int i = 0; i < 3; ++i) Fail("other" + std::to_string(i), "192.0.2.1");
  EXPECT_EQ(T().RefusedFor("fresh", "192.0.2.1"), 10s);
  EXPECT_EQ(T().RefusedFor("ann", "192.0.2.1", kTrusted), std::nullopt);

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(T().BeginAttempt("ann", "192.0.2.1", kTrusted), std::nullopt);
    T().RecordFailure("ann", "192.0.2.1", kTrusted);
    T().EndAttempt("ann", "192.0.2.1", kTrusted);
  }
  EXPECT_EQ(T().RefusedFor("ann", "192.0.2.2", kTrusted), 10s) << "the trusted count is the account's too";
  FNow += 10s;
  ASSERT_EQ(T().BeginAttempt("ann", "192.0.2.2", kTrusted), std::nullopt);
  T().RecordSuccess("ann", "192.0.2.2", kTrusted);
  T().EndAttempt("ann", "192.0.2.2", kTrusted);
  EXPECT_EQ(T().RefusedFor("ann", "192.0.2.2", kTrusted), std::nullopt);
  EXPECT_EQ(T().RefusedFor("ann", "192.0.2.2"), 30s) << "the trusted success clears its own count only";
}

TEST(DeviceToken, TrustsOnlyAValidTokenOfItsAccountAndItsKey) {
  TzelSecurityServices a, b;
  const auto now = std::chrono::system_clock::now();
  const auto lifetime = a.Settings().TrustedDeviceFor;
  const std::string token = a.DeviceToken("ann", now);
  EXPECT_NE(a.DeviceToken("ann", now), token) << "each sign-in makes a new one";
  EXPECT_EQ(token.find("ann"), std::string::npos) << "it shows no name";
  std::string altered = token;
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  struct TCase {
    const TzelSecurityServices* Services;
    std::string Token, Account;
    std::chrono::system_clock::time_point At;
    TzelDevice Device;
  };
  const std::vector<TCase> cases = {
      {&a, token, "ann", now, TzelDevice::Trusted},
      {&a, token, "ann", now + lifetime - 1s, TzelDevice::Trusted},
      {&a, token, "ann", now + lifetime + 1s, TzelDevice::Untrusted},
      {&a, token, "ann", now - 2min, TzelDevice::Untrusted},  // made "in the future"
      {&a, token, "Ann", now, TzelDevice::Untrusted},
      {&a, token, "bob", now, TzelDevice::Untrusted},
      {&b, token, "ann", now, TzelDevice::Untrusted},  // another key
      {&a, altered, "ann", now, TzelDevice::Untrusted},
      {&a, token.substr(0, token.size() - 1), "ann", now, TzelDevice::Untrusted},
      {&a, "", "ann", now, TzelDevice::Untrusted},
      {&a, "not a token!", "ann", now, TzelDevice::Untrusted},
      {&a, std::string(100000, 'A'), "ann", now, TzelDevice::Untrusted},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cases[i].Services->DeviceOf(cases[i].Token, cases[i].Account, cases[i].At), cases[i].Device) << i;

  // Processes given one key file trust each other's tokens; the file is made
  // at the first start.
  const std::string file = test_support::FreshDbPath("device_key_") + ".key";
  TzelSecuritySettings s;
  s.ServerKey.KeyFile = file;
  s.ServerKey.CreateKeyFile = true;
  TzelSecurityServices first(s), second(s);
  EXPECT_EQ(second.DeviceOf(first.DeviceToken("ann", now), "ann", now), TzelDevice::Trusted);
  std::filesystem::remove(file);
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
// is still running while the others arrive; the tests wait for the queue's
// load to show each arrival rather than for a time.
class HashQueueTest : public ::testing::Test {
 protected:
  static TzelSecuritySettings Slow(int places, int share) {
    TzelSecuritySettings s;
    s.PasswordOpsLimit = 20;
    s.MaxConcurrentHashes = 1;
    s.MaxQueuedHashes = places;
    s.MaxQueuedHashesPerAddress = share;
    // These tests are about order, not time: a loaded machine may take many
    // seconds for the queue's checks, and no turn may run out meanwhile.
    s.MaxTurnWait = std::chrono::minutes(10);
    return s;
  }
  // The queue's clock (how lately an address was served, when a lane joined
  // the round) stands still unless a test moves it.
  void Make(const TzelSecuritySettings& s) {
    FServices = std::make_unique<TzelSecurityServices>(
        s, [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(FNow.load())); });
    FServices->VerifyPassword("", "");  // makes the dummy hash before the checks
  }
  // Starts a check from `address`; its answer lands in `out`, its place in
  // the order of answers in `rank`.
  std::thread Check(const std::string& address, std::atomic<int>& out, std::atomic<int>* rank = nullptr) {
    return std::thread([this, address, &out, rank] {
      out = static_cast<int>(FServices->CheckPassword("", "x", address));
      if (rank != nullptr) *rank = ++FAnswered;
    });
  }
  // Waits until the queue shows `load` (bounded: a broken queue fails the
  // test instead of hanging it).
  void WaitForLoad(int held, int queued, int running) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const TzelHashingLoad l = FServices->HashingLoad();
      if (l.Held == held && l.Queued == queued && l.Running == running) return;
      ASSERT_LT(std::chrono::steady_clock::now(), end)
          << "load " << l.Held << "/" << l.Queued << "/" << l.Running << " instead of " << held << "/" << queued << "/"
          << running;
      std::this_thread::yield();
    }
  }
  void Advance(std::chrono::seconds by) { FNow += std::chrono::steady_clock::duration(by).count(); }
  std::atomic<std::chrono::steady_clock::rep> FNow{std::chrono::steady_clock::duration(std::chrono::hours(1)).count()};
  std::unique_ptr<TzelSecurityServices> FServices;
  std::atomic<int> FAnswered{0};
};

constexpr int kPending = -1;
constexpr int kBusy = static_cast<int>(TzelPasswordCheck::Busy);
constexpr int kNoMatch = static_cast<int>(TzelPasswordCheck::DoesNotMatch);

// An office behind one address signing in at once: while places are free
// its share does not hold it back.
TEST_F(HashQueueTest, WhilePlacesAreFreeOneAddressTakesAsManyAsItAsksFor) {
  Make(Slow(4, 1));
  std::atomic<int> answers[4] = {kPending, kPending, kPending, kPending};
  std::vector<std::thread> threads;
  threads.push_back(Check("198.51.100.1", answers[0]));
  WaitForLoad(1, 0, 1);
  for (int i = 1; i < 4; ++i) threads.push_back(Check("198.51.100.1", answers[i]));
  WaitForLoad(4, 3, 1);
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, kNoMatch);
}

TEST_F(HashQueueTest, WhenFullANewcomerTakesTheNewestWaitingPlaceOfTheAddressOverItsShare) {
  Make(Slow(3, 1));
  std::atomic<int> a1{kPending}, a2{kPending}, a3{kPending}, b1{kPending}, b2{kPending};
  std::atomic<int> rankA2{0}, rankB1{0};
  std::thread t1 = Check("198.51.100.1", a1);
  WaitForLoad(1, 0, 1);
  std::thread t2 = Check("198.51.100.1", a2, &rankA2);
  WaitForLoad(2, 1, 1);
  std::thread t3 = Check("198.51.100.1", a3);
  WaitForLoad(3, 2, 1);
  std::thread t4 = Check("198.51.100.2", b1, &rankB1);
  t3.join();
  EXPECT_EQ(a3, kBusy) << "the newest waiting place of the address over its share";
  WaitForLoad(3, 2, 1);
  // Full again, and the newcomer now holds its share: it takes nothing more.
  std::thread t5 = Check("198.51.100.2", b2);
  t5.join();
  EXPECT_EQ(b2, kBusy);
  EXPECT_EQ(a2, kPending) << "answered before the older places were";
  for (std::thread* t : {&t1, &t2, &t4}) t->join();
  EXPECT_EQ(a1, kNoMatch);
  EXPECT_EQ(a2, kNoMatch);
  EXPECT_EQ(b1, kNoMatch);
  EXPECT_LT(rankB1, rankA2) << "an address not served lately goes first";
  EXPECT_FALSE(FServices->VerifyPassword("", "x")) << "the program's own checks always wait their turn";
}

TEST_F(HashQueueTest, AnAddressNotServedLatelyGoesAheadOfOnesThatWere) {
  Make(Slow(3, 1));
  std::atomic<int> warm{kPending}, running{kPending}, lately{kPending}, fresh{kPending};
  std::atomic<int> rankRunning{0}, rankLately{0}, rankFresh{0};
  Check("198.51.100.1", warm).join();  // served once: no newcomer any more
  std::thread a = Check("198.51.100.2", running, &rankRunning);
  WaitForLoad(1, 0, 1);
  std::thread b = Check("198.51.100.1", lately, &rankLately);
  WaitForLoad(2, 1, 1);
  std::thread c = Check("198.51.100.3", fresh, &rankFresh);
  WaitForLoad(3, 2, 1);
  for (std::thread* t : {&a, &b, &c}) t->join();
  EXPECT_EQ(rankRunning, 1);
  EXPECT_EQ(rankFresh, 2) << "queued after the address served lately, but served before it";
  EXPECT_EQ(rankLately, 3);
}

// A newcomer goes ahead only of checks that have not waited long: were it
// put at the head whatever waited there, a flood from ever new addresses
// would keep an address served lately, and the flood's own first comers,
// waiting until their turns ran out.
TEST_F(HashQueueTest, ANewcomerPassesNoCheckThatHasWaitedItsLeadOut) {
  Make(Slow(5, 1));
  std::atomic<int> warm{kPending}, running{kPending}, lately{kPending}, first{kPending}, second{kPending};
  std::atomic<int> rankRunning{0}, rankLately{0}, rankFirst{0}, rankSecond{0};
  Check("198.51.100.1", warm).join();  // served once: no newcomer any more
  std::thread a = Check("198.51.100.2", running, &rankRunning);
  WaitForLoad(1, 0, 1);
  std::thread b = Check("198.51.100.1", lately, &rankLately);
  WaitForLoad(2, 1, 1);
  Advance(3s);
  std::thread c = Check("198.51.100.3", first, &rankFirst);
  WaitForLoad(3, 2, 1);
  Advance(3s);
  std::thread d = Check("198.51.100.4", second, &rankSecond);
  WaitForLoad(4, 3, 1);
  for (std::thread* t : {&a, &b, &c, &d}) t->join();
  EXPECT_EQ(rankRunning, 1);
  EXPECT_EQ(rankLately, 2) << "the address served lately had waited longer than a newcomer's lead";
  EXPECT_EQ(rankFirst, 3) << "so had the first newcomer";
  EXPECT_EQ(rankSecond, 4);
}

// An attempt that those under way could push past the free failures waits
// for them, within MaxTurnWait, and is then judged by what they counted.
TEST(SignInAttempt, WaitsForTheAttemptsUnderWayAndIsJudgedByWhatTheyCounted) {
  TzelSecuritySettings s;
  s.FreeFailures = 1;
  s.MaxTurnWait = 200ms;
  TzelSecurityServices services(s);
  {
    TzelSignInAttempt first(services, "ann", "192.0.2.1");
    ASSERT_TRUE(first.Begun());
    TzelSignInAttempt held(services, "ann", "192.0.2.2");
    EXPECT_EQ(held.Start(), TzelAttemptStart::Busy) << "the first never ended: held back until MaxTurnWait";
    first.Succeeded();
    first.End();
  }
  // Whether the second starts before the first ends or after, it is judged
  // by the first's outcome.
  s.MaxTurnWait = 60s;
  TzelSecurityServices patient(s);
  for (bool fails : {false, true}) {
    std::optional<TzelSignInAttempt> first(std::in_place, patient, "bob", "192.0.2.3");
    ASSERT_TRUE(first->Begun());
    std::atomic<int> start{kPending};
    std::thread next([&] {
      TzelSignInAttempt second(patient, "bob", "192.0.2.4");
      start = static_cast<int>(second.Start());
      if (second.Begun()) second.End();
    });
    if (fails) first->Failed();
    first->End();
    first.reset();
    next.join();
    EXPECT_EQ(start, static_cast<int>(fails ? TzelAttemptStart::Throttled : TzelAttemptStart::Begun)) << fails;
  }
}

}  // namespace
}  // namespace quelm
