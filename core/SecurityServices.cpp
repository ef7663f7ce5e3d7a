#include <quelm/core/SecurityServices.h>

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

#include "core/internal/PasswordHasher.h"
#include "core/internal/Sodium.h"
#include "platform/rtl/internal/ClientAddress.h"
#include <quelm/platform/rtl/Log.h>
#include <quelm/platform/rtl/SysUtils.h>
#include <quelm/platform/rtl/Tasks.h>

namespace quelm {

namespace {

constexpr std::uint64_t kMinOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMinMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
static_assert(kMinOpsLimit == 2 && kMinMemLimit == std::size_t{64} * 1024 * 1024,
              "the settings' defaults are libsodium's interactive limits");

// Sign-ins for unknown names from one address are recorded once a period.
constexpr std::chrono::seconds kRepeatPeriod{60};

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
  if (s.MaxQueuedHashes == 0) s.MaxQueuedHashes = std::max(32, 8 * s.MaxConcurrentHashes);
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

// A place in the queue, held by one caller from EnterQueue to its release.
// Its check, when it has one, waits in its lane's queue (Queued), is worked
// on (Running) and answered (Done). A place that is not running may be
// given up for a newcomer (GivenUp): it is then out of every count, and its
// holder is answered Busy at its next step.
struct TzelSecurityServices::TPlace {
  enum class TJob { None, Queued, Running, Done };
  THashPool* Pool = nullptr;
  std::string Lane;  // the address's key; "" the program's own
  std::chrono::steady_clock::time_point Deadline{};
  bool Newcomer = false;  // its address was not served lately when it came
  bool GivenUp = false;
  bool Waiting = false;   // in Wait, for the attempts under way of others
  TJob Job = TJob::None;
  const std::function<void(int)>* Work = nullptr;
  std::exception_ptr Error;
  TTaskCondition Changed;
};

// Workers that run hashes and verifications, fed by one queue with a lane per
// client address. Lanes with waiting checks are served in turn (round robin),
// so an address with many waiting checks does not delay the others more
// than one check each; an address not served lately joins the round at its
// head, but behind every lane that has waited kNewcomerLead or longer: were
// it put ahead of those too, a flood from ever new addresses would keep an
// address served lately (one signing in again after a typo), or a newcomer
// of a while ago, waiting until its turn ran out. Places are free for anybody while there are some; when they are all
// held, a newcomer holding fewer than its share takes the newest waiting
// place of the address most over its share, or else of the address served
// most lately (a decaying count of recent places) if that was served more
// lately than the newcomer's by more than half a place.
class TzelSecurityServices::THashPool {
 public:
  using TSteady = std::chrono::steady_clock;

  THashPool(const TzelSecuritySettings& s, TzelClock clock)
      : FWorkers(s.MaxConcurrentHashes),
        FPlaces(s.MaxQueuedHashes),
        FPerAddress(s.MaxQueuedHashesPerAddress),
        FMaxWait(s.MaxTurnWait),
        FClock(std::move(clock)) {}

  ~THashPool() {
    {
      std::lock_guard lock(FMutex);
      FStopping = true;
    }
    FWork.notify_all();
    for (std::thread& t : FThreads) t.join();
  }

  // Takes a place for `place.Lane`; false when the queue is full and none
  // can be freed for it. The lane "" is the program's own: never refused,
  // never given up, and it waits for its turn however long it takes.
  bool Enter(TPlace& place) {
    std::lock_guard lock(FMutex);
    const TimePoint now = FClock();
    TLane& lane = FLanes[place.Lane];
    const double recent = RecentOf(lane, now);
    if (!place.Lane.empty()) {
      if (FHeld >= FPlaces && !FreePlaceFor(place.Lane, lane, recent, now)) return DropIfIdle(place.Lane), false;
      lane.Recent = recent + 1;
      ++FHeld;
    }
    place.Pool = this;
    place.Deadline = TSteady::now() + FMaxWait;
    place.Newcomer = !place.Lane.empty() && recent < kNewcomer;
    lane.Places.push_back(&place);
    return true;
  }

  // Gives the place back. REQUIRES: its check is not queued or running.
  void Leave(TPlace& place) {
    std::lock_guard lock(FMutex);
    if (place.GivenUp) return;
    auto it = FLanes.find(place.Lane);
    if (it == FLanes.end()) return;
    std::erase(it->second.Places, &place);
    if (!place.Lane.empty()) --FHeld;
    if (FLanes.size() > kMaxIdleLanes) SweepIdleLanesLocked();
  }

