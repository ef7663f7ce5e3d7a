// The calendar time by which the core judges what outlives a process or is
// judged by another party: a link's expiry, a token's, the date of a mail.
// Tests inject their own; an empty clock means std::chrono::system_clock.
//
// Thread safety: a clock handed to the core is called from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace quelm {

using TzelWallClock = std::function<std::chrono::system_clock::time_point()>;

// The time by `clock`, or by the system when it is empty.
inline std::chrono::system_clock::time_point WallNow(const TzelWallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

}  // namespace quelm
