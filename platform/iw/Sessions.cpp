#include <quelm/platform/iw/Sessions.h>

#include <atomic>
#include <vector>

#include "platform/iw/internal/Random.h"
#include "platform/rtl/internal/ClientAddress.h"
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

// Lock order: a session's own lock before the table's lock, never the other
// way round. Nobody waits for a session while holding the table.
struct TSessionTable::Entry {
  std::string Id;                                  // guarded by the table's lock
  std::chrono::steady_clock::time_point LastUsed;  // guarded by the table's lock
  std::string Holder;                              // guarded by the table's lock
  bool Anonymous = true;                           // guarded by the table's lock
  TByUse::iterator UsePos;     // in FByUse[Anonymous]; guarded by the table's lock
  TByUse::iterator HolderPos;  // in its holder's list; guarded by the table's lock
  // Leases held or waited for: raised only under the table's lock, so a
  // session that shows none is not in a request and nobody is about to lease
  // it; lowered when a lease ends.
  std::atomic<int> Users{0};
  // Raised under the table's lock whenever the id stops naming this session
  // (a new id, or out of the table), so that a lease that got the session's
  // lock can tell without taking the table's lock again.
  std::atomic<std::uint64_t> Moves{0};
  TTaskMutex Lock;  // held by the lease of the request being served
  std::unique_ptr<TSessionData> Data;
};

namespace {

std::string AddressHolder(const std::string& clientAddress) { return "address:" + ClientAddressKey(clientAddress); }

bool IsAccount(const std::string& holder) { return holder.starts_with("account:"); }

}  // namespace

TSessionTable::TLease::TLease(TLease&& other) noexcept
    : FId(std::move(other.FId)),
      FData(other.FData),
      FLock(std::move(other.FLock)),
      FIsNew(other.FIsNew),
      FBusy(other.FBusy),
      FKeepAlive(std::move(other.FKeepAlive)) {
  other.FData = nullptr;
  other.FIsNew = false;
  other.FBusy = false;
}

TSessionTable::TLease& TSessionTable::TLease::operator=(TLease&& other) noexcept {
  if (this != &other) {
    // Release our session before taking the other one: unlock first, then
    // drop the keep-alive that owns the mutex.
    Release();
    FLock = std::move(other.FLock);
    FKeepAlive = std::move(other.FKeepAlive);
    FId = std::move(other.FId);
    FData = other.FData;
    FIsNew = other.FIsNew;
    FBusy = other.FBusy;
    other.FData = nullptr;
    other.FIsNew = false;
    other.FBusy = false;
  }
  return *this;
}

TSessionTable::TLease::~TLease() {
  // The mutex lives in the entry the keep-alive owns: unlock before the
  // members are destroyed, since the keep-alive is destroyed first.
  Release();
  FData = nullptr;
  FKeepAlive.reset();
}

void TSessionTable::TLease::Release() {
  if (!FLock.owns_lock()) return;
  FLock.unlock();
  --static_cast<Entry*>(FKeepAlive.get())->Users;
}

TSessionTable::TSessionTable(TSessionOptions options, TFactory factory, TClock clock)
    : FOptions(options), FFactory(std::move(factory)), FClock(std::move(clock)) {
  if (!FClock) FClock = [] { return std::chrono::steady_clock::now(); };
}

TSessionTable::~TSessionTable() {
  // Leased sessions outlive the table through their keep-alive.
  std::unordered_map<std::string, std::shared_ptr<Entry>> sessions;
  {
    std::lock_guard lock(FLock);
    sessions.swap(FSessions);
    FByUse[0].clear();
    FByUse[1].clear();
    FHolders.clear();
    FAnonymousHolders.clear();
  }
}

std::string TSessionTable::NewId() const { return iw_detail::RandomHex(16); }

