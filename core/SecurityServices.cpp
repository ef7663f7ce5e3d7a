#include <quelm/core/SecurityServices.h>

#include <sodium.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

#include "core/PasswordHasher.h"
#include "platform/rtl/ClientAddress.h"
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

namespace {

constexpr std::uint64_t kMinOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMinMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
static_assert(kMinOpsLimit == 2 && kMinMemLimit == std::size_t{64} * 1024 * 1024,
              "the settings' defaults are libsodium's interactive limits");

// Account names are tracked as given, except that overlong ones are replaced
// by their digest, so hostile input cannot make the tables large.
std::string AccountKey(const std::string& s) {
  constexpr std::size_t kMaxKey = 128;
  if (s.size() <= kMaxKey) return "account:" + s;
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(s.data()), s.size(), nullptr, 0);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string("account:#") + hex;
}

bool LooksLikeArgon2(std::string_view s) {
  return s.size() < crypto_pwhash_STRBYTES && (s.starts_with("$argon2id$") || s.starts_with("$argon2i$"));
}

std::uint64_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

// The settings with the pool's sizes worked out from the machine.
TzelSecuritySettings Resolved(TzelSecuritySettings s) {
  const std::uint64_t memory = PhysicalMemory();
  const std::uint64_t perHash = std::max<std::uint64_t>(s.PasswordMemLimit, 1);
  if (s.MaxConcurrentHashes == 0) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::uint64_t fit = memory == 0 ? 1 : memory / 2 / perHash;
    s.MaxConcurrentHashes = static_cast<int>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(cores, fit)));
  } else if (memory != 0 && static_cast<std::uint64_t>(s.MaxConcurrentHashes) > memory / perHash) {
    throw Exception("Password hashing would need more memory than the machine has: lower MaxConcurrentHashes.");
  }
  if (s.MaxQueuedHashes == 0) s.MaxQueuedHashes = 4 * s.MaxConcurrentHashes;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// The in-memory throttle store

TzelMemoryThrottleStore::TzelMemoryThrottleStore(const TzelSecuritySettings& settings) : FSettings(settings) {}

void TzelMemoryThrottleStore::Update(const std::vector<std::string>& keys, std::chrono::steady_clock::time_point now,
                                     const std::function<void(std::vector<TzelThrottleCount>&)>& change) {
  std::lock_guard lock(FMutex);
  std::vector<TzelThrottleCount> counts;
  counts.reserve(keys.size());
  for (const std::string& k : keys) {
    auto it = FCounts.find(k);
    counts.push_back(it == FCounts.end() ? TzelThrottleCount{} : it->second);
  }
  change(counts);
  bool grew = false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (counts[i].IsZero()) {
      FCounts.erase(keys[i]);
    } else {
      grew = FCounts.insert_or_assign(keys[i], counts[i]).second || grew;
    }
  }
  if (grew && FCounts.size() > FSettings.MaxTrackedKeys) SweepLocked(now);
}

std::size_t TzelMemoryThrottleStore::Count() const {
  std::lock_guard lock(FMutex);
  return FCounts.size();
}

void TzelMemoryThrottleStore::SweepLocked(std::chrono::steady_clock::time_point now) {
  // First what is forgotten anyway; if that is not enough, the counts that
  // refuse nothing yet, so that every refusal in force is kept.
  for (bool belowLimitToo : {false, true}) {
    if (FCounts.size() <= FSettings.MaxTrackedKeys) return;
    for (auto it = FCounts.begin(); it != FCounts.end();) {
      const TzelThrottleCount& c = it->second;
      if (c.Pending == 0 &&
          (now - c.LastFailure >= FSettings.ForgetAfter || (belowLimitToo && c.Failures < FSettings.FreeFailures)))
        it = FCounts.erase(it);
      else
        ++it;
    }
  }
}

// ---------------------------------------------------------------------------
// The hashing pool

// Workers that run hashes and verifications, fed by one queue with a lane per
// client address. Lanes are served in turn (round robin), so an address with
// many waiting checks does not delay the others more than one check each;
// an address not served lately joins the round at its head.
// When the queue is full, a newcomer whose address was served less lately
// than some other takes the newest place of the address served most lately
// (a decaying count of recent places); that one is answered Busy.
class TzelSecurityServices::THashPool {
 public:
  THashPool(const TzelSecuritySettings& s, TzelClock clock)
      : FWorkers(s.MaxConcurrentHashes),
        FPlaces(s.MaxQueuedHashes),
        FPerAddress(s.MaxQueuedHashesPerAddress),
        FClock(std::move(clock)) {}

