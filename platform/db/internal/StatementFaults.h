// Fault injection at the connection, for tests: every statement a connection
// sends to its store (reads, writes, BEGIN, SAVEPOINT, COMMIT, scripts; not
// the ROLLBACKs that undo a failure) passes its TStatementFaults first, which
// counts it and, when armed, makes the chosen one fail as a store's refusal
// would: with EDatabaseError, before anything of it reaches the store. Not
// installed: programs never arm it.
//
// Thread safety: Pass may be called from any thread (each store calls it
// under its connection's lock); arm, disarm and read the counts while no
// statement of the connection runs. Lifetime: owned by its connection.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm::db_detail {

class TStatementFaults {
 public:
  // The message of an injected fault begins with this.
  static constexpr std::string_view kMessage = "Injected fault";

  // Counts from now: the `nth` statement (1 = the next) fails; 0 counts
  // without failing any.
  void Arm(int nth) {
    FCount.store(0);
    FFired.store(false);
    FFailAt.store(nth);
    FArmed.store(true);
  }
  // Stops counting; returns the statements counted since Arm.
  int Disarm() {
    FArmed.store(false);
    return FCount.load();
  }
  // Whether the chosen statement came (and failed) since Arm.
  bool Fired() const { return FFired.load(); }

  // For the stores, before sending `statement`: whether it is the one to
  // fail (then Error() is what to raise). Costs one load while unarmed.
  bool Fails(std::string_view statement) {
    if (!FArmed.load(std::memory_order_relaxed)) return false;
    const int n = FCount.fetch_add(1) + 1;
    if (n != FFailAt.load()) return false;
    FFired.store(true);
    FStatement = std::string(statement.substr(0, 60));
    return true;
  }
  EDatabaseError Error() const {
    return EDatabaseError(std::string(kMessage) + " at statement " + std::to_string(FFailAt.load()) + ": " +
                          FStatement);
  }
  // Fails, raising Error(), when `statement` is the one.
  void Pass(std::string_view statement) {
    if (Fails(statement)) throw Error();
  }

 private:
  std::atomic<bool> FArmed{false};
  std::atomic<bool> FFired{false};
  std::atomic<int> FCount{0};
  std::atomic<int> FFailAt{0};
  std::string FStatement;  // the start of the one that failed, for the message
};

}  // namespace quelm::db_detail