  // Runs `work` on a worker in the place's turn and waits for it; false,
  // without running it, when the place was given up or no worker took it
  // by the place's deadline. `work` is given the worker's number (its
  // channel of the hasher). Rethrows what `work` raised.
  bool Run(TPlace& place, const std::function<void(int)>& work) {
    std::unique_lock lock(FMutex);
    if (place.GivenUp) return false;
    TLane& lane = FLanes[place.Lane];
    place.Work = &work;
    place.Error = nullptr;
    place.Job = TPlace::TJob::Queued;
    lane.Queue.push_back(&place);
    if (!lane.InRing) {
      lane.InRing = true;
      JoinRingLocked(place.Lane, place.Newcomer);
    }
    place.Newcomer = false;
    if (FThreads.size() < static_cast<std::size_t>(FWorkers)) StartWorkersLocked();
    FWork.notify_one();
    const auto answered = [&] { return place.Job == TPlace::TJob::Done || place.GivenUp; };
    if (place.Lane.empty() || !place.Changed.wait_until(lock, place.Deadline, answered)) {
      if (place.Job == TPlace::TJob::Queued && !place.Lane.empty()) {
        // Not started in time: out of the queue (a lane left empty stays in
        // the ring; the workers skip it).
        std::erase(lane.Queue, &place);
        place.Job = TPlace::TJob::None;
        return false;
      }
      place.Changed.wait(lock, answered);
    }
    if (place.Job != TPlace::TJob::Done) return false;  // given up while queued
    place.Job = TPlace::TJob::None;
    if (place.Error) std::rethrow_exception(place.Error);
    return true;
  }

  // The number Notify raises; read before looking at what may change.
  std::uint64_t Generation() {
    std::lock_guard lock(FMutex);
    return FGeneration;
  }
  // Waits until Notify has been called since `seen`, until `until`, or
  // until the place is given up; false when it was given up or its deadline
  // has passed (the program's own lane has none).
  bool Wait(TPlace& place, TSteady::time_point until, std::uint64_t seen) {
    std::unique_lock lock(FMutex);
    if (place.GivenUp) return false;
    const bool bounded = !place.Lane.empty();
    place.Waiting = true;
    FOthers.wait_until(lock, bounded ? std::min(until, place.Deadline) : until,
                       [&] { return place.GivenUp || FGeneration != seen; });
    place.Waiting = false;
    return !place.GivenUp && (!bounded || TSteady::now() < place.Deadline);
  }
  // Wakes every place in Wait: an attempt under way has ended.
  void Notify() {
    {
      std::lock_guard lock(FMutex);
      ++FGeneration;
    }
    FOthers.notify_all();
  }

  TzelHashingLoad Load() {
    std::lock_guard lock(FMutex);
    TzelHashingLoad load;
    load.Held = FHeld;
    for (const auto& [name, l] : FLanes) {
      load.Queued += static_cast<int>(l.Queue.size());
      for (const TPlace* p : l.Places) load.Running += p->Job == TPlace::TJob::Running ? 1 : 0;
    }
    return load;
  }

 private:
  struct TLane {
    std::vector<TPlace*> Places;  // held, oldest first
    std::deque<TPlace*> Queue;    // checks waiting for a worker
    double Recent = 0;            // places taken lately, halving every kHalfLife
    TimePoint RecentAt{};
    bool InRing = false;
  };
  // A lane's turn in the ring, and when it joined the ring.
  struct TTurn {
    TimePoint Joined;
    std::string Lane;
  };
  static constexpr std::chrono::seconds kHalfLife{10};
  static constexpr double kNewcomer = 0.5;  // recent places below which an address counts as new
  static constexpr std::chrono::seconds kNewcomerLead{2};

  double RecentOf(TLane& l, TimePoint now) const {
    if (now > l.RecentAt) {
      const double halves = std::chrono::duration<double>(now - l.RecentAt) / kHalfLife;
      l.Recent *= std::exp2(-halves);
      l.RecentAt = now;
    }
    return l.Recent;
  }

  // REQUIRES (all below): FMutex held.
  static bool MayGiveUp(const TPlace& p) { return p.Job == TPlace::TJob::None || p.Job == TPlace::TJob::Queued; }