  ~THashPool() {
    {
      std::lock_guard lock(FMutex);
      FStopping = true;
    }
    FWork.notify_all();
    for (std::thread& t : FThreads) t.join();
  }

  // Runs `work` on a worker in the turn of `lane` and waits for it; false,
  // without running it, when the lane's share or the queue is full. The lane
  // "" is the program's own and always waits for its turn. `work` is given
  // the worker's number (its channel of the hasher). Rethrows what `work`
  // raised.
  bool Run(const std::string& lane, const std::function<void(int)>& work) {
    TJob job;
    job.Work = &work;
    job.Lane = lane;
    std::unique_lock lock(FMutex);
    if (!Admit(job)) return false;
    if (FThreads.size() < static_cast<std::size_t>(FWorkers)) StartWorkersLocked();
    FWork.notify_one();
    job.Changed.wait(lock, [&] { return job.State == TState::Done || job.State == TState::Refused; });
    if (job.State == TState::Refused) return false;
    if (job.Error) std::rethrow_exception(job.Error);
    return true;
  }

 private:
  enum class TState { Queued, Running, Done, Refused };
  struct TJob {
    const std::function<void(int)>* Work = nullptr;
    std::string Lane;
    TState State = TState::Queued;
    std::exception_ptr Error;
    std::condition_variable Changed;
  };
  struct TLane {
    std::deque<TJob*> Queue;
    int Held = 0;        // queued and running
    double Recent = 0;   // places taken lately, halving every kHalfLife
    TimePoint RecentAt{};
    bool InRing = false;
  };
  static constexpr std::chrono::seconds kHalfLife{10};
  static constexpr double kNewcomer = 0.5;  // recent places below which an address counts as new

  double RecentOf(TLane& l, TimePoint now) const {
    if (now > l.RecentAt) {
      const double halves = std::chrono::duration<double>(now - l.RecentAt) / kHalfLife;
      l.Recent *= std::exp2(-halves);
      l.RecentAt = now;
    }
    return l.Recent;
  }

  // REQUIRES (all below): FMutex held.
  bool Admit(TJob& job) {
    const TimePoint now = FClock();
    TLane& lane = FLanes[job.Lane];
    const double recent = RecentOf(lane, now);
    if (!job.Lane.empty()) {
      if (lane.Held >= FPerAddress) return DropIfIdle(job.Lane), false;
      if (FHeld >= FPlaces && !Displace(job.Lane, recent, now)) return DropIfIdle(job.Lane), false;
      lane.Recent = recent + 1;
      ++FHeld;
    }
    ++lane.Held;
    lane.Queue.push_back(&job);
    if (!lane.InRing) {
      lane.InRing = true;
      // An address not served lately goes first: a sign-in that comes
      // during a flood waits for the checks running, not for a round of the
      // flood's addresses.
      if (recent < kNewcomer && !job.Lane.empty())
        FRing.push_front(job.Lane);
      else
        FRing.push_back(job.Lane);
    }
    return true;
  }

  // Frees one place for a newcomer of `lane` by refusing the newest waiting
  // check of the address served most lately, if that is served more lately
  // than the newcomer's by more than half a place.
  bool Displace(const std::string& newcomer, double newcomerRecent, TimePoint now) {
    TLane* victim = nullptr;
    double most = newcomerRecent + kNewcomer;
    for (auto& [name, l] : FLanes) {
      if (name.empty() || name == newcomer || l.Queue.empty()) continue;
      const double r = RecentOf(l, now);
      if (r > most) {
        most = r;
        victim = &l;
      }
    }
    if (victim == nullptr) return false;
    TJob* dropped = victim->Queue.back();
    victim->Queue.pop_back();
    --victim->Held;
    --FHeld;
    dropped->State = TState::Refused;
    dropped->Changed.notify_one();
    // A lane left empty stays in the ring; the workers skip it.
    return true;
  }

  void DropIfIdle(const std::string& name) {
    auto it = FLanes.find(name);
    if (it != FLanes.end() && it->second.Held == 0 && !it->second.InRing && it->second.Recent < 0.5) FLanes.erase(it);
  }

