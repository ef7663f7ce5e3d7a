#include <quelm/platform/iw/Sessions.h>

#include <sodium.h>

#include <atomic>
#include <vector>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

// Lock order: a session's own lock before the table's lock, never the other
// way round. Nobody waits for a session while holding the table.
struct TSessionTable::Entry {
  std::string Id;                        // guarded by the table's lock
  std::chrono::steady_clock::time_point LastUsed;  // guarded by the table's lock
  bool Evictable = false;                // guarded by the table's lock
  std::mutex Lock;                       // held by the lease of the request being served
  std::atomic<int> Leased{0};            // 1 while a lease holds Lock
  std::unique_ptr<TSessionData> Data;
};

namespace {

void InitSodium() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  if (!ok) throw Exception("The random number generator cannot be initialised");
}

}  // namespace

TSessionTable::TLease::TLease(TLease&& other) noexcept
    : FId(std::move(other.FId)),
      FData(other.FData),
      FLock(std::move(other.FLock)),
      FIsNew(other.FIsNew),
      FKeepAlive(std::move(other.FKeepAlive)) {
  other.FData = nullptr;
  other.FIsNew = false;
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
    other.FData = nullptr;
    other.FIsNew = false;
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
  --static_cast<Entry*>(FKeepAlive.get())->Leased;
  FLock.unlock();
}

TSessionTable::TSessionTable(TSessionOptions options, TFactory factory, TClock clock)
    : FOptions(options), FFactory(std::move(factory)), FClock(std::move(clock)) {
  if (!FClock) FClock = [] { return std::chrono::steady_clock::now(); };
  InitSodium();
}

TSessionTable::~TSessionTable() {
  // Leased sessions outlive the table through their keep-alive.
  std::unordered_map<std::string, std::shared_ptr<Entry>> sessions;
  {
    std::lock_guard lock(FLock);
    sessions.swap(FSessions);
  }
}

std::string TSessionTable::NewId() const {
  InitSodium();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

TSessionTable::TLease TSessionTable::Acquire(const std::string& id) {
  std::shared_ptr<Entry> entry;
  std::shared_ptr<Entry> expired;  // destroyed after the table's lock is released
  {
    std::lock_guard lock(FLock);
    auto it = FSessions.find(id);
    if (it == FSessions.end()) return {};
    auto now = FClock();
    if (now - it->second->LastUsed > FOptions.IdleTimeout) {
      expired = std::move(it->second);
      FSessions.erase(it);
      return {};
    }
    it->second->LastUsed = now;
    entry = it->second;
  }
  std::unique_lock sessionLock(entry->Lock);  // waits for the request in progress
  TLease lease;
  {
    std::lock_guard lock(FLock);
    // While we waited the session may have been removed or given a new id;
    // then this id no longer names it.
    auto it = FSessions.find(id);
    if (it == FSessions.end() || it->second != entry) return {};
    lease.FId = entry->Id;
  }
  ++entry->Leased;
  lease.FData = entry->Data.get();
  lease.FLock = std::move(sessionLock);
  lease.FKeepAlive = std::move(entry);
  return lease;
}

TSessionTable::TLease TSessionTable::Create() {
  auto entry = std::make_shared<Entry>();
  // The factory may build a whole application: run it outside the table's lock.
  entry->Data = FFactory ? FFactory() : std::make_unique<TSessionData>();
  if (!entry->Data) entry->Data = std::make_unique<TSessionData>();
  std::unique_lock sessionLock(entry->Lock);
  ++entry->Leased;
  std::vector<std::shared_ptr<Entry>> expired;
  TLease lease;
  {
    std::lock_guard lock(FLock);
    auto now = FClock();
    if (FSessions.size() >= FOptions.MaxSessions) {
      expired = TakeExpired(now);
      if (FSessions.size() >= FOptions.MaxSessions) {
        // Without this, a burst of anonymous requests would fill the table
        // and lock everyone out until those sessions expire.
        auto victim = FSessions.end();
        for (auto it = FSessions.begin(); it != FSessions.end(); ++it)
          if (it->second->Evictable && it->second->Leased == 0 &&  // not serving a request now
              (victim == FSessions.end() || it->second->LastUsed < victim->second->LastUsed))
            victim = it;
        if (victim == FSessions.end()) return {};
        expired.push_back(std::move(victim->second));
        FSessions.erase(victim);
      }
    }
    std::string id = UnusedId();
    entry->Id = id;
    entry->LastUsed = now;
    FSessions.emplace(id, entry);
    lease.FId = std::move(id);
  }
  lease.FData = entry->Data.get();
  lease.FLock = std::move(sessionLock);
  lease.FIsNew = true;
  lease.FKeepAlive = std::move(entry);
  return lease;
}

void TSessionTable::RotateId(TLease& lease) {
  if (!lease) return;
  std::lock_guard lock(FLock);
  auto it = FSessions.find(lease.FId);
  // A session removed while leased stays removed.
  if (it == FSessions.end() || it->second.get() != lease.FKeepAlive.get()) return;
  std::shared_ptr<Entry> entry = std::move(it->second);
  FSessions.erase(it);
  std::string id = UnusedId();
  entry->Id = id;
  FSessions.emplace(id, std::move(entry));
  lease.FId = std::move(id);
}

void TSessionTable::SetEvictable(TLease& lease, bool evictable) {
  if (!lease) return;
  std::lock_guard lock(FLock);
  static_cast<Entry*>(lease.FKeepAlive.get())->Evictable = evictable;
}

void TSessionTable::Remove(const std::string& id) {
  std::shared_ptr<Entry> removed;
  std::lock_guard lock(FLock);
  auto it = FSessions.find(id);
  if (it == FSessions.end()) return;
  removed = std::move(it->second);
  FSessions.erase(it);
  // `removed` is declared before the guard, so it is destroyed after unlocking.
}

std::size_t TSessionTable::Expire() {
  // Declared before the guard, so the sessions are destroyed after unlocking.
  std::vector<std::shared_ptr<Entry>> expired;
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

std::vector<std::shared_ptr<TSessionTable::Entry>> TSessionTable::TakeExpired(
    std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<Entry>> expired;
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    if (now - it->second->LastUsed > FOptions.IdleTimeout) {
      expired.push_back(std::move(it->second));
      it = FSessions.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::size_t TSessionTable::Count() const {
  std::lock_guard lock(FLock);
  return FSessions.size();
}

}  // namespace quelm