  // The newest place of `l` that may be given up, or null.
  static TPlace* NewestWaiting(const TLane& l) {
    for (auto it = l.Places.rbegin(); it != l.Places.rend(); ++it)
      if (MayGiveUp(**it)) return *it;
    return nullptr;
  }

  // Frees one place, when the queue is full, for a newcomer of `newcomer`
  // (holding `lane`'s places, served `newcomerRecent` lately).
  bool FreePlaceFor(const std::string& newcomer, const TLane& lane, double newcomerRecent, TimePoint now) {
    if (static_cast<int>(lane.Places.size()) >= FPerAddress) return false;  // it has its share
    TLane* victim = nullptr;
    int mostOver = 0;
    double mostRecent = newcomerRecent + kNewcomer;
    for (bool overShareOnly : {true, false}) {
      for (auto& [name, l] : FLanes) {
        if (name.empty() || name == newcomer || NewestWaiting(l) == nullptr) continue;
        const int over = static_cast<int>(l.Places.size()) - FPerAddress;
        const double r = RecentOf(l, now);
        if (overShareOnly ? (over > mostOver || (over == mostOver && victim != nullptr && r > mostRecent))
                          : r > mostRecent) {
          victim = &l;
          mostOver = over;
          mostRecent = r;
        }
      }
      if (victim != nullptr) break;
    }
    if (victim == nullptr) return false;
    TPlace* given = NewestWaiting(*victim);
    std::erase(victim->Places, given);
    if (given->Job == TPlace::TJob::Queued) std::erase(victim->Queue, given);
    --FHeld;
    given->GivenUp = true;
    given->Changed.notify_all();
    if (given->Waiting) FOthers.notify_all();
    return true;
  }