  void StartWorkersLocked() {
    while (FThreads.size() < static_cast<std::size_t>(FWorkers))
      FThreads.emplace_back([this, worker = static_cast<int>(FThreads.size())] {
        // Hashing is meant to be slow; the threads that answer requests go
        // first, so a flood of sign-ins does not slow pages and files down.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kWorkerNice);
        Serve(worker);
      });
  }
  static constexpr int kWorkerNice = 10;

  TJob* NextLocked() {
    while (!FRing.empty()) {
      const std::string name = std::move(FRing.front());
      FRing.pop_front();
      auto it = FLanes.find(name);
      if (it == FLanes.end()) continue;
      TLane& l = it->second;
      if (l.Queue.empty()) {
        l.InRing = false;
        continue;
      }
      TJob* job = l.Queue.front();
      l.Queue.pop_front();
      if (l.Queue.empty())
        l.InRing = false;
      else
        FRing.push_back(name);
      return job;
    }
    return nullptr;
  }

  void Serve(int worker) {
    std::unique_lock lock(FMutex);
    for (;;) {
      TJob* job = nullptr;
      FWork.wait(lock, [&] { return FStopping || (job = NextLocked()) != nullptr; });
      if (job == nullptr) return;  // stopping with nothing queued
      job->State = TState::Running;
      lock.unlock();
      try {
        (*job->Work)(worker);
      } catch (...) {
        job->Error = std::current_exception();
      }
      lock.lock();
      auto it = FLanes.find(job->Lane);
      if (it != FLanes.end()) {
        --it->second.Held;
        if (!job->Lane.empty()) --FHeld;
        if (FLanes.size() > kMaxIdleLanes) SweepIdleLanesLocked();
      }
      job->State = TState::Done;
      job->Changed.notify_one();
    }
  }

  // Idle lanes are kept only for their recent count; without a bound an
  // address flood would keep one each.
  static constexpr std::size_t kMaxIdleLanes = 4096;
  void SweepIdleLanesLocked() {
    const TimePoint now = FClock();
    for (auto it = FLanes.begin(); it != FLanes.end();) {
      if (it->second.Held == 0 && !it->second.InRing && RecentOf(it->second, now) < 1)
        it = FLanes.erase(it);
      else
        ++it;
    }
  }

  const int FWorkers, FPlaces, FPerAddress;
  TzelClock FClock;
  std::mutex FMutex;
  std::condition_variable FWork;
  std::unordered_map<std::string, TLane> FLanes;
  std::deque<std::string> FRing;  // lanes with queued checks, in serving order
  int FHeld = 0;                  // places held by addresses
  bool FStopping = false;
  std::vector<std::thread> FThreads;
};

// ---------------------------------------------------------------------------
// The services

TzelSecurityServices::TzelSecurityServices(TzelSecuritySettings settings, TzelClock clock,
                                           std::shared_ptr<TzelThrottleStore> store)
    : FClock(std::move(clock)), FStore(std::move(store)) {
  if (settings.PasswordOpsLimit < kMinOpsLimit || settings.PasswordMemLimit < kMinMemLimit)
    throw Exception("Password hashing limits must be at least 2 passes and 64 MiB.");
  if (settings.PasswordOpsLimit > crypto_pwhash_OPSLIMIT_MAX || settings.PasswordMemLimit > crypto_pwhash_MEMLIMIT_MAX)
    throw Exception("Password hashing limits are too high.");
  if (settings.MaxConcurrentHashes < 0 || settings.MaxQueuedHashes < 0 || settings.MaxQueuedHashesPerAddress < 1)
    throw Exception("The password hashing queue's settings are out of range.");
  if (settings.FreeFailures < 1 || settings.FirstDelay.count() <= 0 || settings.MaxDelay < settings.FirstDelay ||
      settings.ForgetAfter < settings.MaxDelay || settings.MaxTrackedKeys < 1)
    throw Exception("Sign-in throttling settings are out of range.");
  if (settings.MinPasswordLength < 1) throw Exception("The shortest password must have at least one character.");
  FSettings = Resolved(settings);
  if (sodium_init() < 0) throw Exception("The cryptographic library could not be initialised.");
  if (!FClock) FClock = [] { return std::chrono::steady_clock::now(); };
  if (!FStore) FStore = std::make_shared<TzelMemoryThrottleStore>(FSettings);
  FHasher = std::make_unique<core_detail::TPasswordHasher>(FSettings.MaxConcurrentHashes);
  FPool = std::make_unique<THashPool>(FSettings, FClock);
}

