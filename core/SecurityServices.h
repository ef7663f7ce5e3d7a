// Process-wide services of the security core: password hashing on a worker
// pool of its own, and the throttling of failed sign-ins.
//
// Passwords are stored only as libsodium argon2id strings (crypto_pwhash_str)
// and checked with crypto_pwhash_str_verify. Hashing and verification run on
// a bounded pool of workers fed by a queue of MaxQueuedHashes places. A
// sign-in holds one place from its start to its end (TzelSignInAttempt), a
// single check or hash for as long as it takes, so the threads that wait for
// hashing number at most the places. The queue is work-conserving: while
// places are free, any client address takes as many as it asks for. Only
// when it is full do addresses take turns: an address holding more than
// MaxQueuedHashesPerAddress places, or else the one served most lately, gives
// its newest waiting place to a newcomer that holds less, so a flood from
// one address or from many cannot take every place from a legitimate
// sign-in. Waiting checks are served address by address in turn (round
// robin), one not served lately first, so a sign-in that comes during a
// flood waits for the checks running, not for a round of the flood; but a
// check that has waited two seconds is passed by nobody, so that a flood
// from ever new addresses cannot keep an address served lately waiting
// until its turn runs out. A check
// that finds no place is answered Busy at once; one that is not started
// within MaxTurnWait is answered Busy then. The workers have the hashes
// computed in a helper process, forked when the services are made: each hash
// maps and unmaps its memory, which inside the program would make every
// thread that allocates wait. The helper is forked only while the program
// runs a single thread (a child forked beside other threads could hang in
// the allocator), so make the services in main, before any thread starts
// (the helper then also keeps only the few pages the program had); services
// made later (on a request's thread, or beside other services, whose
// workers are threads) start no helper, say so in the library's log and
// have the workers compute themselves, as they do where no helper can be
// started.
//
// Failed sign-ins are counted per account and per client address (an IPv4
// address, an IPv6 /64). After FreeFailures failures the next attempts are
// refused, without looking at the password, until a delay has passed that
// doubles with every further failure up to MaxDelay. A success clears the
// count of its account only: an address's count is never cleared by a
// success, which anyone holding an account of their own could bring about,
// but decays by one failure for every back-off period of that address that
// passes without a new one. Nothing is ever locked for good: account counts
// older than ForgetAfter are forgotten. Attempts under way count too, so
// guesses sent at the same time get no more checks than guesses sent one
// after another: an attempt that those under way could push past the free
// failures waits for them to end (within MaxTurnWait) and is then judged by
// what they counted. The counts live in a TzelThrottleStore, by default one
// in memory; a store shared by several processes makes them share the
// throttle.
//
// A browser that has signed in to an account keeps a device token for it
// (DeviceToken, in a cookie), made anew at every sign-in. Attempts that
// carry a valid one for the account they name are Trusted and counted under
// keys of their own, apart from all others: failures from elsewhere, however
// many, delay only untrusted attempts, so guessers who know an account's
// name cannot lock its owner out, while a trusted browser gets no more
// guesses than FreeFailures either. A token is a keyed digest under the
// server key (ServerKey) of its account, the time it was made and a random
// nonce; it shows no name and cannot be made without the key. Processes
// that share a throttle store should share the key too, or each trusts only
// its own tokens.
//
// Every security manager of the process (one per web session, say) should be
// given the same TzelSecurityServices, so that the counts and the hashing
// pool are shared by all sessions.
//
// Thread safety: every member may be called from any thread at the same time.
// Lifetime: held by std::shared_ptr; each security manager keeps its own
// reference. The destructor waits for the hashes under way; no call may be
// in progress or begin once it has started, and no TzelSignInAttempt may
// outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <quelm/core/SecretBox.h>
#include <quelm/platform/rtl/RepeatTally.h>