  void DropIfIdle(const std::string& name) {
    auto it = FLanes.find(name);
    if (it != FLanes.end() && it->second.Places.empty() && !it->second.InRing && it->second.Recent < 0.5)
      FLanes.erase(it);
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

  void JoinRingLocked(std::string lane, bool newcomer) {
    const TimePoint now = FClock();
    if (!newcomer) {
      FRing.push_back(TTurn{now, std::move(lane)});
      return;
    }
    // Behind the last lane that has waited its lead out.
    auto at = FRing.end();
    while (at != FRing.begin() && now - std::prev(at)->Joined < kNewcomerLead) --at;
    FRing.insert(at, TTurn{now, std::move(lane)});
  }

  TPlace* NextLocked() {
    while (!FRing.empty()) {
      const std::string name = std::move(FRing.front().Lane);
      FRing.pop_front();
      auto it = FLanes.find(name);
      if (it == FLanes.end()) continue;
      TLane& l = it->second;
      if (l.Queue.empty()) {
        l.InRing = false;
        continue;
      }
      TPlace* place = l.Queue.front();
      l.Queue.pop_front();
      if (l.Queue.empty())
        l.InRing = false;
      else
        JoinRingLocked(name, false);
      return place;
    }
    return nullptr;
  }

  void Serve(int worker) {
    std::unique_lock lock(FMutex);
    for (;;) {
      TPlace* place = nullptr;
      FWork.wait(lock, [&] { return FStopping || (place = NextLocked()) != nullptr; });
      if (place == nullptr) return;  // stopping with nothing queued
      place->Job = TPlace::TJob::Running;
      lock.unlock();
      try {
        (*place->Work)(worker);
      } catch (...) {
        place->Error = std::current_exception();
      }
      lock.lock();
      place->Job = TPlace::TJob::Done;
      place->Changed.notify_all();
    }
  }

  // Idle lanes are kept only for their recent count; without a bound an
  // address flood would keep one each.
  static constexpr std::size_t kMaxIdleLanes = 4096;
  void SweepIdleLanesLocked() {
    const TimePoint now = FClock();
    for (auto it = FLanes.begin(); it != FLanes.end();) {
      if (it->second.Places.empty() && !it->second.InRing && RecentOf(it->second, now) < 1)
        it = FLanes.erase(it);
      else
        ++it;
    }
  }

  const int FWorkers, FPlaces, FPerAddress;
  const std::chrono::milliseconds FMaxWait;
  TzelClock FClock;
  std::mutex FMutex;
  std::condition_variable FWork;
  TTaskCondition FOthers;  // places in Wait
  std::unordered_map<std::string, TLane> FLanes;
  std::deque<TTurn> FRing;  // lanes with queued checks, in serving order
  int FHeld = 0;                  // places held by addresses
  std::uint64_t FGeneration = 0;
  bool FStopping = false;
  std::vector<std::thread> FThreads;
};

void TzelSecurityServices::TPlaceDeleter::operator()(TPlace* p) const {
  if (p->Pool != nullptr) p->Pool->Leave(*p);
  delete p;
}

// ---------------------------------------------------------------------------
// The services

struct TzelSecurityServices::TDummy {
  enum class TState { None, Making, Made };
  std::mutex Mutex;
  TTaskCondition Ready;
  TState State = TState::None;  // guarded by Mutex
};

TzelSecurityServices::TzelSecurityServices(const TzelSecuritySettings& settings, TzelClock clock,
                                           std::shared_ptr<TzelThrottleStore> store)
    : FClock(std::move(clock)),
      FStore(std::move(store)),
      FDummy(std::make_unique<TDummy>()),
      FUnknownNames(kRepeatPeriod, std::max<std::size_t>(settings.MaxTrackedKeys, 1)) {
  if (settings.PasswordOpsLimit < kMinOpsLimit || settings.PasswordMemLimit < kMinMemLimit)
    throw Exception("Password hashing limits must be at least 2 passes and 64 MiB.");
  if (settings.PasswordOpsLimit > crypto_pwhash_OPSLIMIT_MAX || settings.PasswordMemLimit > crypto_pwhash_MEMLIMIT_MAX)
    throw Exception("Password hashing limits are too high.");
  if (settings.MaxConcurrentHashes < 0 || settings.MaxQueuedHashes < 0 || settings.MaxQueuedHashesPerAddress < 1 ||
      settings.MaxTurnWait.count() < 0)
    throw Exception("The password hashing queue's settings are out of range.");
  if (settings.FreeFailures < 1 || settings.FirstDelay.count() <= 0 || settings.MaxDelay < settings.FirstDelay ||
      settings.ForgetAfter < settings.MaxDelay || settings.MaxTrackedKeys < 1)
    throw Exception("Sign-in throttling settings are out of range.");
  if (settings.MinPasswordLength < 1) throw Exception("The shortest password must have at least one character.");
  if (settings.TrustedDeviceFor.count() <= 0) throw Exception("Trusted devices must be trusted for some time.");
  FSettings = Resolved(settings);
  core_detail::NeedSodium();
  if (!FClock) FClock = [] { return std::chrono::steady_clock::now(); };
  if (!FStore) FStore = std::make_shared<TzelMemoryThrottleStore>(FSettings);
  FHasher = std::make_unique<core_detail::TPasswordHasher>(FSettings.MaxConcurrentHashes);
  FPool = std::make_unique<THashPool>(FSettings, FClock);
  const TzelServerKeySettings& key = FSettings.ServerKey;
  FServerKey = std::make_unique<TzelSecretBox>(key.KeyText.empty() && key.KeyFile.empty()
                                                   ? TzelSecretBox::FromKeyText(TzelSecretBox::NewKeyText())
                                                   : TzelSecretBox::FromSettings(key));
}

TzelSecurityServices::~TzelSecurityServices() = default;

TzelSecurityServices::TimePoint TzelSecurityServices::Now() const { return FClock(); }

TzelSecurityServices::TPlacePtr TzelSecurityServices::EnterQueue(const std::string& address) {
  TPlacePtr place(new TPlace);
  place->Lane = address.empty() ? std::string() : ClientAddressKey(address);
  if (!FPool->Enter(*place)) return nullptr;
  return place;
}

bool TzelSecurityServices::RunIn(TPlace& place, const std::function<void(int)>& work) { return FPool->Run(place, work); }

std::optional<std::string> TzelSecurityServices::HashIn(TPlace& place, std::string_view plain) {
  std::string out;
  int rc = -1;
  const std::function<void(int)> work = [&](int worker) {
    rc = FHasher->Hash(worker, plain, FSettings.PasswordOpsLimit, FSettings.PasswordMemLimit, out);
  };
  if (!RunIn(place, work)) return std::nullopt;
  if (rc != 0) throw Exception("Not enough memory to hash the password.");
  return out;
}

std::optional<std::string> TzelSecurityServices::HashPasswordFor(std::string_view plain, const std::string& address) {
  const TPlacePtr place = EnterQueue(address);
  if (!place) return std::nullopt;
  return HashIn(*place, plain);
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
  // Made once, by the first comer; the others wait for it as tasks can (a
  // std::call_once would hold their threads while the hash is made).
  std::unique_lock lock(FDummy->Mutex);
  FDummy->Ready.wait(lock, [&] { return FDummy->State != TDummy::TState::Making; });
  if (FDummy->State == TDummy::TState::Made) return FDummyHash;
  FDummy->State = TDummy::TState::Making;
  lock.unlock();
  std::string hash;
  try {
    std::array<unsigned char, 32> secret{};
    randombytes_buf(secret.data(), secret.size());
    std::string random(reinterpret_cast<const char*>(secret.data()), secret.size());
    hash = HashPassword(random);
    sodium_memzero(random.data(), random.size());
  } catch (...) {
    lock.lock();
    FDummy->State = TDummy::TState::None;
    lock.unlock();
    FDummy->Ready.notify_all();
    throw;
  }
  lock.lock();
  FDummyHash = std::move(hash);
  FDummy->State = TDummy::TState::Made;
  lock.unlock();
  FDummy->Ready.notify_all();
  return FDummyHash;
}

TzelPasswordCheck TzelSecurityServices::CheckIn(TPlace& place, std::string_view stored, std::string_view plain) {
  // The dummy hash is made by whichever verification comes first, known
  // account or not, so that its one-off cost tells nothing either.
  const std::string& dummy = DummyHash();
  const bool usable = LooksLikeArgon2(stored);
  const std::string hash = usable ? std::string(stored) : dummy;
  int rc = -1;
  const std::function<void(int)> work = [&](int worker) { rc = FHasher->Verify(worker, hash, plain); };
  if (!RunIn(place, work)) return TzelPasswordCheck::Busy;
  return usable && rc == 0 ? TzelPasswordCheck::Matches : TzelPasswordCheck::DoesNotMatch;
}

TzelPasswordCheck TzelSecurityServices::CheckPassword(std::string_view stored, std::string_view plain,
                                                      const std::string& address) {
  DummyHash();  // made before the turn is taken, so that its time is not spent waiting
  const TPlacePtr place = EnterQueue(address);
  if (!place) return TzelPasswordCheck::Busy;
  return CheckIn(*place, stored, plain);
}

bool TzelSecurityServices::NeedsRehash(std::string_view stored) const {
  if (!LooksLikeArgon2(stored)) return true;
  const std::string hash(stored);
  // Also true for argon2i strings, which are moved to argon2id.
  return crypto_pwhash_str_needs_rehash(hash.c_str(), FSettings.PasswordOpsLimit, FSettings.PasswordMemLimit) != 0;
}

TzelHashingLoad TzelSecurityServices::HashingLoad() const { return FPool->Load(); }

// ---------------------------------------------------------------------------
// Throttling

std::vector<std::string> TzelSecurityServices::Keys(const std::string& account, const std::string& address,
                                                    TzelDevice device) const {
  // A trusted browser's attempts are counted under keys of their own.
  const std::string kind = device == TzelDevice::Trusted ? "trusted-" : "";
  std::vector<std::string> keys{kind + AccountKey(account)};
  if (!address.empty()) keys.push_back(kind + "address:" + ClientAddressKey(address));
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

std::optional<TzelSecurityServices::TRefusal> TzelSecurityServices::AccountRefusal(const TzelThrottleCount& c,
                                                                                 TimePoint now) const {
  const int failures = now - c.LastFailure >= FSettings.ForgetAfter ? 0 : c.Failures;
  if (failures >= FSettings.FreeFailures)
    if (auto wait = Remaining(c.LastFailure + Delay(failures), now)) return TRefusal{*wait, true};
  // Attempts under way may all fail: they may not take more than the free
  // failures left, nor run beside the one attempt allowed after a delay.
  if (c.Pending > 0 && failures + c.Pending >= FSettings.FreeFailures) return TRefusal{std::chrono::seconds{1}, false};
  return std::nullopt;
}

std::optional<TzelSecurityServices::TRefusal> TzelSecurityServices::AddressRefusal(const TzelThrottleCount& c,
                                                                                 TimePoint now) const {
  if (c.Failures >= FSettings.FreeFailures && now - c.LastFailure < FSettings.ForgetAfter)
    if (auto wait = Remaining(c.LastFailure + Delay(c.Failures), now)) return TRefusal{*wait, true};
  // Once the back-off has passed, one failure is forgiven: the address gets
  // one attempt, and a failure brings the same back-off again.
  const int failures = DecayedAddressFailures(c, now);
  if (c.Pending > 0 && failures + c.Pending >= FSettings.FreeFailures) return TRefusal{std::chrono::seconds{1}, false};
  return std::nullopt;
}

std::optional<TzelSecurityServices::TRefusal> TzelSecurityServices::Refusal(
    const std::vector<TzelThrottleCount>& counts, TimePoint now) const {
  std::optional<TRefusal> worst;
  for (const auto& r : {AccountRefusal(counts[0], now), counts.size() > 1 ? AddressRefusal(counts[1], now) : std::nullopt}) {
    if (!r) continue;
    // Failures counted outweigh attempts under way, the longer wait a shorter.
    if (!worst || r->Counted > worst->Counted || (r->Counted == worst->Counted && r->Wait > worst->Wait)) worst = r;
  }
  return worst;
}

std::optional<std::chrono::seconds> TzelSecurityServices::RefusedFor(const std::string& account,
                                                                     const std::string& address, TzelDevice device) {
  const auto now = Now();
  std::optional<TRefusal> refusal;
  FStore->Update(Keys(account, address, device), now, [&](std::vector<TzelThrottleCount>& c) { refusal = Refusal(c, now); });
  if (!refusal) return std::nullopt;
  return refusal->Wait;
}

std::optional<std::chrono::seconds> TzelSecurityServices::BeginAttempt(const std::string& account,
                                                                       const std::string& address, TzelDevice device) {
  const auto now = Now();
  std::optional<TRefusal> refusal;
  FStore->Update(Keys(account, address, device), now, [&](std::vector<TzelThrottleCount>& counts) {
    refusal = Refusal(counts, now);
    if (!refusal)
      for (TzelThrottleCount& c : counts) ++c.Pending;
  });
  if (!refusal) return std::nullopt;
  return refusal->Wait;
}

TzelAttemptStart TzelSecurityServices::BeginAttemptIn(TPlace& place, const std::string& account,
                                                      const std::string& address, TzelDevice device,
                                                      std::chrono::seconds& retryAfter) {
  // Attempts of other processes sharing the store end without telling this
  // one: it looks again this often while it waits.
  constexpr std::chrono::milliseconds kLookAgain{100};
  const std::vector<std::string> keys = Keys(account, address, device);
  for (;;) {
    const std::uint64_t seen = FPool->Generation();
    const auto now = Now();
    std::optional<TRefusal> refusal;
    FStore->Update(keys, now, [&](std::vector<TzelThrottleCount>& counts) {
      refusal = Refusal(counts, now);
      if (!refusal)
        for (TzelThrottleCount& c : counts) ++c.Pending;
    });
    if (!refusal) return TzelAttemptStart::Begun;
    if (refusal->Counted) {
      retryAfter = refusal->Wait;
      return TzelAttemptStart::Throttled;
    }
    if (!FPool->Wait(place, std::chrono::steady_clock::now() + kLookAgain, seen)) return TzelAttemptStart::Busy;
  }
}

void TzelSecurityServices::EndAttempt(const std::string& account, const std::string& address, TzelDevice device) {
  FStore->Update(Keys(account, address, device), Now(), [](std::vector<TzelThrottleCount>& counts) {
    for (TzelThrottleCount& c : counts)
      if (c.Pending > 0) --c.Pending;
  });
  FPool->Notify();
}

void TzelSecurityServices::RecordFailure(const std::string& account, const std::string& address,
                                         TzelDevice device) {
  const auto now = Now();
  FStore->Update(Keys(account, address, device), now, [&](std::vector<TzelThrottleCount>& counts) {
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

bool TzelSecurityServices::NoteUnknownName(const std::string& address, std::vector<TRepeatTally::TFolded>& due) {
  return FUnknownNames.Note(ClientAddressKey(address), Now(), due);
}

void TzelSecurityServices::RecordSuccess(const std::string& account, const std::string& /*address*/,
                                         TzelDevice device) {
  FStore->Update(Keys(account, "", device), Now(), [](std::vector<TzelThrottleCount>& counts) {
    counts[0].Failures = 0;
    counts[0].LastFailure = {};
  });
}

std::shared_ptr<TzelSecurityServices> TzelSecurityServices::ProcessDefault() {
  static const std::shared_ptr<TzelSecurityServices> services = std::make_shared<TzelSecurityServices>();
  return services;
}

// ---------------------------------------------------------------------------
// Device tokens

namespace {

// A token: version, the time it was made (seconds since 1970, big-endian),
// a nonce, and the digest of these and the account's name, in URL-safe
// base64.
constexpr unsigned char kTokenVersion = 1;
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kTokenBytes = 1 + 8 + kNonceBytes + kDigestBytes;
constexpr std::string_view kTokenPurpose = "qdevice1";
constexpr int kTokenVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

std::string TokenMessage(std::string_view head, const std::string& account) {
  std::string message(head);
  message += account;
  return message;
}

}  // namespace

std::string TzelSecurityServices::DeviceToken(const std::string& account,
                                              std::chrono::system_clock::time_point now) const {
  std::string token(1, static_cast<char>(kTokenVersion));
  const auto made = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((made >> shift) & 0xFF);
  token += core_detail::RandomBytes(kNonceBytes);
  token += FServerKey->Digest(kTokenPurpose, TokenMessage(token, account));
  return core_detail::ToBase64(token, kTokenVariant);
}

TzelDevice TzelSecurityServices::DeviceOf(std::string_view token, const std::string& account,
                                          std::chrono::system_clock::time_point now) const {
  std::string bytes;
  // Anything much longer is no token: not worth decoding.
  if (token.empty() || token.size() > 2 * kTokenBytes || !core_detail::FromBase64(token, kTokenVariant, bytes) ||
      bytes.size() != kTokenBytes || static_cast<unsigned char>(bytes[0]) != kTokenVersion)
    return TzelDevice::Untrusted;
  const std::string_view head = std::string_view(bytes).substr(0, kTokenBytes - kDigestBytes);
  const std::string expected = FServerKey->Digest(kTokenPurpose, TokenMessage(head, account));
  if (sodium_memcmp(expected.data(), bytes.data() + head.size(), kDigestBytes) != 0) return TzelDevice::Untrusted;
  std::uint64_t made = 0;
  for (int i = 1; i <= 8; ++i) made = made << 8 | static_cast<unsigned char>(bytes[i]);
  const auto age = now - std::chrono::system_clock::time_point(std::chrono::seconds(made));
  if (age > FSettings.TrustedDeviceFor || age < -std::chrono::minutes(1)) return TzelDevice::Untrusted;
  return TzelDevice::Trusted;
}

// ---------------------------------------------------------------------------
// Sign-in attempts

TzelSignInAttempt::TzelSignInAttempt(TzelSecurityServices& services, std::string account, std::string address,
                                     TzelDevice device)
    : FServices(services), FAccount(std::move(account)), FAddress(std::move(address)), FDevice(device) {
  FServices.DummyHash();  // made before the turn is taken, so that its time is not spent waiting
  FPlace = FServices.EnterQueue(FAddress);
  if (!FPlace) return;  // Busy
  FStart = FServices.BeginAttemptIn(*FPlace, FAccount, FAddress, FDevice, FRetryAfter);
  FEnded = FStart != TzelAttemptStart::Begun;
}

TzelSignInAttempt::~TzelSignInAttempt() {
  if (FEnded) return;
  CleanUpLogged("A sign-in attempt cut short could not be ended in the throttle",
                [this] { FServices.EndAttempt(FAccount, FAddress, FDevice); });
}

TzelPasswordCheck TzelSignInAttempt::Check(std::string_view stored, std::string_view plain) {
  return FServices.CheckIn(*FPlace, stored, plain);
}

std::optional<std::string> TzelSignInAttempt::Hash(std::string_view plain) { return FServices.HashIn(*FPlace, plain); }

void TzelSignInAttempt::Failed() { FServices.RecordFailure(FAccount, FAddress, FDevice); }

void TzelSignInAttempt::Succeeded() { FServices.RecordSuccess(FAccount, FAddress, FDevice); }

void TzelSignInAttempt::End() {
  FEnded = true;
  FServices.EndAttempt(FAccount, FAddress, FDevice);
}

}  // namespace quelm
