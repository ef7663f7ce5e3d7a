#include <quelm/core/SharedThrottle.h>

#include <algorithm>
#include <string>

#include <quelm/platform/db/PgDS.h>

namespace quelm {

namespace {

// Fixed program text: no outside input reaches it.
constexpr const char* kTable = R"SQL(
CREATE TABLE IF NOT EXISTS "ThrottleCounts" (
  "Key" varchar(300) NOT NULL PRIMARY KEY,
  "Failures" integer NOT NULL DEFAULT 0,
  "LastFailure" bigint,
  "Pending" integer NOT NULL DEFAULT 0,
  "PendingSince" bigint
)
)SQL";

// Microseconds since 1970 on the server's clock, as SQL.
constexpr const char* kServerNow = "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint";

constexpr std::int64_t kPendingExpiresUs = 120LL * 1000000;
constexpr unsigned kSweepEvery = 1000;

using std::chrono::microseconds;

std::int64_t ToInt(const std::optional<std::string>& cell) { return cell ? std::stoll(*cell) : 0; }

}  // namespace

TzelSharedThrottleStore::TzelSharedThrottleStore(std::shared_ptr<TPgConnection> connection,
                                                 const TzelSecuritySettings& settings)
    : FConnection(std::move(connection)), FForgetAfter(settings.ForgetAfter) {
  if (!FConnection) throw Exception("A database connection is needed for the shared throttle.");
  FConnection->InTransaction([&] {
    FConnection->ExecuteScript("SELECT pg_advisory_xact_lock(hashtext('quelm throttle counts'))");
    FConnection->ExecuteScript(kTable);
  });
}

void TzelSharedThrottleStore::Update(const std::vector<std::string>& keys, std::chrono::steady_clock::time_point now,
                                     const std::function<void(std::vector<TzelThrottleCount>&)>& change) {
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  FConnection->InTransaction([&] {
    for (const std::string& k : sorted)
      FConnection->Execute("INSERT INTO \"ThrottleCounts\" (\"Key\") VALUES ($1) ON CONFLICT (\"Key\") DO NOTHING", {k});
    std::vector<std::optional<std::string>> params;
    std::string list;
    for (const std::string& k : sorted) {
      params.emplace_back(k);
      list += (list.empty() ? "$" : ", $") + std::to_string(params.size());
    }
    const TPgConnection::TResult r = FConnection->Execute(
        std::string("SELECT \"Key\", \"Failures\", \"LastFailure\", \"Pending\", \"PendingSince\", ") + kServerNow +
            " FROM \"ThrottleCounts\" WHERE \"Key\" IN (" + list + ") ORDER BY \"Key\" FOR UPDATE",
        params);
    std::int64_t serverNow = 0;
    std::vector<TzelThrottleCount> counts(keys.size());
    for (const auto& row : r.Rows) {
      serverNow = ToInt(row[5]);
      TzelThrottleCount c;
      c.Failures = static_cast<int>(ToInt(row[1]));
      if (row[2]) c.LastFailure = now - microseconds(serverNow - ToInt(row[2]));
      c.Pending = static_cast<int>(ToInt(row[3]));
      if (c.Pending > 0 && serverNow - ToInt(row[4]) > kPendingExpiresUs) c.Pending = 0;
      for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == *row[0]) counts[i] = c;
    }
    std::vector<TzelThrottleCount> before = counts;
    change(counts);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const TzelThrottleCount& c = counts[i];
      if (c.IsZero()) {
        FConnection->Execute("DELETE FROM \"ThrottleCounts\" WHERE \"Key\" = $1", {keys[i]});
        continue;
      }
      const bool hasLast = c.LastFailure != std::chrono::steady_clock::time_point{};
      const std::int64_t last =
          serverNow + std::chrono::duration_cast<microseconds>(c.LastFailure - now).count();
      // The time under way is counted from the latest change of the number.
      const bool pendingMoved = c.Pending != before[i].Pending;
      FConnection->Execute(
          "UPDATE \"ThrottleCounts\" SET \"Failures\" = $2, \"LastFailure\" = $3, \"Pending\" = $4,"
          " \"PendingSince\" = CASE WHEN $5::boolean THEN $6::bigint ELSE \"PendingSince\" END WHERE \"Key\" = $1",
          {keys[i], std::to_string(c.Failures), hasLast ? std::optional<std::string>(std::to_string(last)) : std::nullopt,
           std::to_string(c.Pending), std::string(pendingMoved ? "true" : "false"), std::to_string(serverNow)});
    }
    if (++FUpdates % kSweepEvery == 0)
      FConnection->Execute(
          "DELETE FROM \"ThrottleCounts\" WHERE \"Pending\" = 0 AND \"LastFailure\" < $1::bigint",
          {std::to_string(serverNow - std::chrono::duration_cast<microseconds>(FForgetAfter).count())});
  });
}

}  // namespace quelm
