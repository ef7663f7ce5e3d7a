// The clock every benchmark times with, its milliseconds as a double, and
// the median of repeated runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace quelm::bench {

using TClock = std::chrono::steady_clock;

inline double Ms(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median time of `runs` runs of `f`, in milliseconds.
inline double MedianMs(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = TClock::now();
    f();
    t.push_back(Ms(TClock::now() - start));
  }
  return Median(t);
}

}  // namespace quelm::bench
