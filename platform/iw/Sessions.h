// The session table: random session ids, idle expiry, limits per client, and
// one request at a time per session.
//
// Every session has a holder: the account signed in to it, or, while nobody
// is, the address of the client that made it (an IPv4 address, an IPv6 /64).
// Signed-in sessions are given up only for their idle timeout, or when their
// account signs in beyond MaxSessionsPerUser (its least recently used other
// session goes), never to make room for anybody else. Anonymous sessions
// live in a share of their own, MaxAnonymousSessions: an address holds at
// most MaxAnonymousSessionsPerAddress of them (beyond that its own least
// recently used goes), and when the share is full, expired sessions go
// first, then the least recently used anonymous session of the address
// holding the most (of the least recently used address, while each holds
// one), so that a flood of anonymous visits from many addresses neither
// signs anybody out nor takes the place of a visitor about to sign in. A
// session serving a request (or with one waiting for it) is never ended to
// make room.
//
// Thread safety: every member may be called from any thread at once. A
// TLease holds its session's lock; requests of one session are thus served
// one after another, those of different sessions in parallel. A request
// waiting for its session in a task (Tasks.h) gives its thread back
// meanwhile, and a lease may end on another thread than the one that took it. At most
// MaxWaitingRequestsPerSession requests wait for a session's lock; further
// ones are turned away at once (TLease::Busy), so that one session cannot
// hold the server's threads. Lifetime: sessions are freed when they leave the
// table, or, when leased then, when the lease ends.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <quelm/platform/rtl/Tasks.h>

namespace quelm {

struct TSessionOptions {
  std::chrono::seconds IdleTimeout{30 * 60};
  std::size_t MaxAnonymousSessions = 5000;
  std::size_t MaxSessionsPerUser = 10;
  std::size_t MaxAnonymousSessionsPerAddress = 100;
  int MaxWaitingRequestsPerSession = 1;
};

// Whatever the web application keeps per session (its forms); type-erased so
// the table knows nothing of forms.
class TSessionData {
 public:
  virtual ~TSessionData() = default;
};

class TSessionTable {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  using TFactory = std::function<std::unique_ptr<TSessionData>()>;

  TSessionTable(TSessionOptions options, TFactory factory, TClock clock = {});
  ~TSessionTable();

  // A session and its exclusive lock for the duration of one request.
  class TLease {
   public:
    TLease() = default;
    TLease(TLease&&) noexcept;
    TLease& operator=(TLease&&) noexcept;
    ~TLease();
    explicit operator bool() const { return FData != nullptr; }
    const std::string& Id() const { return FId; }
    TSessionData& Data() const { return *FData; }
    bool IsNew() const { return FIsNew; }
    // An empty lease because the session is serving a request and has as
    // many waiting as allowed, or because no room could be made for a new
    // session (rather than an unknown id).
    bool Busy() const { return FBusy; }

   private:
    friend class TSessionTable;
    void Release();  // unlocks the session, if held
    std::string FId;
    TSessionData* FData = nullptr;
    std::unique_lock<TTaskMutex> FLock;
    bool FIsNew = false;
    bool FBusy = false;
    std::shared_ptr<void> FKeepAlive;  // keeps the session alive while leased
  };

  // The session of that id, locked and marked as used now; an empty lease when
  // the id is unknown or expired, or Busy (see above).
  TLease Acquire(const std::string& id);
  // A new session, locked, held by `clientAddress` ("" = an unknown client,
  // counted as one). An empty, Busy lease when no room can be made.
  TLease Create(const std::string& clientAddress = "");
  // Makes the signed-in account `userName` the holder of the leased session,
  // or, when it is "", the client address. Signing in beyond
  // MaxSessionsPerUser ends the account's least recently used other session.
  void SetHolder(TLease& lease, const std::string& userName, const std::string& clientAddress);
  // Gives the leased session a new id (on sign-in); the old id stops working.
  void RotateId(TLease& lease);
  void Remove(const std::string& id);
  // Removes sessions idle for longer than the timeout; returns how many.
  // Costs only the sessions it removes (the table is kept in order of last
  // use), so it may run on every request.
  std::size_t Expire();
  std::size_t Count() const;
  std::size_t AnonymousCount() const;

 private:
  struct Entry;
  using TEntries = std::vector<std::shared_ptr<Entry>>;
  using TByUse = std::list<Entry*>;
  // The sessions of one holder, least recently used first.
  struct THolder {
    TByUse ByUse;
    bool Anonymous = false;
  };
  std::string NewId() const;  // 128 random bits from the system's generator, as hex
  // REQUIRES (all below): the table's lock is held. Sessions taken out of the
  // table are handed back for the caller to drop after unlocking.
  // A fresh id that no session of the table has.
  std::string UnusedId() const;
  // Every session idle for longer than the timeout at `now`.
  TEntries TakeExpired(std::chrono::steady_clock::time_point now);
  // The least recently used session of `holder` that no request uses, other
  // than `spare`; false when there is none.
  bool TakeLeastRecent(const std::string& holder, const Entry* spare, TEntries& out);
  // An idle anonymous session, as the header says; false when none is idle.
  bool TakeAnonymous(TEntries& out);
  void Erase(const std::string& id, TEntries& out);
  // Files the entry under `holder` (taking it from its holder before).
  void SetHolderLocked(Entry& entry, std::string holder);
  void Unfile(Entry& entry);
  void MarkUsed(Entry& entry, std::chrono::steady_clock::time_point now);
  void CountAnonymousHolder(const std::string& holder, std::size_t before, std::size_t after);

  TSessionOptions FOptions;
  TFactory FFactory;
  TClock FClock;
  mutable std::mutex FLock;
  std::unordered_map<std::string, std::shared_ptr<Entry>> FSessions;
  std::unordered_map<std::string, THolder> FHolders;
  // Anonymous holders by how many sessions they hold.
  std::set<std::pair<std::size_t, std::string>> FAnonymousHolders;
  // The signed-in ([0]) and the anonymous ([1]) sessions, each least recently
  // used first. The clock never goes back, so this is also the order of
  // LastUsed.
  TByUse FByUse[2];
};

}  // namespace quelm
