#include <quelm/core/SharedThrottle.h>

#include <algorithm>
#include <string>

#include <quelm/platform/db/DBConnection.h>

namespace quelm {

namespace {

const TDBTableDef& CountsTable() {
  static const TDBTableDef table = [] {
    using F = TFieldType;
    const TVariant zero = TVariant(std::int64_t{0});
    TDBTableDef t("ThrottleCounts",
                  {TDBColumnDef("Key", F::ftString, 300, true), TDBColumnDef("Failures", F::ftInteger, 0, true, zero),
                   TDBColumnDef("LastFailure", F::ftLargeint), TDBColumnDef("Pending", F::ftInteger, 0, true, zero),
                   TDBColumnDef("PendingSince", F::ftLargeint)},
                  {"Key"});
    t.ForDataSets = false;
    return t;
  }();
  return table;
}

constexpr std::int64_t kPendingExpiresUs = 120LL * 1000000;
constexpr unsigned kSweepEvery = 1000;

using std::chrono::microseconds;

std::int64_t ToInt(const TVariant& cell) { return cell.IsNull() ? 0 : cell.AsInteger(); }

}  // namespace

TzelSharedThrottleStore::TzelSharedThrottleStore(std::shared_ptr<TDBConnection> connection,
                                                 const TzelSecuritySettings& settings)
    : FConnection(std::move(connection)), FForgetAfter(settings.ForgetAfter) {
  if (!FConnection) throw Exception("A database connection is needed for the shared throttle.");
  FConnection->InExclusiveTransaction("quelm throttle counts", [&] { FConnection->CreateTable(CountsTable()); });
}

void TzelSharedThrottleStore::Update(const std::vector<std::string>& keys, std::chrono::steady_clock::time_point now,
                                     const std::function<void(std::vector<TzelThrottleCount>&)>& change) {
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  TDBConnection& c = *FConnection;
  const TSQLDialect& sql = c.SQL();
  c.InTransaction([&] {
    const std::string insert = sql.InsertIgnoringTakenKey("ThrottleCounts", {"Key"});
    for (const std::string& k : sorted) c.Query(insert, {TVariant(k)});
    std::vector<TVariant> params;
    std::string list;
    for (const std::string& k : sorted) {
      params.emplace_back(k);
      list += (list.empty() ? "" : ", ") + sql.Parameter(params.size());
    }
    std::int64_t serverNow = 0;
    std::vector<TzelThrottleCount> counts(keys.size());
    c.Query("SELECT \"Key\", \"Failures\", \"LastFailure\", \"Pending\", \"PendingSince\", " +
                std::string(sql.NowMicroseconds) + " FROM \"ThrottleCounts\" WHERE \"Key\" IN (" + list +
                ") ORDER BY \"Key\"" + std::string(sql.LockRows),
            params, [&](const std::vector<TVariant>& row) {
              serverNow = ToInt(row[5]);
              TzelThrottleCount count;
              count.Failures = static_cast<int>(ToInt(row[1]));
              if (!row[2].IsNull()) count.LastFailure = now - microseconds(serverNow - ToInt(row[2]));
              count.Pending = static_cast<int>(ToInt(row[3]));
              if (count.Pending > 0 && serverNow - ToInt(row[4]) > kPendingExpiresUs) count.Pending = 0;
              const std::string key = row[0].AsString();
              for (std::size_t i = 0; i < keys.size(); ++i)
                if (keys[i] == key) counts[i] = count;
            });
    const std::vector<TzelThrottleCount> before = counts;
    change(counts);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const TzelThrottleCount& count = counts[i];
      if (count.IsZero()) {
        c.Query("DELETE FROM \"ThrottleCounts\" WHERE \"Key\" = " + sql.Parameter(1), {TVariant(keys[i])});
        continue;
      }
      const bool hasLast = count.LastFailure != std::chrono::steady_clock::time_point{};
      const std::int64_t last = serverNow + std::chrono::duration_cast<microseconds>(count.LastFailure - now).count();
      std::vector<TVariant> values{TVariant(keys[i]), TVariant(std::int64_t{count.Failures}),
                                   hasLast ? TVariant(last) : TVariant(), TVariant(std::int64_t{count.Pending})};
      std::string set = "\"Failures\" = " + sql.Parameter(2) + ", \"LastFailure\" = " + sql.Parameter(3) +
                        ", \"Pending\" = " + sql.Parameter(4);
      // The time under way is counted from the latest change of the number.
      if (count.Pending != before[i].Pending) {
        values.emplace_back(serverNow);
        set += ", \"PendingSince\" = " + sql.Parameter(5);
      }
      c.Query("UPDATE \"ThrottleCounts\" SET " + set + " WHERE \"Key\" = " + sql.Parameter(1), values);
    }
    if (++FUpdates % kSweepEvery == 0)
      c.Query("DELETE FROM \"ThrottleCounts\" WHERE \"Pending\" = 0 AND \"LastFailure\" < " + sql.Parameter(1),
              {TVariant(serverNow - std::chrono::duration_cast<microseconds>(FForgetAfter).count())});
  });
}

}  // namespace quelm