namespace quelm {

namespace core_detail {
class TPasswordHasher;
}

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
  // Workers that hash and verify, each needing PasswordMemLimit while it
  // works. 0 = one per core, as many as half the machine's memory allows (at
  // least one); a number whose memory the machine does not have is refused.
  int MaxConcurrentHashes = 0;
  // Places in the hashing queue: sign-ins under way and checks waiting or
  // being worked on; 0 = eight per worker, at least 32. The callers that
  // wait for hashing are never more than this.
  int MaxQueuedHashes = 0;
  // An address's share of the places while the queue is full: an address
  // holding this many takes no place from another, and one holding more
  // gives its newest waiting places up first. While places are free it does
  // not limit anybody.
  int MaxQueuedHashesPerAddress = 2;
  // How long a sign-in or a check may wait for its turn (for a worker, and
  // for the attempts under way of its account and address) before it is
  // answered Busy; measured on the steady clock, whatever clock the services
  // are given. A check that has started is always finished.
  std::chrono::milliseconds MaxTurnWait{10000};

  // Failures allowed before attempts are refused.
  int FreeFailures = 5;
  // Delay after the FreeFailures-th failure; doubled for each later one.
  std::chrono::seconds FirstDelay{30};
  std::chrono::seconds MaxDelay{15 * 60};
  // Counts whose last failure is older than this are forgotten.
  std::chrono::seconds ForgetAfter{24 * 60 * 60};
  // Above this many tracked accounts plus addresses, the in-memory store
  // sweeps out forgotten counts and, if still above, counts that refuse
  // nothing yet; counts that refuse attempts are always kept. Overlong names
  // and addresses are tracked by their digest.
  std::size_t MaxTrackedKeys = 100000;

  // The shortest new password accepted, in characters (UTF-8 code points);
  // at least 1, so an empty password is never set.
  int MinPasswordLength = 8;

  // The server key device tokens are made with (TzelSecretBox): the key
  // itself or a key file, made at the first start when CreateKeyFile is
  // set. Neither set: a new random key for the life of the services, so
  // that tokens last until the process ends.
  TzelServerKeySettings ServerKey;
  // How long a device token trusts its browser after the sign-in that made
  // it.
  std::chrono::seconds TrustedDeviceFor{180 * 24 * 60 * 60};
};

// Whether a sign-in attempt comes from a browser that has signed in to its
// account before (a valid device token), and is throttled apart.
enum class TzelDevice { Untrusted, Trusted };

// One count of the throttle; a plain value.
struct TzelThrottleCount {
  int Failures = 0;
  std::chrono::steady_clock::time_point LastFailure{};
  int Pending = 0;  // attempts under way
  bool IsZero() const { return Failures == 0 && Pending == 0; }
};

// Where the throttle keeps its counts, one per key ("account:" + name,
// "address:" + client key). The services keep no counts of their own, so an
// implementation over a shared database lets processes share their throttle.
// Thread safety: Update may be called from any thread at once. Lifetime: held
// by std::shared_ptr by the services that use it.
class TzelThrottleStore {
 public:
  virtual ~TzelThrottleStore() = default;
  // Reads the counts of `keys` (a zero count for a key not stored), lets
  // `change` alter them in place, and stores the result, as one step: no
  // other Update of any of these keys comes in between. A count left at zero
  // need not be kept. `now` is the time of the step, by the services' clock.
  // Raises what the store raises; then nothing is stored.
  virtual void Update(const std::vector<std::string>& keys, std::chrono::steady_clock::time_point now,
                      const std::function<void(std::vector<TzelThrottleCount>&)>& change) = 0;
};

// The store of one process, in memory, bounded by MaxTrackedKeys as the
// settings describe.
class TzelMemoryThrottleStore : public TzelThrottleStore {
 public:
  explicit TzelMemoryThrottleStore(const TzelSecuritySettings& settings);
  void Update(const std::vector<std::string>& keys, std::chrono::steady_clock::time_point now,
              const std::function<void(std::vector<TzelThrottleCount>&)>& change) override;
  std::size_t Count() const;

 private:
  void SweepLocked(std::chrono::steady_clock::time_point now);
  TzelSecuritySettings FSettings;
  mutable std::mutex FMutex;
  std::unordered_map<std::string, TzelThrottleCount> FCounts;
};

