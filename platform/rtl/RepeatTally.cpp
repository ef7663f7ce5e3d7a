#include <quelm/platform/rtl/RepeatTally.h>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

TRepeatTally::TRepeatTally(std::chrono::seconds period, std::size_t maxKeys) : FPeriod(period), FMaxKeys(maxKeys) {
  if (period.count() <= 0 || maxKeys < 1) throw Exception("A repeat tally needs a period and room for a key.");
}

void TRepeatTally::Hand(const std::string& key, TPeriod& p, std::vector<TFolded>& due) {
  if (p.Count > 0) due.push_back(TFolded{key, p.Count, p.First, p.Last});
  p.Count = 0;
}

void TRepeatTally::SweepLocked(TTime now, std::vector<TFolded>& due) {
  for (auto it = FKeys.begin(); it != FKeys.end();) {
    if (now - it->second.Start < FPeriod) {
      ++it;
      continue;
    }
    Hand(it->first, it->second, due);
    it = FKeys.erase(it);
  }
  FNextSweep = now + FPeriod;
}

bool TRepeatTally::Note(const std::string& key, TTime now, std::vector<TFolded>& due) {
  std::lock_guard lock(FMutex);
  // The counts of keys that went quiet are handed back within a period or
  // so, whoever comes next.
  if (now >= FNextSweep) SweepLocked(now, due);
  auto it = FKeys.find(key);
  if (it != FKeys.end() && now - it->second.Start < FPeriod) {
    TPeriod& p = it->second;
    if (p.Count++ == 0) p.First = now;
    p.Last = now;
    return false;
  }
  if (it != FKeys.end()) {
    Hand(key, it->second, due);
    it->second.Start = now;
    return true;
  }
  if (FKeys.size() >= FMaxKeys) {
    SweepLocked(now, due);
    if (FKeys.size() >= FMaxKeys) return true;
  }
  FKeys.emplace(key, TPeriod{now, 0, {}, {}});
  return true;
}

std::size_t TRepeatTally::Count() const {
  std::lock_guard lock(FMutex);
  return FKeys.size();
}

}  // namespace quelm