TzelSecurityServices::~TzelSecurityServices() = default;

TzelSecurityServices::TimePoint TzelSecurityServices::Now() const { return FClock(); }

std::optional<std::string> TzelSecurityServices::HashPasswordFor(std::string_view plain, const std::string& address) {
  std::string out;
  int rc = -1;
  const std::function<void(int)> work = [&](int worker) {
    rc = FHasher->Hash(worker, plain, FSettings.PasswordOpsLimit, FSettings.PasswordMemLimit, out);
  };
  if (!FPool->Run(address.empty() ? std::string() : ClientAddressKey(address), work)) return std::nullopt;
  if (rc != 0) throw Exception("Not enough memory to hash the password.");
  return out;
}

std::string TzelSecurityServices::HashPassword(std::string_view plain) {
  // The program's own lane is never refused.
  return *HashPasswordFor(plain, "");
}

void TzelSecurityServices::CheckNewPassword(std::string_view plain) const {
  if (plain.size() > kMaxPasswordBytes)
    throw EUserError("The password must be at most " + std::to_string(kMaxPasswordBytes) + " bytes long.");
  // Characters: every byte that does not continue a UTF-8 sequence.
  const auto characters = std::count_if(plain.begin(), plain.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  const int min = FSettings.MinPasswordLength;
  if (characters < min)
    throw EUserError("The password must be at least " + std::to_string(min) + (min == 1 ? " character" : " characters") +
                     " long.");
}

const std::string& TzelSecurityServices::DummyHash() {
  std::call_once(FDummyOnce, [this] {
    std::array<unsigned char, 32> secret{};
    randombytes_buf(secret.data(), secret.size());
    std::string random(reinterpret_cast<const char*>(secret.data()), secret.size());
    FDummyHash = HashPassword(random);
    sodium_memzero(random.data(), random.size());
  });
  return FDummyHash;
}

TzelPasswordCheck TzelSecurityServices::CheckPassword(std::string_view stored, std::string_view plain,
                                                      const std::string& address) {
  // The dummy hash is made by whichever verification comes first, known
  // account or not, so that its one-off cost tells nothing either.
  const std::string& dummy = DummyHash();
  const bool usable = LooksLikeArgon2(stored);
  const std::string hash = usable ? std::string(stored) : dummy;
  int rc = -1;
  const std::function<void(int)> work = [&](int worker) { rc = FHasher->Verify(worker, hash, plain); };
  if (!FPool->Run(address.empty() ? std::string() : ClientAddressKey(address), work)) return TzelPasswordCheck::Busy;
  return usable && rc == 0 ? TzelPasswordCheck::Matches : TzelPasswordCheck::DoesNotMatch;
}

bool TzelSecurityServices::NeedsRehash(std::string_view stored) const {
  if (!LooksLikeArgon2(stored)) return true;
  const std::string hash(stored);
  // Also true for argon2i strings, which are moved to argon2id.
  return crypto_pwhash_str_needs_rehash(hash.c_str(), FSettings.PasswordOpsLimit, FSettings.PasswordMemLimit) != 0;
}

// ---------------------------------------------------------------------------
// Throttling

std::vector<std::string> TzelSecurityServices::Keys(const std::string& account, const std::string& address) const {
  std::vector<std::string> keys{AccountKey(account)};
  if (!address.empty()) keys.push_back("address:" + ClientAddressKey(address));
  return keys;
}

std::chrono::seconds TzelSecurityServices::Delay(int failures) const {
  // The delay doubles with each failure past the free ones; below them an
  // address is forgiven one failure per FirstDelay.
  auto delay = FSettings.FirstDelay;
  for (int i = FSettings.FreeFailures; i < failures && delay < FSettings.MaxDelay; ++i) delay *= 2;
  return std::min(delay, FSettings.MaxDelay);
}

int TzelSecurityServices::DecayedAddressFailures(const TzelThrottleCount& c, TimePoint now) const {
  if (now - c.LastFailure >= FSettings.ForgetAfter) return 0;
  int failures = c.Failures;
  auto elapsed = now - c.LastFailure;
  while (failures > 0) {
    const auto period = Delay(failures);
    if (elapsed < period) break;
    elapsed -= period;
    --failures;
  }
  return failures;
}

namespace {

std::optional<std::chrono::seconds> Remaining(std::chrono::steady_clock::time_point until,
                                              std::chrono::steady_clock::time_point now) {
  if (now >= until) return std::nullopt;
  return std::max(std::chrono::ceil<std::chrono::seconds>(until - now), std::chrono::seconds{1});
}

}  // namespace

std::optional<std::chrono::seconds> TzelSecurityServices::AccountRefusal(const TzelThrottleCount& c,
                                                                         TimePoint now) const {
  const int failures = now - c.LastFailure >= FSettings.ForgetAfter ? 0 : c.Failures;
  if (failures >= FSettings.FreeFailures)
    if (auto wait = Remaining(c.LastFailure + Delay(failures), now)) return wait;
  // Attempts under way may all fail: they may not take more than the free
  // failures left, nor run beside the one attempt allowed after a delay.
  if (c.Pending > 0 && failures + c.Pending >= FSettings.FreeFailures) return std::chrono::seconds{1};
  return std::nullopt;
}

std::optional<std::chrono::seconds> TzelSecurityServices::AddressRefusal(const TzelThrottleCount& c,
                                                                         TimePoint now) const {
  if (c.Failures >= FSettings.FreeFailures && now - c.LastFailure < FSettings.ForgetAfter)
    if (auto wait = Remaining(c.LastFailure + Delay(c.Failures), now)) return wait;
  // Once the back-off has passed, one failure is forgiven: the address gets
  // one attempt, and a failure brings the same back-off again.
  const int failures = DecayedAddressFailures(c, now);
  if (c.Pending > 0 && failures + c.Pending >= FSettings.FreeFailures) return std::chrono::seconds{1};
  return std::nullopt;
}

std::optional<std::chrono::seconds> TzelSecurityServices::Refusal(const std::vector<TzelThrottleCount>& counts,
                                                                  TimePoint now) const {
  auto a = AccountRefusal(counts[0], now);
  auto b = counts.size() > 1 ? AddressRefusal(counts[1], now) : std::nullopt;
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

std::optional<std::chrono::seconds> TzelSecurityServices::RefusedFor(const std::string& account,
                                                                     const std::string& address) {
  const auto now = Now();
  std::optional<std::chrono::seconds> wait;
  FStore->Update(Keys(account, address), now, [&](std::vector<TzelThrottleCount>& c) { wait = Refusal(c, now); });
  return wait;
}

std::optional<std::chrono::seconds> TzelSecurityServices::BeginAttempt(const std::string& account,
                                                                       const std::string& address) {
  const auto now = Now();
  std::optional<std::chrono::seconds> wait;
  FStore->Update(Keys(account, address), now, [&](std::vector<TzelThrottleCount>& counts) {
    wait = Refusal(counts, now);
    if (!wait)
      for (TzelThrottleCount& c : counts) ++c.Pending;
  });
  return wait;
}

void TzelSecurityServices::EndAttempt(const std::string& account, const std::string& address) {
  FStore->Update(Keys(account, address), Now(), [](std::vector<TzelThrottleCount>& counts) {
    for (TzelThrottleCount& c : counts)
      if (c.Pending > 0) --c.Pending;
  });
}

void TzelSecurityServices::RecordFailure(const std::string& account, const std::string& address) {
  const auto now = Now();
  FStore->Update(Keys(account, address), now, [&](std::vector<TzelThrottleCount>& counts) {
    TzelThrottleCount& a = counts[0];
    if (a.Failures > 0 && now - a.LastFailure >= FSettings.ForgetAfter) a.Failures = 0;
    if (a.Failures < 1000000) ++a.Failures;
    a.LastFailure = now;
    if (counts.size() > 1) {
      TzelThrottleCount& b = counts[1];
      // What has decayed stays forgiven; the new failure restarts the clock.
      b.Failures = std::min(DecayedAddressFailures(b, now), 1000000) + 1;
      b.LastFailure = now;
    }
  });
}

void TzelSecurityServices::RecordSuccess(const std::string& account, const std::string& /*address*/) {
  FStore->Update({AccountKey(account)}, Now(), [](std::vector<TzelThrottleCount>& counts) {
    counts[0].Failures = 0;
    counts[0].LastFailure = {};
  });
}

std::shared_ptr<TzelSecurityServices> TzelSecurityServices::ProcessDefault() {
  static const std::shared_ptr<TzelSecurityServices> services = std::make_shared<TzelSecurityServices>();
  return services;
}

}  // namespace quelm