// The answer of a password check queued for a client address.
enum class TzelPasswordCheck {
  Matches,
  DoesNotMatch,
  Busy,  // no place in the queue, or no turn within MaxTurnWait: nothing was checked
};

// How a sign-in attempt began (TzelSignInAttempt).
enum class TzelAttemptStart {
  Begun,      // counted as under way; its check may be made
  Throttled,  // refused for the failures counted, for RetryAfter
  Busy,       // no place in the hashing queue, or no turn within MaxTurnWait
};

// How far the hashing queue is taken up at a moment; a plain value.
struct TzelHashingLoad {
  int Held = 0;     // places held by client addresses
  int Queued = 0;   // checks waiting for a worker
  int Running = 0;  // checks being worked on
};

class TzelSignInAttempt;

class TzelSecurityServices {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // REQUIRES: PasswordOpsLimit >= 2, PasswordMemLimit >= 64 MiB,
  // MaxConcurrentHashes >= 0 and within the machine's memory,
  // MaxQueuedHashes >= 0, MaxQueuedHashesPerAddress >= 1, MaxTurnWait >= 0,
  // FreeFailures >= 1, FirstDelay > 0, ForgetAfter >= MaxDelay >= FirstDelay,
  // MaxTrackedKeys >= 1, MinPasswordLength >= 1, TrustedDeviceFor > 0;
  // otherwise raises Exception. An empty clock means
  // std::chrono::steady_clock; an empty store, one in memory. Raises
  // Exception when libsodium cannot start, and what TzelSecretBox raises for
  // a ServerKey it cannot use.
  explicit TzelSecurityServices(const TzelSecuritySettings& settings = {}, TzelClock clock = {},
                                std::shared_ptr<TzelThrottleStore> store = nullptr);
  ~TzelSecurityServices();
  TzelSecurityServices(const TzelSecurityServices&) = delete;
  TzelSecurityServices& operator=(const TzelSecurityServices&) = delete;

  // The settings, with MaxConcurrentHashes and MaxQueuedHashes resolved.
  const TzelSecuritySettings& Settings() const { return FSettings; }
  TimePoint Now() const;

  // The services every security manager of this process uses unless it is
  // given its own: one throttling state per process, so a client cannot
  // escape its count by starting another session. Made at the first call,
  // with the default settings; kept until the program ends. A program whose
  // managers use it calls it in main, before starting threads (see above).
  static std::shared_ptr<TzelSecurityServices> ProcessDefault();

  // The argon2id string of `plain`, with fresh salt, computed by the pool.
  // Waits for its turn; never Busy. Raises Exception when the memory cannot
  // be had.
  std::string HashPassword(std::string_view plain);
  // The same for a client address, in that address's turn; nullopt (nothing
  // computed) when no place could be had or no turn came within MaxTurnWait.
  std::optional<std::string> HashPasswordFor(std::string_view plain, const std::string& address);
  // Whether `plain` matches the stored argon2id string, checked by the pool
  // in the turn of `address` ("" = the program's own check, which waits for
  // its turn and is never Busy); Busy when no place could be had or no turn
  // came within MaxTurnWait. A stored value that is empty or not an
  // argon2 string matches nothing, but costs one full verification against a
  // dummy hash all the same, so the time taken does not tell an unknown
  // account from a wrong password.
  TzelPasswordCheck CheckPassword(std::string_view stored, std::string_view plain, const std::string& address);
  bool VerifyPassword(std::string_view stored, std::string_view plain) {
    return CheckPassword(stored, plain, "") == TzelPasswordCheck::Matches;
  }
  // Whether a stored hash was made with other limits than the current ones.
  bool NeedsRehash(std::string_view stored) const;
  // The queue's load now (for monitoring; it may change at once).
  TzelHashingLoad HashingLoad() const;