TSessionTable::TLease TSessionTable::Acquire(const std::string& id) {
  std::shared_ptr<Entry> entry;
  TEntries dropped;  // destroyed after the table's lock is released
  std::uint64_t moves = 0;
  {
    std::lock_guard lock(FLock);
    auto now = FClock();
    // Expiry rides along with the lookup, so that requests pay for the
    // table's lock once; this session, if idle too long, goes with the rest.
    for (auto& e : TakeExpired(now)) dropped.push_back(std::move(e));
    auto it = FSessions.find(id);
    if (it == FSessions.end()) return {};
    if (it->second->Users > std::max(0, FOptions.MaxWaitingRequestsPerSession)) {
      TLease busy;
      busy.FBusy = true;
      return busy;
    }
    // Counted before the table is unlocked, so that no Create in between
    // takes the session for an idle one and ends it.
    ++it->second->Users;
    MarkUsed(*it->second, now);
    entry = it->second;
    moves = entry->Moves.load();
  }
  std::unique_lock sessionLock(entry->Lock);  // waits for the request in progress
  TLease lease;
  if (entry->Moves.load() == moves) {
    // Neither given a new id nor removed since the lookup: the id still names
    // it. (Either would have been ordered before our taking its lock, or
    // happen while we hold the lease, as it could once we had checked.)
    lease.FId = id;
  } else {
    std::lock_guard lock(FLock);
    // While we waited the session may have been removed or given a new id;
    // then this id no longer names it.
    auto it = FSessions.find(id);
    if (it == FSessions.end() || it->second != entry) {
      --entry->Users;
      return {};
    }
    lease.FId = entry->Id;
  }
  lease.FData = entry->Data.get();
  lease.FLock = std::move(sessionLock);
  lease.FKeepAlive = std::move(entry);
  return lease;
}

TSessionTable::TLease TSessionTable::Create(const std::string& clientAddress) {
  auto entry = std::make_shared<Entry>();
  // The factory may build a whole application: run it outside the table's lock.
  entry->Data = FFactory ? FFactory() : std::make_unique<TSessionData>();
  if (!entry->Data) entry->Data = std::make_unique<TSessionData>();
  std::unique_lock sessionLock(entry->Lock);
  entry->Users = 1;
  TEntries dropped;
  TLease lease;
  {
    std::lock_guard lock(FLock);
    auto now = FClock();
    for (auto& e : TakeExpired(now)) dropped.push_back(std::move(e));
    const std::string holder = AddressHolder(clientAddress);
    // An address at its limit makes room among its own sessions.
    auto held = FHolders.find(holder);
    if (held != FHolders.end() && held->second.ByUse.size() >= FOptions.MaxAnonymousSessionsPerAddress &&
        !TakeLeastRecent(holder, nullptr, dropped)) {
      lease.FBusy = true;
      return lease;
    }
    if (FByUse[1].size() >= FOptions.MaxAnonymousSessions && !TakeAnonymous(dropped)) {
      lease.FBusy = true;
      return lease;
    }
    std::string id = UnusedId();
    entry->Id = id;
    entry->LastUsed = now;
    SetHolderLocked(*entry, holder);
    FSessions.emplace(id, entry);
    lease.FId = std::move(id);
  }
  lease.FData = entry->Data.get();
  lease.FLock = std::move(sessionLock);
  lease.FIsNew = true;
  lease.FKeepAlive = std::move(entry);
  return lease;
}

void TSessionTable::SetHolder(TLease& lease, const std::string& userName, const std::string& clientAddress) {
  if (!lease) return;
  TEntries dropped;
  std::lock_guard lock(FLock);
  auto it = FSessions.find(lease.FId);
  // A session removed while leased stays removed.
  if (it == FSessions.end() || it->second.get() != lease.FKeepAlive.get()) return;
  Entry& entry = *it->second;
  // The common case, a request of the account already holding the session,
  // without building its holder's name.
  static constexpr std::string_view kAccount = "account:";
  if (!userName.empty() && entry.Holder.size() == kAccount.size() + userName.size() &&
      entry.Holder.starts_with(kAccount) && entry.Holder.ends_with(userName))
    return;
  std::string holder = userName.empty() ? AddressHolder(clientAddress) : "account:" + userName;
  if (holder == entry.Holder) return;
  SetHolderLocked(entry, holder);
  // Beyond its limit, the holder (an account signing in again, an address
  // signed out to) gives up its least recently used other session.
  const std::size_t limit = IsAccount(holder) ? FOptions.MaxSessionsPerUser : FOptions.MaxAnonymousSessionsPerAddress;
  if (FHolders[holder].ByUse.size() > limit) TakeLeastRecent(holder, &entry, dropped);
}

void TSessionTable::CountAnonymousHolder(const std::string& holder, std::size_t before, std::size_t after) {
  if (before > 0) FAnonymousHolders.erase({before, holder});
  if (after > 0) FAnonymousHolders.emplace(after, holder);
}

void TSessionTable::Unfile(Entry& entry) {
  if (entry.Holder.empty()) return;
  auto it = FHolders.find(entry.Holder);
  if (it != FHolders.end()) {
    TByUse& list = it->second.ByUse;
    const std::size_t before = list.size();
    list.erase(entry.HolderPos);
    if (it->second.Anonymous) CountAnonymousHolder(entry.Holder, before, before - 1);
    if (list.empty()) FHolders.erase(it);
  }
  FByUse[entry.Anonymous].erase(entry.UsePos);
  entry.Holder.clear();
}

