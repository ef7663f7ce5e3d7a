// The throttle's counts in a database, so that every instance of an
// application on that database (a PostgreSQL server, or an SQLite file the
// instances of one machine share) counts the same failed sign-ins and a
// restart forgets none of them.
//
// One row per key in the table "ThrottleCounts" (made when missing): the
// failures, the time of the last one, and the attempts under way. Each Update
// is one transaction that locks the rows of its keys (made first where
// missing, in key order, so two updates never wait on each other in a
// circle; SQLite's write transaction locks the whole file), so no other
// instance's update of those keys comes in between. Times are kept on the
// database's clock (the server's; SQLite's is the machine's), the one clock
// all instances share, and handed to the services on theirs: what matters to
// the throttle is how long ago a failure was, and that is measured on the
// database's clock. Attempts under way that an instance never ended (it stopped half-
// way) stop counting after two minutes. Counts whose last failure is older
// than ForgetAfter are deleted now and then.
//
// Thread safety: Update may be called from any thread at once; the store's
// connection serialises them. Lifetime: held by std::shared_ptr by the
// services; it holds its own connection, which no dataset should share.
#pragma once

#include <atomic>
#include <memory>

#include <quelm/core/SecurityServices.h>

namespace quelm {

class TDBConnection;

class TzelSharedThrottleStore : public TzelThrottleStore {
 public:
  // Makes the table where it is missing. Raises EDatabaseError.
  TzelSharedThrottleStore(std::shared_ptr<TDBConnection> connection, const TzelSecuritySettings& settings = {});
  void Update(const std::vector<std::string>& keys, std::chrono::steady_clock::time_point now,
              const std::function<void(std::vector<TzelThrottleCount>&)>& change) override;

 private:
  std::shared_ptr<TDBConnection> FConnection;
  std::chrono::seconds FForgetAfter;
  std::atomic<unsigned> FUpdates{0};
};

}  // namespace quelm
