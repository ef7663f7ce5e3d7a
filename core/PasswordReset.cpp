#include <quelm/core/PasswordReset.h>

#include <algorithm>
#include <vector>

#include "core/internal/Sodium.h"
#include "platform/rtl/internal/ClientAddress.h"
#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

namespace {

using WallTime = std::chrono::system_clock::time_point;

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenChars = 43;  // 32 bytes in base64url without padding

}  // namespace

// ---------------------------------------------------------------------------
// The in-memory store

TzelMemoryResetTokenStore::TzelMemoryResetTokenStore(std::size_t maxRecords) : FMaxRecords(maxRecords) {
  if (maxRecords < 1) throw Exception("The reset token store must hold at least one record.");
}

void TzelMemoryResetTokenStore::EraseLocked(const std::string& digest) {
  auto it = FRecords.find(digest);
  if (it == FRecords.end()) return;
  auto [first, last] = FByExpiry.equal_range(it->second.Expires);
  for (auto e = first; e != last; ++e)
    if (e->second == digest) {
      FByExpiry.erase(e);
      break;
    }
  FRecords.erase(it);
}

void TzelMemoryResetTokenStore::Add(const TzelResetRecord& record) {
  std::lock_guard lock(FMutex);
  EraseLocked(record.TokenDigest);
  // Full: the expired records, then the soonest to expire, make room.
  while (FRecords.size() >= FMaxRecords && !FByExpiry.empty()) EraseLocked(FByExpiry.begin()->second);
  FRecords.emplace(record.TokenDigest, record);
  FByExpiry.emplace(record.Expires, record.TokenDigest);
}

std::optional<std::string> TzelMemoryResetTokenStore::Find(const std::string& digest, WallTime now) {
  std::lock_guard lock(FMutex);
  auto it = FRecords.find(digest);
  if (it == FRecords.end() || it->second.Expires <= now) return std::nullopt;
  return it->second.UserName;
}

std::optional<std::string> TzelMemoryResetTokenStore::Take(const std::string& digest, WallTime now) {
  std::lock_guard lock(FMutex);
  auto it = FRecords.find(digest);
  if (it == FRecords.end()) return std::nullopt;
  std::optional<std::string> user;
  if (it->second.Expires > now) user = it->second.UserName;
  EraseLocked(digest);
  if (user) RemoveUserLocked(*user);
  return user;
}

void TzelMemoryResetTokenStore::RemoveUserLocked(const std::string& userName) {
  std::vector<std::string> digests;
  for (const auto& [digest, record] : FRecords)
    if (record.UserName == userName) digests.push_back(digest);
  for (const std::string& d : digests) EraseLocked(d);
}

void TzelMemoryResetTokenStore::RemoveUser(const std::string& userName) {
  std::lock_guard lock(FMutex);
  RemoveUserLocked(userName);
}

void TzelMemoryResetTokenStore::RemoveExpired(WallTime now) {
  std::lock_guard lock(FMutex);
  while (!FByExpiry.empty() && FByExpiry.begin()->first <= now) EraseLocked(FByExpiry.begin()->second);
}

std::size_t TzelMemoryResetTokenStore::Count() const {
  std::lock_guard lock(FMutex);
  return FRecords.size();
}

// ---------------------------------------------------------------------------
// The store in a database

namespace {

const TDBTableDef& ResetsTable() {
  static const TDBTableDef table = [] {
    TDBTableDef t;
    t.Name = "PasswordResets";
    TDBColumnDef digest, user, expires;
    digest.Name = "TokenDigest";
    digest.Size = 64;
    user.Name = "UserName";
    expires.Name = "Expires";
    expires.DataType = TFieldType::ftLargeint;
    t.Columns = {digest, user, expires};
    for (TDBColumnDef& c : t.Columns) c.Required = true;
    t.PrimaryKey = {"TokenDigest"};
    t.Indexes = {{"PasswordResetsByUser", {"UserName"}}, {"PasswordResetsByExpiry", {"Expires"}}};
    t.ForDataSets = false;
    return t;
  }();
  return table;
}

TVariant Micros(WallTime t) {
  return TVariant(static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count()));
}

}  // namespace

