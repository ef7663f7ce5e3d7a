// The clock every benchmark times with, and its milliseconds as a double.
#pragma once

#include <chrono>

namespace quelm::bench {

using TClock = std::chrono::steady_clock;

inline double Ms(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace quelm::bench