  // The longest new password accepted, in bytes.
  static constexpr std::size_t kMaxPasswordBytes = 1024;
  // The rules for a password about to be set (not for one being checked at
  // sign-in, so an older, shorter password still signs in): at least
  // MinPasswordLength characters and at most kMaxPasswordBytes bytes.
  // Raises EUserError "The password must be at least N characters long." or
  // "The password must be at most 1024 bytes long.".
  void CheckNewPassword(std::string_view plain) const;

  // How long attempts for this account or from this address are still
  // refused; nullopt when an attempt may be made. An empty address is not
  // tracked. Attempts under way (BeginAttempt) count as failures that may
  // still come: while they could use up the free failures, or any are under
  // way once the free failures are spent, the answer is 1 second.
  // `device` chooses the counts: a Trusted attempt's are its own.
  std::optional<std::chrono::seconds> RefusedFor(const std::string& account, const std::string& address,
                                                 TzelDevice device = TzelDevice::Untrusted);
  // RefusedFor and, when nothing is refused, marks one attempt as under way,
  // in one step, so attempts made at the same time cannot all pass before
  // their failures are counted. REQUIRES: every attempt begun (nullopt
  // returned) is ended by exactly one EndAttempt with the same names, after
  // its RecordFailure or RecordSuccess.
  std::optional<std::chrono::seconds> BeginAttempt(const std::string& account, const std::string& address,
                                                   TzelDevice device = TzelDevice::Untrusted);
  // Ends an attempt begun by BeginAttempt, and wakes the attempts waiting
  // for it; an unmatched call does nothing.
  void EndAttempt(const std::string& account, const std::string& address, TzelDevice device = TzelDevice::Untrusted);
  void RecordFailure(const std::string& account, const std::string& address,
                     TzelDevice device = TzelDevice::Untrusted);
  // Clears the account's count of that kind; the address's stays (see
  // above), and so do the counts of the other kind.
  void RecordSuccess(const std::string& account, const std::string& address,
                     TzelDevice device = TzelDevice::Untrusted);

  // A device token for `account`, made at `now`, for the browser that has
  // just signed in to it to keep (text fit for a cookie's value).
  std::string DeviceToken(const std::string& account, std::chrono::system_clock::time_point now) const;
  // Trusted when `token` is a DeviceToken of this key for `account` made no
  // longer than TrustedDeviceFor before `now` (nor more than a minute after
  // it); Untrusted for anything else: "", another account's, an altered or
  // expired one, one of another key.
  TzelDevice DeviceOf(std::string_view token, const std::string& account,
                      std::chrono::system_clock::time_point now) const;

  // Failed and refused sign-ins for names that are no account, from one
  // client address (an IPv6 /64 counting as one), are recorded as one audit
  // entry per address per minute with a count (TRepeatTally over the
  // services' clock), so that a flood of made-up names cannot fill the
  // trail: true when this one is to be recorded on its own. `due` gets the
  // counts of earlier ones that are due to be recorded, keyed by address.
  bool NoteUnknownName(const std::string& address, std::vector<TRepeatTally::TFolded>& due);

 private:
  friend class TzelSignInAttempt;
  class THashPool;
  struct TPlace;
  struct TPlaceDeleter {
    void operator()(TPlace* p) const;
  };
  using TPlacePtr = std::unique_ptr<TPlace, TPlaceDeleter>;
  // Why an attempt may not be made now: for the failures counted (Counted),
  // or only until the attempts under way have ended.
  struct TRefusal {
    std::chrono::seconds Wait{0};
    bool Counted = false;
  };
  std::vector<std::string> Keys(const std::string& account, const std::string& address, TzelDevice device) const;
  std::optional<TRefusal> AccountRefusal(const TzelThrottleCount& c, TimePoint now) const;
  std::optional<TRefusal> AddressRefusal(const TzelThrottleCount& c, TimePoint now) const;
  std::chrono::seconds Delay(int failures) const;
  int DecayedAddressFailures(const TzelThrottleCount& c, TimePoint now) const;
  std::optional<TRefusal> Refusal(const std::vector<TzelThrottleCount>& counts, TimePoint now) const;
  // A place in the queue for `address`; null when none can be had.
  TPlacePtr EnterQueue(const std::string& address);
  // Runs `work` in the turn of `place`; false when it was not run.
  bool RunIn(TPlace& place, const std::function<void(int)>& work);
  TzelPasswordCheck CheckIn(TPlace& place, std::string_view stored, std::string_view plain);
  std::optional<std::string> HashIn(TPlace& place, std::string_view plain);
  // BeginAttempt for the holder of `place`, waiting (within its turn) while
  // only the attempts under way refuse it.
  TzelAttemptStart BeginAttemptIn(TPlace& place, const std::string& account, const std::string& address,
                                  TzelDevice device, std::chrono::seconds& retryAfter);
  const std::string& DummyHash();