TzelSharedResetTokenStore::TzelSharedResetTokenStore(std::shared_ptr<TDBConnection> connection)
    : FConnection(std::move(connection)) {
  if (!FConnection) throw Exception("A database connection is needed for the reset tokens.");
  FConnection->InExclusiveTransaction("quelm password resets", [&] { FConnection->CreateTable(ResetsTable()); });
}

void TzelSharedResetTokenStore::Add(const TzelResetRecord& r) {
  const TSQLDialect& sql = FConnection->SQL();
  FConnection->Query("INSERT INTO \"PasswordResets\" (\"TokenDigest\", \"UserName\", \"Expires\") VALUES (" +
                         sql.Parameter(1) + ", " + sql.Parameter(2) + ", " + sql.Parameter(3) + ")",
                     {TVariant(r.TokenDigest), TVariant(r.UserName), Micros(r.Expires)});
}

std::optional<std::string> TzelSharedResetTokenStore::Find(const std::string& digest, WallTime now) {
  const TSQLDialect& sql = FConnection->SQL();
  std::optional<std::string> user;
  FConnection->Query("SELECT \"UserName\" FROM \"PasswordResets\" WHERE \"TokenDigest\" = " + sql.Parameter(1) +
                         " AND \"Expires\" > " + sql.Parameter(2),
                     {TVariant(digest), Micros(now)}, [&](const std::vector<TVariant>& row) { user = row[0].AsString(); });
  return user;
}

std::optional<std::string> TzelSharedResetTokenStore::Take(const std::string& digest, WallTime now) {
  TDBConnection& c = *FConnection;
  const TSQLDialect& sql = c.SQL();
  std::optional<std::string> user;
  c.InTransaction([&] {
    user.reset();
    std::optional<std::string> found;
    c.Query("SELECT \"UserName\" FROM \"PasswordResets\" WHERE \"TokenDigest\" = " + sql.Parameter(1) +
                " AND \"Expires\" > " + sql.Parameter(2),
            {TVariant(digest), Micros(now)}, [&](const std::vector<TVariant>& row) { found = row[0].AsString(); });
    // Whoever removes the row has the token: of two at once, the other
    // removes nothing (on PostgreSQL it waits for the first to commit).
    const std::int64_t removed =
        c.Query("DELETE FROM \"PasswordResets\" WHERE \"TokenDigest\" = " + sql.Parameter(1), {TVariant(digest)});
    if (removed != 1 || !found) return;
    c.Query("DELETE FROM \"PasswordResets\" WHERE \"UserName\" = " + sql.Parameter(1), {TVariant(*found)});
    user = found;
  });
  return user;
}

void TzelSharedResetTokenStore::RemoveUser(const std::string& userName) {
  FConnection->Query("DELETE FROM \"PasswordResets\" WHERE \"UserName\" = " + FConnection->SQL().Parameter(1),
                     {TVariant(userName)});
}

void TzelSharedResetTokenStore::RemoveExpired(WallTime now) {
  FConnection->Query("DELETE FROM \"PasswordResets\" WHERE \"Expires\" <= " + FConnection->SQL().Parameter(1),
                     {Micros(now)});
}

// ---------------------------------------------------------------------------
// Resets

