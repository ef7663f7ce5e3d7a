// TRepeatTally: folds repeated events per key (a client address, say) so
// that a flood of them costs one record per key per period instead of one
// per event. The first event of a key in a period is to be written as it
// is; those that follow within the period are only counted, and once the
// period has passed their count is handed back, once, to be written as one
// record of its own. A period starts with the event that is written, so a
// key that keeps sending writes at most two records a period: one event and
// the count of the others.
//
// At most MaxKeys keys are tracked; beyond that a periodic sweep drops the
// keys whose period has passed, and an event of a new key that still finds
// no room is written as it is (never folded, never lost).
//
// Thread safety: Note may be called from any thread at once. Lifetime: a
// plain object; counts not handed back when it goes are lost (at most one
// period's worth per key).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quelm {

class TRepeatTally {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // Events of one key that were counted, not written: how many, and the
  // time of the first and of the last of them. A plain value.
  struct TFolded {
    std::string Key;
    std::int64_t Count = 0;
    TTime First{};
    TTime Last{};
  };

  // REQUIRES: period > 0 and maxKeys >= 1; otherwise raises Exception.
  TRepeatTally(std::chrono::seconds period, std::size_t maxKeys);

  // Notes one event of `key` at `now` (times need not come in order from
  // several threads; a time before a period's start counts within it).
  // True when the event is to be written, false when it was counted.
  // Appends to `due` the counts whose period has passed, of this key or
  // of any other, each once.
  bool Note(const std::string& key, TTime now, std::vector<TFolded>& due);

  // The keys tracked now.
  std::size_t Count() const;

 private:
  struct TPeriod {
    TTime Start{};
    std::int64_t Count = 0;
    TTime First{};
    TTime Last{};
  };
  // REQUIRES (both): FMutex held.
  void Hand(const std::string& key, TPeriod& p, std::vector<TFolded>& due);
  void SweepLocked(TTime now, std::vector<TFolded>& due);

  const std::chrono::seconds FPeriod;
  const std::size_t FMaxKeys;
  mutable std::mutex FMutex;
  std::unordered_map<std::string, TPeriod> FKeys;
  TTime FNextSweep{};
};

}  // namespace quelm
