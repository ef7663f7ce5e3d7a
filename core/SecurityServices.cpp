#include <quelm/core/SecurityServices.h>

#include <sodium.h>

#include <algorithm>
#include <array>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

namespace {

constexpr std::uint64_t kMinOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMinMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
static_assert(kMinOpsLimit == 2 && kMinMemLimit == std::size_t{64} * 1024 * 1024,
              "the settings' defaults are libsodium's interactive limits");

// Throttle keys are the account names and addresses as given, except that
// overlong ones are replaced by their digest, so hostile input cannot make
// the tables large.
std::string ThrottleKey(const std::string& s) {
  constexpr std::size_t kMaxKey = 128;
  if (s.size() <= kMaxKey) return s;
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(s.data()), s.size(), nullptr, 0);
  std::string key = "#";
  static const char* hex = "0123456789abcdef";
  for (unsigned char b : digest) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

bool LooksLikeArgon2(std::string_view s) {
  return s.size() < crypto_pwhash_STRBYTES && (s.starts_with("$argon2id$") || s.starts_with("$argon2i$"));
}

}  // namespace

// Holds one of the MaxConcurrentHashes slots for the duration of a hash or a
// verification.
class TzelSecurityServices::THashSlot {
 public:
  explicit THashSlot(TzelSecurityServices& s) : FServices(s) {
    std::unique_lock lock(s.FHashMutex);
    s.FHashFree.wait(lock, [&] { return s.FHashesRunning < s.FSettings.MaxConcurrentHashes; });
    ++s.FHashesRunning;
  }
  ~THashSlot() {
    {
      std::lock_guard lock(FServices.FHashMutex);
      --FServices.FHashesRunning;
    }
    FServices.FHashFree.notify_one();
  }
  THashSlot(const THashSlot&) = delete;
  THashSlot& operator=(const THashSlot&) = delete;

 private:
  TzelSecurityServices& FServices;
};

TzelSecurityServices::TzelSecurityServices(TzelSecuritySettings settings, TzelClock clock)
    : FSettings(settings), FClock(std::move(clock)) {
  if (FSettings.PasswordOpsLimit < kMinOpsLimit || FSettings.PasswordMemLimit < kMinMemLimit)
    throw Exception("Password hashing limits must be at least 2 passes and 64 MiB.");
  if (FSettings.PasswordOpsLimit > crypto_pwhash_OPSLIMIT_MAX || FSettings.PasswordMemLimit > crypto_pwhash_MEMLIMIT_MAX)
    throw Exception("Password hashing limits are too high.");
  if (FSettings.MaxConcurrentHashes < 1) throw Exception("At least one password hash must be allowed at a time.");
  if (FSettings.FreeFailures < 1 || FSettings.FirstDelay.count() <= 0 || FSettings.MaxDelay < FSettings.FirstDelay ||
      FSettings.ForgetAfter < FSettings.MaxDelay || FSettings.MaxTrackedKeys < 1)
    throw Exception("Sign-in throttling settings are out of range.");
  if (sodium_init() < 0) throw Exception("The cryptographic library could not be initialised.");
  if (!FClock) FClock = [] { return std::chrono::steady_clock::now(); };
}

TzelSecurityServices::~TzelSecurityServices() = default;

TzelSecurityServices::TimePoint TzelSecurityServices::Now() const { return FClock(); }