TzelPasswordResets::TzelPasswordResets(std::shared_ptr<TzelResetTokenStore> tokens, TzelPasswordResetSettings settings,
                                       std::shared_ptr<TzelThrottleStore> throttle, TzelWallClock wallClock,
                                       TzelClock clock)
    : FTokens(std::move(tokens)),
      FSettings(settings),
      FThrottle(std::move(throttle)),
      FWallClock(std::move(wallClock)),
      FClock(std::move(clock)) {
  using namespace std::chrono;
  if (!FTokens) throw Exception("Password resets need a token store.");
  if (settings.Lifetime < minutes(1) || settings.Lifetime > hours(24))
    throw Exception("A reset link's lifetime must be between one minute and a day.");
  if (settings.AccountBurst < 1 || settings.AddressBurst < 1 || settings.AccountPeriod.count() <= 0 ||
      settings.AddressPeriod.count() <= 0 || settings.AccountPeriod > hours(24) || settings.AddressPeriod > hours(24))
    throw Exception("The throttling settings of password resets are out of range.");
  core_detail::NeedSodium();
  if (!FClock) FClock = [] { return steady_clock::now(); };
  if (!FThrottle) {
    // A count below both bursts refuses nothing: the store may sweep those
    // when it grows too large.
    TzelSecuritySettings limits;
    limits.FreeFailures = std::min(settings.AccountBurst, settings.AddressBurst);
    FThrottle = std::make_shared<TzelMemoryThrottleStore>(limits);
  }
}

bool TzelPasswordResets::AllowRequest(const std::string& account, const std::string& address) {
  struct TLimit {
    int Burst;
    std::chrono::seconds Period;
  };
  std::vector<std::string> keys;
  std::vector<TLimit> limits;
  if (!account.empty()) {
    keys.push_back("reset-account:" + core_detail::DigestHex(account));
    limits.push_back({FSettings.AccountBurst, FSettings.AccountPeriod});
  }
  if (!address.empty()) {
    keys.push_back("reset-address:" + ClientAddressKey(address));
    limits.push_back({FSettings.AddressBurst, FSettings.AddressPeriod});
  }
  if (keys.empty()) return true;
  const auto now = FClock();
  bool allowed = true;
  FThrottle->Update(keys, now, [&](std::vector<TzelThrottleCount>& counts) {
    // Each count is the requests not yet forgiven, one forgiven per period
    // since LastFailure (which moves on by whole periods, so no part of one
    // is lost).
    for (std::size_t i = 0; i < counts.size(); ++i) {
      TzelThrottleCount& c = counts[i];
      if (c.Failures <= 0) continue;
      const auto periods = (now - c.LastFailure) / limits[i].Period;
      if (periods >= c.Failures) {
        c.Failures = 0;
      } else if (periods > 0) {
        c.Failures -= static_cast<int>(periods);
        c.LastFailure += periods * limits[i].Period;
      }
    }
    for (std::size_t i = 0; i < counts.size(); ++i) allowed = allowed && counts[i].Failures < limits[i].Burst;
    if (!allowed) return;
    for (TzelThrottleCount& c : counts) {
      if (c.Failures == 0) c.LastFailure = now;
      ++c.Failures;
    }
  });
  return allowed;
}

std::string TzelPasswordResets::Issue(const std::string& account) {
  const auto now = WallNow(FWallClock);
  FTokens->RemoveExpired(now);
  std::string token = core_detail::RandomToken(kTokenBytes);
  FTokens->Add({core_detail::DigestHex(token), account, now + FSettings.Lifetime});
  return token;
}

std::optional<std::string> TzelPasswordResets::Digest(std::string_view token) const {
  // Only what Issue makes is looked up: anything else is no token at all.
  std::string bytes;
  if (token.size() != kTokenChars || !core_detail::FromBase64(token, sodium_base64_VARIANT_URLSAFE_NO_PADDING, bytes))
    return std::nullopt;
  core_detail::Wipe(bytes);
  return core_detail::DigestHex(token);
}

std::optional<std::string> TzelPasswordResets::Check(std::string_view token) {
  const auto digest = Digest(token);
  if (!digest) return std::nullopt;
  return FTokens->Find(*digest, WallNow(FWallClock));
}

std::optional<std::string> TzelPasswordResets::Redeem(std::string_view token) {
  const auto digest = Digest(token);
  if (!digest) return std::nullopt;
  return FTokens->Take(*digest, WallNow(FWallClock));
}

void TzelPasswordResets::Revoke(const std::string& account) { FTokens->RemoveUser(account); }

}  // namespace quelm
