// Forgotten-password resets by a mailed link: the link's token, where it is
// kept, and how often one may be asked for.
//
// A token is 32 random bytes in base64url (43 characters), handed out once,
// to be put in the link; the store keeps only its digest (BLAKE2b), so
// whoever reads the store cannot use a link that is still valid. A token is
// valid for Lifetime (30 minutes) and for one use: redeeming it removes it
// and every other token of the same account, so no older mail still opens
// the door once the password was set.
//
// Requests are throttled per account and per client address (an IPv4
// address, an IPv6 /64): a burst, then one more per period, each counted
// whether or not the name matched an account, so the throttle tells an
// asker nothing either. A refused request is not counted. The counts live in
// a TzelThrottleStore, the same kind that counts failed sign-ins, under keys
// of their own ("reset-account:", "reset-address:"), so the store of the
// security services may be shared: resets never add to a sign-in's count.
// Account names are kept in the counts only as their digest.
//
// The tokens live in a TzelResetTokenStore: one in memory for a single
// process and tests, or TzelSharedResetTokenStore in the application's
// database for several instances.
//
// Thread safety: every member may be called from any thread at once.
// Lifetime: the stores are held by std::shared_ptr.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <quelm/core/SecurityServices.h>
#include <quelm/core/WallClock.h>

namespace quelm {

class TDBConnection;

struct TzelPasswordResetSettings {
  std::chrono::seconds Lifetime{30 * 60};
  // Requests for one account: AccountBurst at once, then one per AccountPeriod.
  int AccountBurst = 3;
  std::chrono::seconds AccountPeriod{10 * 60};
  // Requests from one client address, whatever the account.
  int AddressBurst = 10;
  std::chrono::seconds AddressPeriod{60};
};

// One stored token; a plain value.
struct TzelResetRecord {
  std::string TokenDigest;  // lower-case hex of the token's BLAKE2b digest
  std::string UserName;
  std::chrono::system_clock::time_point Expires{};
};

// Where the tokens' digests are kept. Thread safety: every member may be
// called from any thread at once. Lifetime: held by std::shared_ptr.
class TzelResetTokenStore {
 public:
  virtual ~TzelResetTokenStore() = default;
  virtual void Add(const TzelResetRecord& record) = 0;
  // The user name of the digest's record when it expires after `now`; the
  // record stays.
  virtual std::optional<std::string> Find(const std::string& digest, std::chrono::system_clock::time_point now) = 0;
  // Removes the digest's record and, when it expires after `now`, every
  // other record of its user too, and gives the user name: as one step, so
  // of callers with the same digest at once one at most gets the name, and a
  // failure removes nothing.
  virtual std::optional<std::string> Take(const std::string& digest, std::chrono::system_clock::time_point now) = 0;
  virtual void RemoveUser(const std::string& userName) = 0;
  // Removes the records that expire at or before `now`.
  virtual void RemoveExpired(std::chrono::system_clock::time_point now) = 0;
};

// The tokens of one process, in memory, at most MaxRecords: when full, the
// expired ones go first, then the one that expires soonest. For tests and
// single-process applications; a restart forgets every link.
class TzelMemoryResetTokenStore : public TzelResetTokenStore {
 public:
  // REQUIRES: maxRecords >= 1.
  explicit TzelMemoryResetTokenStore(std::size_t maxRecords = 100000);
  void Add(const TzelResetRecord& record) override;
  std::optional<std::string> Find(const std::string& digest, std::chrono::system_clock::time_point now) override;
  std::optional<std::string> Take(const std::string& digest, std::chrono::system_clock::time_point now) override;
  void RemoveUser(const std::string& userName) override;
  void RemoveExpired(std::chrono::system_clock::time_point now) override;
  std::size_t Count() const;

 private:
  void EraseLocked(const std::string& digest);
  void RemoveUserLocked(const std::string& userName);
  std::size_t FMaxRecords;
  mutable std::mutex FMutex;
  std::unordered_map<std::string, TzelResetRecord> FRecords;
  std::multimap<std::chrono::system_clock::time_point, std::string> FByExpiry;
};

// The tokens in a database, on either store, so that a link mailed by one
// instance of the application opens on any other and outlives a restart.
// One row per token in the table "PasswordResets" (made when missing): the
// token's digest (the key), the user name, and the expiry in microseconds
// since 1970 by the instances' clocks; indexed by user and by expiry.
// Thread safety: every member may be called from any thread at once; the
// connection serialises them. Lifetime: held by std::shared_ptr; it holds
// its own connection, which no dataset should share.
class TzelSharedResetTokenStore : public TzelResetTokenStore {
 public:
  // Makes the table where it is missing. Raises EDatabaseError.
  explicit TzelSharedResetTokenStore(std::shared_ptr<TDBConnection> connection);
  // Each raises EDatabaseError; then nothing was changed.
  void Add(const TzelResetRecord& record) override;
  std::optional<std::string> Find(const std::string& digest, std::chrono::system_clock::time_point now) override;
  std::optional<std::string> Take(const std::string& digest, std::chrono::system_clock::time_point now) override;
  void RemoveUser(const std::string& userName) override;
  void RemoveExpired(std::chrono::system_clock::time_point now) override;

 private:
  std::shared_ptr<TDBConnection> FConnection;
};

class TzelPasswordResets {
 public:
  // REQUIRES: tokens set; Lifetime between one minute and a day; bursts at
  // least 1; periods above zero and at most a day. Otherwise raises
  // Exception. An empty throttle store means one in memory; an empty wall
  // clock the system's; an empty clock std::chrono::steady_clock (the
  // throttle's).
  TzelPasswordResets(std::shared_ptr<TzelResetTokenStore> tokens, TzelPasswordResetSettings settings = {},
                     std::shared_ptr<TzelThrottleStore> throttle = nullptr, TzelWallClock wallClock = {},
                     TzelClock clock = {});

  const TzelPasswordResetSettings& Settings() const { return FSettings; }

  // Counts one request from `address` for `account` (the account the typed
  // name or e-mail matched, "" when it matched none) and says whether it may
  // go ahead. An empty address is not tracked.
  bool AllowRequest(const std::string& account, const std::string& address);
  // A new token for `account`, to be put in the link and then forgotten;
  // the account's earlier tokens stay valid until used or expired.
  std::string Issue(const std::string& account);
  // The account of a valid token, without using it up (to show the page the
  // link opens); nullopt for a token unknown, used, expired or malformed.
  std::optional<std::string> Check(std::string_view token);
  // The account of a valid token, using it up together with the account's
  // other tokens; nullopt as for Check. Of two redeems of one token at once,
  // one at most succeeds. Raises what the store raises; then the token is
  // as it was.
  std::optional<std::string> Redeem(std::string_view token);
  // Ends every token of the account (its password was set another way, or
  // it was removed).
  void Revoke(const std::string& account);

 private:
  std::optional<std::string> Digest(std::string_view token) const;

  std::shared_ptr<TzelResetTokenStore> FTokens;
  TzelPasswordResetSettings FSettings;
  std::shared_ptr<TzelThrottleStore> FThrottle;
  TzelWallClock FWallClock;
  TzelClock FClock;
};

}  // namespace quelm