  TzelSecuritySettings FSettings;
  TzelClock FClock;
  std::shared_ptr<TzelThrottleStore> FStore;
  // Declared before the pool, whose workers use it: it goes after them.
  std::unique_ptr<core_detail::TPasswordHasher> FHasher;
  std::unique_ptr<THashPool> FPool;

  struct TDummy;  // how far the dummy hash is made
  std::unique_ptr<TDummy> FDummy;
  std::string FDummyHash;
  TRepeatTally FUnknownNames;
  std::unique_ptr<TzelSecretBox> FServerKey;
};

// One sign-in attempt, from its start to its end: a place in the hashing
// queue for its client address, held until the object goes, and a mark in
// the throttle's counts of its account and address as an attempt under way
// (BeginAttempt), until End. Making one waits, within MaxTurnWait, for a
// place and for the attempts under way that hold it back; Start() tells how
// it began. A begun attempt is decided with Failed or Succeeded (or
// neither, when nothing was checked) and then ended with End, so that a
// throttle store that cannot be reached fails the request like any other
// store. An attempt cut short by an exception is ended by the destructor,
// which only logs what it cannot end: an attempt left marked under way
// merely holds back its account and address until the store forgets it.
// Thread safety: one thread at a time. Lifetime: must not outlive its
// services.
class TzelSignInAttempt {
 public:
  // `address` "" is not throttled by address; its check waits its turn and
  // is never refused a place. `device` chooses the counts it is judged and
  // counted by. Raises what the throttle's store raises; then nothing is
  // under way.
  TzelSignInAttempt(TzelSecurityServices& services, std::string account, std::string address,
                    TzelDevice device = TzelDevice::Untrusted);
  ~TzelSignInAttempt();
  TzelSignInAttempt(const TzelSignInAttempt&) = delete;
  TzelSignInAttempt& operator=(const TzelSignInAttempt&) = delete;

  TzelAttemptStart Start() const { return FStart; }
  bool Begun() const { return FStart == TzelAttemptStart::Begun; }
  // For Throttled: how long attempts are refused.
  std::chrono::seconds RetryAfter() const { return FRetryAfter; }

  // CheckPassword and HashPasswordFor in this attempt's place. REQUIRES:
  // Begun(). A check is Busy (a hash nullopt) only when its place was given
  // to a newcomer or it found no turn within MaxTurnWait.
  TzelPasswordCheck Check(std::string_view stored, std::string_view plain);
  std::optional<std::string> Hash(std::string_view plain);
  // RecordFailure or RecordSuccess of its account and address. REQUIRES:
  // Begun() and not ended.
  void Failed();
  void Succeeded();
  // Ends the attempt (EndAttempt). REQUIRES: Begun() and not ended. Raises
  // what the throttle's store raises; the attempt counts as ended either way.
  void End();

 private:
  TzelSecurityServices& FServices;
  const std::string FAccount;
  const std::string FAddress;
  const TzelDevice FDevice;
  TzelSecurityServices::TPlacePtr FPlace;
  TzelAttemptStart FStart = TzelAttemptStart::Busy;
  std::chrono::seconds FRetryAfter{0};
  bool FEnded = true;
};

}  // namespace quelm