std::string TzelSecurityServices::HashPassword(std::string_view plain) {
  std::array<char, crypto_pwhash_STRBYTES> out{};
  int rc;
  {
    THashSlot slot(*this);
    rc = crypto_pwhash_str(out.data(), plain.data(), plain.size(), FSettings.PasswordOpsLimit,
                           FSettings.PasswordMemLimit);
  }
  if (rc != 0) throw Exception("Not enough memory to hash the password.");
  return std::string(out.data());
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

bool TzelSecurityServices::VerifyPassword(std::string_view stored, std::string_view plain) {
  // The dummy hash is made by whichever verification comes first, known
  // account or not, so that its one-off cost tells nothing either.
  const std::string& dummy = DummyHash();
  const bool usable = LooksLikeArgon2(stored);
  const std::string hash = usable ? std::string(stored) : dummy;
  int rc;
  {
    THashSlot slot(*this);
    rc = crypto_pwhash_str_verify(hash.c_str(), plain.data(), plain.size());
  }
  return usable && rc == 0;
}

bool TzelSecurityServices::NeedsRehash(std::string_view stored) const {
  if (!LooksLikeArgon2(stored)) return true;
  const std::string hash(stored);
  // Also true for argon2i strings, which are moved to argon2id.
  return crypto_pwhash_str_needs_rehash(hash.c_str(), FSettings.PasswordOpsLimit, FSettings.PasswordMemLimit) != 0;
}

std::optional<std::chrono::seconds> TzelSecurityServices::RefusedForLocked(const TFailureMap& map,
                                                                           const std::string& key,
                                                                           TimePoint now) const {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  const TFailures& f = it->second;
  const int count = now - f.Last >= FSettings.ForgetAfter ? 0 : f.Count;
  if (count >= FSettings.FreeFailures) {
    // The delay doubles with each failure past the free ones.
    auto delay = FSettings.FirstDelay;
    for (int i = FSettings.FreeFailures; i < count && delay < FSettings.MaxDelay; ++i) delay *= 2;
    delay = std::min(delay, FSettings.MaxDelay);
    const auto until = f.Last + delay;
    if (now < until) return std::max(std::chrono::ceil<std::chrono::seconds>(until - now), std::chrono::seconds{1});
  }
  // Attempts under way may all fail: they may not take more than the free
  // failures left, nor run beside the one attempt allowed after a delay.
  if (f.Pending > 0 && count + f.Pending >= FSettings.FreeFailures) return std::chrono::seconds{1};
  return std::nullopt;
}

std::optional<std::chrono::seconds> TzelSecurityServices::RefusedForLocked(const std::string& accountKey,
                                                                           const std::string& address,
                                                                           const std::string& addressKey,
                                                                           TimePoint now) const {
  auto a = RefusedForLocked(FAccounts, accountKey, now);
  std::optional<std::chrono::seconds> b;
  if (!address.empty()) b = RefusedForLocked(FAddresses, addressKey, now);
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

std::optional<std::chrono::seconds> TzelSecurityServices::RefusedFor(const std::string& account,
                                                                     const std::string& address) {
  const auto now = Now();
  const std::string accountKey = ThrottleKey(account), addressKey = ThrottleKey(address);
  std::lock_guard lock(FThrottleMutex);
  return RefusedForLocked(accountKey, address, addressKey, now);
}

std::optional<std::chrono::seconds> TzelSecurityServices::BeginAttempt(const std::string& account,
                                                                       const std::string& address) {
  const auto now = Now();
  const std::string accountKey = ThrottleKey(account), addressKey = ThrottleKey(address);
  std::lock_guard lock(FThrottleMutex);
  if (auto wait = RefusedForLocked(accountKey, address, addressKey, now)) return wait;
  ++FAccounts[accountKey].Pending;
  if (!address.empty()) ++FAddresses[addressKey].Pending;
  return std::nullopt;
}

void TzelSecurityServices::EndAttempt(const std::string& account, const std::string& address) {
  const std::string accountKey = ThrottleKey(account), addressKey = ThrottleKey(address);
  auto end = [](TFailureMap& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end() || it->second.Pending == 0) return;
    // An entry that holds nothing more is dropped, so attempts alone do not
    // fill the tables.
    if (--it->second.Pending == 0 && it->second.Count == 0) map.erase(it);
  };
  std::lock_guard lock(FThrottleMutex);
  end(FAccounts, accountKey);
  if (!address.empty()) end(FAddresses, addressKey);
}

void TzelSecurityServices::CountFailureLocked(TFailureMap& map, const std::string& key,
                                              TimePoint now) {
  auto& f = map[key];
  if (f.Count > 0 && now - f.Last >= FSettings.ForgetAfter) f.Count = 0;
  if (f.Count < 1000000) ++f.Count;
  f.Last = now;
}

void TzelSecurityServices::SweepLocked(TimePoint now) {
  // First what is forgotten anyway; if that is not enough, the counts that
  // refuse nothing yet, so that every refusal in force is kept.
  auto sweep = [&](TFailureMap& map, bool belowLimitToo) {
    for (auto it = map.begin(); it != map.end();) {
      if (it->second.Pending == 0 && (now - it->second.Last >= FSettings.ForgetAfter ||
                                      (belowLimitToo && it->second.Count < FSettings.FreeFailures)))
        it = map.erase(it);
      else
        ++it;
    }
  };
  for (bool belowLimitToo : {false, true}) {
    if (FAccounts.size() + FAddresses.size() <= FSettings.MaxTrackedKeys) return;
    sweep(FAccounts, belowLimitToo);
    sweep(FAddresses, belowLimitToo);
  }
}

void TzelSecurityServices::RecordFailure(const std::string& account, const std::string& address) {
  const auto now = Now();
  const std::string accountKey = ThrottleKey(account), addressKey = ThrottleKey(address);
  std::lock_guard lock(FThrottleMutex);
  CountFailureLocked(FAccounts, accountKey, now);
  if (!address.empty()) CountFailureLocked(FAddresses, addressKey, now);
  if (FAccounts.size() + FAddresses.size() > FSettings.MaxTrackedKeys) SweepLocked(now);
}

void TzelSecurityServices::RecordSuccess(const std::string& account, const std::string& address) {
  const std::string accountKey = ThrottleKey(account), addressKey = ThrottleKey(address);
  // An entry with attempts under way stays, cleared, for their EndAttempt.
  auto clear = [](TFailureMap& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    if (it->second.Pending > 0)
      it->second = TFailures{0, {}, it->second.Pending};
    else
      map.erase(it);
  };
  std::lock_guard lock(FThrottleMutex);
  clear(FAccounts, accountKey);
  if (!address.empty()) clear(FAddresses, addressKey);
}

std::shared_ptr<TzelSecurityServices> TzelSecurityServices::ProcessDefault() {
  static const std::shared_ptr<TzelSecurityServices> services = std::make_shared<TzelSecurityServices>();
  return services;
}

}  // namespace quelm
