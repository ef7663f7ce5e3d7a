// The session table: random session ids, idle expiry, a cap, and one request
// at a time per session.
//
// Thread safety: every member may be called from any thread at once. A
// TSessionLease holds its session's lock; requests of one session are thus
// served one after another, those of different sessions in parallel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quelm {

struct TSessionOptions {
  std::chrono::seconds IdleTimeout{30 * 60};
  std::size_t MaxSessions = 1000;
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

   private:
    friend class TSessionTable;
    void Release();  // unlocks the session, if held
    std::string FId;
    TSessionData* FData = nullptr;
    std::unique_lock<std::mutex> FLock;
    bool FIsNew = false;
    std::shared_ptr<void> FKeepAlive;  // keeps the session alive while leased
  };

  // The session of that id, locked and marked as used now; an empty lease when
  // the id is unknown or expired.
  TLease Acquire(const std::string& id);
  // A new session, locked. When the table is full, expired sessions are
  // removed first, then the least recently used evictable session that no
  // request is using; an empty lease when none of them makes room.
  TLease Create();
  // Whether the leased session may be dropped to make room for a new one
  // when the table is full (a session nobody has signed in to, which anyone
  // can create with one request). Sessions start not evictable.
  void SetEvictable(TLease& lease, bool evictable);
  // Gives the leased session a new id (on sign-in); the old id stops working.
  void RotateId(TLease& lease);
  void Remove(const std::string& id);
  // Removes sessions idle for longer than the timeout; returns how many.
  std::size_t Expire();
  std::size_t Count() const;

 private:
  struct Entry;
  std::string NewId() const;  // 128 random bits from the system's generator, as hex
  // REQUIRES (both): the table's lock is held.
  // A fresh id that no session of the table has.
  std::string UnusedId() const;
  // Takes every session idle for longer than the timeout at `now` out of the
  // table; the caller drops them after unlocking.
  std::vector<std::shared_ptr<Entry>> TakeExpired(std::chrono::steady_clock::time_point now);
  TSessionOptions FOptions;
  TFactory FFactory;
  TClock FClock;
  mutable std::mutex FLock;
  std::unordered_map<std::string, std::shared_ptr<Entry>> FSessions;
};

}  // namespace quelm