void TSessionTable::SetHolderLocked(Entry& entry, std::string holder) {
  Unfile(entry);
  entry.Holder = std::move(holder);
  entry.Anonymous = !IsAccount(entry.Holder);
  // Filed as used now: a holder is set while the session serves a request.
  entry.UsePos = FByUse[entry.Anonymous].insert(FByUse[entry.Anonymous].end(), &entry);
  THolder& h = FHolders[entry.Holder];
  h.Anonymous = entry.Anonymous;
  entry.HolderPos = h.ByUse.insert(h.ByUse.end(), &entry);
  if (h.Anonymous) CountAnonymousHolder(entry.Holder, h.ByUse.size() - 1, h.ByUse.size());
}

void TSessionTable::MarkUsed(Entry& entry, std::chrono::steady_clock::time_point now) {
  entry.LastUsed = now;
  TByUse& all = FByUse[entry.Anonymous];
  all.splice(all.end(), all, entry.UsePos);
  TByUse& own = FHolders[entry.Holder].ByUse;
  own.splice(own.end(), own, entry.HolderPos);
}

void TSessionTable::RotateId(TLease& lease) {
  if (!lease) return;
  std::lock_guard lock(FLock);
  auto it = FSessions.find(lease.FId);
  // A session removed while leased stays removed.
  if (it == FSessions.end() || it->second.get() != lease.FKeepAlive.get()) return;
  std::shared_ptr<Entry> entry = std::move(it->second);
  FSessions.erase(it);
  ++entry->Moves;
  std::string id = UnusedId();
  entry->Id = id;
  FSessions.emplace(id, std::move(entry));
  lease.FId = std::move(id);
}

void TSessionTable::Remove(const std::string& id) {
  TEntries dropped;  // declared before the guard: destroyed after unlocking
  std::lock_guard lock(FLock);
  Erase(id, dropped);
}

std::size_t TSessionTable::Expire() {
  TEntries expired;  // declared before the guard: destroyed after unlocking
  std::lock_guard lock(FLock);
  expired = TakeExpired(FClock());
  return expired.size();
}

std::string TSessionTable::UnusedId() const {
  std::string id;
  do id = NewId();
  while (FSessions.count(id) > 0);
  return id;
}

void TSessionTable::Erase(const std::string& id, TEntries& out) {
  auto it = FSessions.find(id);
  if (it == FSessions.end()) return;
  Unfile(*it->second);
  ++it->second->Moves;
  out.push_back(std::move(it->second));
  FSessions.erase(it);
}

TSessionTable::TEntries TSessionTable::TakeExpired(std::chrono::steady_clock::time_point now) {
  TEntries expired;
  for (TByUse& list : FByUse)
    while (!list.empty() && now - list.front()->LastUsed > FOptions.IdleTimeout) {
      const std::string id = list.front()->Id;
      Erase(id, expired);
    }
  return expired;
}

bool TSessionTable::TakeLeastRecent(const std::string& holder, const Entry* spare, TEntries& out) {
  auto it = FHolders.find(holder);
  if (it == FHolders.end()) return false;
  // The first idle one in the holder's order of use is its least recently used.
  for (const Entry* entry : it->second.ByUse)
    if (entry != spare && entry->Users == 0) {
      const std::string id = entry->Id;
      Erase(id, out);
      return true;
    }
  return false;
}

bool TSessionTable::TakeAnonymous(TEntries& out) {
  // The address holding the most gives up its least recently used; once
  // every address holds one, the counts tell nothing, and the least recently
  // used of all goes.
  for (auto it = FAnonymousHolders.rbegin(); it != FAnonymousHolders.rend() && it->first > 1; ++it) {
    const std::string holder = it->second;
    if (TakeLeastRecent(holder, nullptr, out)) return true;
  }
  for (const Entry* entry : FByUse[1])
    if (entry->Users == 0) {
      const std::string id = entry->Id;
      Erase(id, out);
      return true;
    }
  return false;
}

std::size_t TSessionTable::Count() const {
  std::lock_guard lock(FLock);
  return FSessions.size();
}

std::size_t TSessionTable::AnonymousCount() const {
  std::lock_guard lock(FLock);
  return FByUse[1].size();
}

}  // namespace quelm
