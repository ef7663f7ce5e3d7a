// Process-wide services of the security core: password hashing with a bound
// on the hashes computed at once, and the throttling of failed sign-ins.
//
// Passwords are stored only as libsodium argon2id strings (crypto_pwhash_str)
// and checked with crypto_pwhash_str_verify. Failed sign-ins are counted per
// account and per client address; after FreeFailures failures in a row the
// next attempts are refused, without looking at the password, until a delay
// has passed that doubles with every further failure up to MaxDelay. A
// success clears the counts of its account and its address. Nothing is ever
// locked for good: counts older than ForgetAfter are forgotten. Attempts
// under way count too, so guesses sent at the same time get no more checks
// than guesses sent one after another.
//
// Every security manager of the process (one per web session, say) should be
// given the same TzelSecurityServices, so that the counts and the hash bound
// are shared by all sessions.
//
// Thread safety: every member may be called from any thread at the same time.
// Lifetime: held by std::shared_ptr; each security manager keeps its own
// reference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quelm {

// The monotonic time that the throttle measures delays with; tests inject
// their own.
using TzelClock = std::function<std::chrono::steady_clock::time_point()>;

// The limits of hashing and throttling; a plain value, copied into the
// services at construction.
struct TzelSecuritySettings {
  // argon2id work factors of newly computed hashes. They may be raised above
  // libsodium's interactive limits (2 passes, 64 MiB) but never set below
  // them; hashes made with other limits are re-hashed at the next sign-in.
  std::uint64_t PasswordOpsLimit = 2;
  std::size_t PasswordMemLimit = std::size_t{64} * 1024 * 1024;
  // At most this many hashes (or verifications) run at once; further callers
  // wait. Bounds memory at about MaxConcurrentHashes * PasswordMemLimit.
  int MaxConcurrentHashes = 2;

  // Failures in a row that are allowed before attempts are refused.
  int FreeFailures = 5;
  // Delay after the FreeFailures-th failure; doubled for each later one.
  std::chrono::seconds FirstDelay{30};
  std::chrono::seconds MaxDelay{15 * 60};
  // Counts whose last failure is older than this are forgotten.
  std::chrono::seconds ForgetAfter{24 * 60 * 60};
  // Above this many tracked accounts plus addresses, the next failure sweeps
  // out forgotten counts and, if still above, counts that refuse nothing yet;
  // counts that refuse attempts are always kept. Overlong names and addresses
  // are tracked by their digest.
  std::size_t MaxTrackedKeys = 100000;
};

class TzelSecurityServices {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // REQUIRES: PasswordOpsLimit >= 2, PasswordMemLimit >= 64 MiB,
  // MaxConcurrentHashes >= 1, FreeFailures >= 1, FirstDelay > 0,
  // ForgetAfter >= MaxDelay >= FirstDelay, MaxTrackedKeys >= 1; otherwise
  // raises Exception. An empty clock means
  // std::chrono::steady_clock. Raises Exception when libsodium cannot start.
  explicit TzelSecurityServices(TzelSecuritySettings settings = {}, TzelClock clock = {});
  ~TzelSecurityServices();
  TzelSecurityServices(const TzelSecurityServices&) = delete;
  TzelSecurityServices& operator=(const TzelSecurityServices&) = delete;

  const TzelSecuritySettings& Settings() const { return FSettings; }
  TimePoint Now() const;

  // The services every security manager of this process uses unless it is
  // given its own: one throttling state per process, so a client cannot
  // escape its count by starting another session. Made at the first call,
  // with the default settings; kept until the program ends.
  static std::shared_ptr<TzelSecurityServices> ProcessDefault();

  // The argon2id string of `plain`, with fresh salt. Waits for a free hash
  // slot. Raises Exception when the memory cannot be had.
  std::string HashPassword(std::string_view plain);
  // Whether `plain` matches the stored argon2id string. A stored value that is
  // empty or not an argon2 string matches nothing, but costs one full
  // verification against a dummy hash all the same, so the time taken does not
  // tell an unknown account from a wrong password.
  bool VerifyPassword(std::string_view stored, std::string_view plain);
  // Whether a stored hash was made with other limits than the current ones.
  bool NeedsRehash(std::string_view stored) const;

  // How long attempts for this account or from this address are still
  // refused; nullopt when an attempt may be made. An empty address is not
  // tracked. Attempts under way (BeginAttempt) count as failures that may
  // still come: while they could use up the free failures, or any are under
  // way once the free failures are spent, the answer is 1 second.
  std::optional<std::chrono::seconds> RefusedFor(const std::string& account, const std::string& address);
  // RefusedFor and, when nothing is refused, marks one attempt as under way,
  // in one step, so attempts made at the same time cannot all pass before
  // their failures are counted. REQUIRES: every attempt begun (nullopt
  // returned) is ended by exactly one EndAttempt with the same names, after
  // its RecordFailure or RecordSuccess.
  std::optional<std::chrono::seconds> BeginAttempt(const std::string& account, const std::string& address);
  // Ends an attempt begun by BeginAttempt; an unmatched call does nothing.
  void EndAttempt(const std::string& account, const std::string& address);
  void RecordFailure(const std::string& account, const std::string& address);
  void RecordSuccess(const std::string& account, const std::string& address);

 private:
  struct TFailures {
    int Count = 0;
    TimePoint Last{};
    int Pending = 0;  // attempts under way
  };
  class THashSlot;
  using TFailureMap = std::unordered_map<std::string, TFailures>;
  std::optional<std::chrono::seconds> RefusedForLocked(const TFailureMap& map, const std::string& key,
                                                       TimePoint now) const;
  std::optional<std::chrono::seconds> RefusedForLocked(const std::string& accountKey, const std::string& address,
                                                       const std::string& addressKey, TimePoint now) const;
  void CountFailureLocked(TFailureMap& map, const std::string& key, TimePoint now);
  void SweepLocked(TimePoint now);
  const std::string& DummyHash();

  TzelSecuritySettings FSettings;
  TzelClock FClock;

  std::mutex FHashMutex;
  std::condition_variable FHashFree;
  int FHashesRunning = 0;

  std::once_flag FDummyOnce;
  std::string FDummyHash;

  std::mutex FThrottleMutex;
  TFailureMap FAccounts;
  TFailureMap FAddresses;
};

}  // namespace quelm
