#include <quelm/core/AuditLog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/internal/AuditInternal.h"
#include "core/internal/CoreInternal.h"
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

namespace {

// The columns every audit dataset has (see the header).
constexpr const char* kColumns[] = {"Seq", "Time", "UserName", "Address", "Action", "Subject", "Details"};
constexpr const char* kSelect =
    "SELECT \"Seq\", \"Time\", \"UserName\", \"Address\", \"Action\", \"Subject\", \"Details\" FROM ";

// How many of the newest entries a time-range page walks before it asks the
// time index instead (see ReadPage).
constexpr std::int64_t kTimeProbeEntries = 20000;

// How often Write applies the retention rule.
constexpr std::chrono::hours kRetentionInterval{1};

std::string Text(const TVariant& v) { return v.IsNull() ? std::string() : v.AsString(); }

TzelAuditEntry EntryOfRow(const std::vector<TVariant>& row) {
  return {row[0].IsNull() ? 0 : row[0].AsInteger(), Text(row[1]), Text(row[2]), Text(row[3]),
          Text(row[4]),                              Text(row[5]), Text(row[6])};
}

TzelAuditEntry EntryOfRecord(TDataSet& ds) {
  std::vector<TVariant> row;
  for (const char* c : kColumns) row.push_back(ds.FieldByName(c).Value());
  return EntryOfRow(row);
}

// The table of the log's dataset when the log can query it directly: the
// dataset is one over a table of a database connection.
struct TLogTable {
  std::shared_ptr<TDBConnection> Connection;
  std::string Name;  // quoted
};
std::optional<TLogTable> DirectTable(TDataSet& ds) {
  auto* table = dynamic_cast<TDBTableDataSet*>(&ds);
  if (table == nullptr || table->TableName().empty() || !table->DBConnection()) return std::nullopt;
  return TLogTable{table->DBConnection(), QuoteIdentifier(table->TableName())};
}

// When the retention rule last ran (steady-clock seconds) on each table of
// each connection, for every log of the process: an application makes a log
// per session, and each would otherwise delete at its first entry.
class TRetentionRuns {
 public:
  static TRetentionRuns& Process() {
    static TRetentionRuns runs;
    return runs;
  }
  bool Due(const TLogTable& t, std::int64_t now) {
    std::lock_guard lock(FMutex);
    const auto c = FAt.find(t.Connection);
    if (c == FAt.end()) return true;
    const auto at = c->second.find(t.Name);
    return at == c->second.end() || now - at->second >= kRetentionInterval.count() * 3600;
  }
  void Ran(const TLogTable& t, std::int64_t now) {
    std::lock_guard lock(FMutex);
    std::erase_if(FAt, [](const auto& entry) { return entry.first.expired(); });
    FAt[t.Connection][t.Name] = now;
  }

 private:
  std::mutex FMutex;
  std::map<std::weak_ptr<TDBConnection>, std::map<std::string, std::int64_t>, std::owner_less<>> FAt;
};

// `text` as a LIKE pattern matching it anywhere, with '\' escaping.
std::string ContainsPattern(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

bool Contains(const std::string& haystack, const std::string& lowerNeedle) {
  return LowerCase(haystack).find(lowerNeedle) != std::string::npos;
}

bool Matches(const TzelAuditFilter& f, const TzelAuditEntry& e) {
  if (!f.From.empty() && e.Time < f.From) return false;
  if (!f.To.empty() && !(e.Time < f.To)) return false;
  if (!f.UserName.empty() && e.UserName != f.UserName) return false;
  if (!f.Subject.empty() && e.Subject != f.Subject) return false;
  if (!f.Action.empty() && e.Action != f.Action) return false;
  if (!f.Text.empty()) {
    const std::string t = LowerCase(f.Text);
    if (!Contains(e.UserName, t) && !Contains(e.Subject, t) && !Contains(e.Action, t) && !Contains(e.Details, t))
      return false;
  }
  return true;
}

// The WHERE clause of `filter` (with the leading " WHERE") in the store's
// SQL, its values appended to `params`.
// With `floor`, only entries numbered from it on; `timeIndex` false keeps
// the store from answering the time range through its index, where it can
// be told so.
std::string WhereOf(const TSQLDialect& sql, const TzelAuditFilter& f, std::int64_t before,
                    std::vector<TVariant>& params, std::int64_t floor = 0, bool timeIndex = true) {
  std::string where;
  auto add = [&](const std::string& condition) { where += (where.empty() ? " WHERE " : " AND ") + condition; };
  // The next parameter, holding `value`.
  auto param = [&](TVariant value) {
    params.push_back(std::move(value));
    return sql.Parameter(params.size());
  };
  const std::string time = (timeIndex ? std::string() : std::string(sql.WithoutIndex)) + "\"Time\"";
  if (before > 0) add("\"Seq\" < " + param(TVariant(before)));
  if (floor > 0) add("\"Seq\" >= " + param(TVariant(floor)));
  if (!f.From.empty()) add(time + " >= " + param(TVariant(f.From)));
  if (!f.To.empty()) add(time + " < " + param(TVariant(f.To)));
  for (const auto& [column, value] : {std::pair<const char*, const std::string*>{"UserName", &f.UserName},
                                      {"Subject", &f.Subject},
                                      {"Action", &f.Action}}) {
    if (!value->empty()) add(std::string("\"") + column + "\" = " + param(TVariant(*value)));
  }
  if (!f.Text.empty()) {
    std::string any;
    for (const char* column : {"UserName", "Subject", "Action", "Details"})
      any += std::string(any.empty() ? "(\"" : " OR \"") + column + "\" " + std::string(sql.CaseInsensitiveLike) + " " +
             param(TVariant(ContainsPattern(f.Text))) + " ESCAPE '\\'";
    add(any + ")");
  }
  return where;
}

// Every entry of a store the log cannot query, read through the dataset.
std::vector<TzelAuditEntry> AllEntries(TDataSet& ds) {
  std::vector<TzelAuditEntry> entries;
  core_detail::TDataSetUse use(ds, core_detail::TDataSetUse::TRead::Fresh);
  for (ds.First(); !ds.Eof(); ds.Next()) entries.push_back(EntryOfRecord(ds));
  std::sort(entries.begin(), entries.end(),
            [](const TzelAuditEntry& a, const TzelAuditEntry& b) { return a.Sequence < b.Sequence; });
  return entries;
}

// Whether `s` matches `pattern`, where '9' stands for a digit and any other
// character for itself.
bool Shaped(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i]) return false;
  }
  return true;
}

std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::string> NormalizeAuditTime(std::string_view typed) {
  std::string t = Trim(typed);
  if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) t.pop_back();
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  const auto shapes = {"9999-99-99", "9999-99-99T99:99", "9999-99-99T99:99:99", "9999-99-99T99:99:99.999"};
  if (std::none_of(shapes.begin(), shapes.end(), [&](std::string_view shape) { return Shaped(t, shape); }))
    return std::nullopt;
  // The digits must name a day of the calendar and a time of the day: no
  // 2026-02-31, no 25:61.
  auto number = [&](std::size_t at, std::size_t digits) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + digits; ++i) v = v * 10 + static_cast<unsigned>(t[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year{static_cast<int>(number(0, 4))}, month{number(5, 2)}, day{number(8, 2)}};
  if (!date.ok()) return std::nullopt;
  if (t.size() > 10) {
    const hours h{number(11, 2)};
    const minutes m{number(14, 2)};
    const seconds sec{t.size() > 16 ? number(17, 2) : 0};
    if (h >= days{1} || m >= hours{1} || sec >= minutes{1}) return std::nullopt;
  }
  return t;
}

std::string AuditTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return buf;
}

void CreateDefaultAuditSchema(TDBConnection& connection) {
  static const TDBTableDef table = [] {
    using F = TFieldType;
    // Text the log may leave empty is '' rather than null.
    const TVariant empty = TVariant(std::string());
    TDBColumnDef seq("Seq", F::ftLargeint);
    seq.Generated = true;
    TDBTableDef t("AuditLog",
                  {seq, TDBColumnDef("Time", F::ftString, 24, true),
                   TDBColumnDef("UserName", F::ftString, 100, true, empty),
                   TDBColumnDef("Address", F::ftString, 64, true, empty), TDBColumnDef("Action", F::ftString, 40, true),
                   TDBColumnDef("Subject", F::ftString, 400, true, empty),
                   TDBColumnDef("Details", F::ftString, 4000, true, empty)},
                  {"Seq"});
    t.Indexes = {{"AuditLogTime", {"Time"}},
                 {"AuditLogUserName", {"UserName", "Seq"}},
                 {"AuditLogSubject", {"Subject", "Seq"}},
                 {"AuditLogAction", {"Action", "Seq"}}};
    t.RefuseUpdates = "Audit entries cannot be changed.";
    return t;
  }();
  connection.CreateTable(table);
}

TzelAuditLog* CreateDefaultAuditLog(const std::shared_ptr<TDBConnection>& connection, TComponent& owner) {
  TDataSet* ds = connection->CreateTableDataSet(owner, "AuditLog", "");
  ds->SetName("tblAuditLog");
  auto* source = new TDataSource(&owner);
  source->SetName("dsAuditLog");
  source->SetDataSet(ds);
  auto* log = new TzelAuditLog(&owner);
  log->SetName("AuditLog");
  log->SetDataSource(source);
  return log;
}

TzelAuditLog::TzelAuditLog(TComponent* AOwner) : TComponent(AOwner) {}

TzelAuditLog::~TzelAuditLog() { SetDataSource(nullptr); }

const TClassInfo& TzelAuditLog::StaticClassInfo() {
  using L = TzelAuditLog;
  static const TClassInfo info =
      TClassBuilder<L>("TzelAuditLog", &TComponent::StaticClassInfo())
          .Reference<TDataSource>("DataSource", &L::DataSource, &L::SetDataSource)
          .Integer("RetentionDays", &L::RetentionDays, &L::SetRetentionDays, 0)
          .Creatable()
          .Build();
  return info;
}

void TzelAuditLog::SetDataSource(TDataSource* value) {
  if (value == FDataSource) return;
  if (FDataSource != nullptr) FDataSource->RemoveFreeNotification(this);
  FDataSource = value;
  if (FDataSource != nullptr) FDataSource->FreeNotification(this);
}

void TzelAuditLog::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FDataSource) FDataSource = nullptr;
  TComponent::Notification(AComponent, Operation);
}

TDataSet* TzelAuditLog::FindDataSet() const { return FDataSource != nullptr ? FDataSource->DataSet() : nullptr; }

TDataSet& TzelAuditLog::RequireDataSet() const {
  if (FDataSource == nullptr) throw Exception("You must specify a DataSource for the AuditLog.");
  if (FDataSource->DataSet() == nullptr) throw Exception("You must specify a DataSet for the DataSource of the AuditLog.");
  return *FDataSource->DataSet();
}

void TzelAuditLog::SetRetentionDays(int value) {
  if (value < 0) throw Exception("An audit log's RetentionDays cannot be negative.");
  FRetentionDays = value;
}

void TzelAuditLog::Write(std::string_view userName, std::string_view address, std::string_view action,
                         std::string_view subject, std::string_view details) {
  TDataSet& ds = RequireDataSet();
  const auto now = std::chrono::system_clock::now();
  if (FRetentionDays > 0) {
    const auto table = DirectTable(ds);
    const std::int64_t at = SteadySeconds();
    if (table ? TRetentionRuns::Process().Due(*table, at)
              : FRetentionAppliedAt == 0 || at - FRetentionAppliedAt >= kRetentionInterval.count() * 3600)
      ApplyRetention(now);
  }
  // A closed dataset is opened on no rows (sequence numbers start at 1), so
  // an append costs the same at any size of the log.
  const bool wasActive = ds.Active();
  if (!wasActive) ds.OpenKeyed("Seq", TVariant(std::int64_t{0}));
  try {
    if (core_detail::InEditOrInsert(ds))
      throw Exception("The audit log's dataset has a pending change; nothing can be recorded.");
    ds.Append();
    try {
      ds.FieldByName("Time").SetAsString(AuditTime(now));
      ds.FieldByName("UserName").SetAsString(std::string(userName));
      ds.FieldByName("Address").SetAsString(std::string(address));
      ds.FieldByName("Action").SetAsString(std::string(action));
      ds.FieldByName("Subject").SetAsString(std::string(subject));
      ds.FieldByName("Details").SetAsString(std::string(details));
    } catch (...) {
      ds.Cancel();
      throw;
    }
    core_detail::PostOrCancel(ds);
  } catch (...) {
    if (!wasActive) ds.Close();
    throw;
  }
  if (!wasActive) ds.Close();
}

std::int64_t TzelAuditLog::ApplyRetention(std::chrono::system_clock::time_point now) {
  if (FRetentionDays <= 0) return 0;
  const std::string cutoff = AuditTime(now - std::chrono::hours(24) * FRetentionDays);
  TDataSet& ds = RequireDataSet();
  std::int64_t removed = 0;
  if (const auto table = DirectTable(ds)) {
    TDBConnection& c = *table->Connection;
    removed = c.Query("DELETE FROM " + table->Name + " WHERE \"Time\" < " + c.SQL().Parameter(1), {TVariant(cutoff)});
    if (removed > 0 && ds.Active() && ds.State() == TDataSetState::dsBrowse) ds.RefreshIfStale();
    TRetentionRuns::Process().Ran(*table, SteadySeconds());
  } else {
    core_detail::TDataSetUse use(ds, core_detail::TDataSetUse::TRead::Fresh);
    for (ds.First(); !ds.Eof();) {
      if (ds.FieldByName("Time").AsString() < cutoff) {
        ds.Delete();
        ++removed;
      } else {
        ds.Next();
      }
    }
  }
  FRetentionAppliedAt = SteadySeconds();
  return removed;
}

std::vector<TzelAuditEntry> TzelAuditLog::ReadPage(const TzelAuditFilter& filter, std::int64_t before, int limit) {
  std::vector<TzelAuditEntry> page;
  if (limit <= 0) return page;
  TDataSet& ds = RequireDataSet();
  if (const auto direct = DirectTable(ds)) {
    TDBConnection& c = *direct->Connection;
    const std::string& table = direct->Name;
    auto read = [&](std::int64_t floor, bool timeIndex) {
      page.clear();
      std::vector<TVariant> params;
      const std::string where = WhereOf(c.SQL(), filter, before, params, floor, timeIndex);
      params.emplace_back(std::int64_t{limit});
      c.Query(kSelect + table + where + " ORDER BY \"Seq\" DESC LIMIT " + c.SQL().Parameter(params.size()), params,
              [&](const std::vector<TVariant>& row) { page.push_back(EntryOfRow(row)); });
    };
    if (filter.From.empty() && filter.To.empty()) {
      read(0, true);
      return page;
    }
    // A time range read through the time index is sorted whole before the
    // first entry comes out, which costs as much as the range is wide. The
    // newest entries are walked first instead, a bounded number of them: a
    // page found there is the answer; otherwise the range is narrow or old
    // and the index answers it cheaply.
    std::int64_t top = before;
    if (top <= 0) {
      c.Query("SELECT max(\"Seq\") FROM " + table, {},
              [&](const std::vector<TVariant>& row) { top = row[0].IsNull() ? 0 : row[0].AsInteger() + 1; });
    }
    const std::int64_t floor = top - kTimeProbeEntries;
    read(floor > 0 ? floor : 0, false);
    if (floor > 0 && static_cast<int>(page.size()) < limit) read(0, true);
    return page;
  }
  const std::vector<TzelAuditEntry> all = AllEntries(ds);
  for (auto it = all.rbegin(); it != all.rend() && static_cast<int>(page.size()) < limit; ++it)
    if ((before <= 0 || it->Sequence < before) && Matches(filter, *it)) page.push_back(*it);
  return page;
}

void TzelAuditLog::ForEachSince(const std::string& since, const std::function<void(const TzelAuditEntry&)>& visit) {
  TDataSet& ds = RequireDataSet();
  TzelAuditFilter filter;
  filter.From = since;
  if (const auto direct = DirectTable(ds)) {
    std::vector<TVariant> params;
    const std::string where = WhereOf(direct->Connection->SQL(), filter, 0, params);
    direct->Connection->Query(kSelect + direct->Name + where + " ORDER BY \"Seq\"", params,
                              [&](const std::vector<TVariant>& row) { visit(EntryOfRow(row)); });
    return;
  }
  for (const TzelAuditEntry& e : AllEntries(ds))
    if (Matches(filter, e)) visit(e);
}

namespace core_detail {

bool AuditedChange(const TzelAuditLog* log, TDataSet* changed, const std::function<bool()>& change,
                   const std::function<void()>& record) {
  bool done = false;
  WriteWhole({changed, log != nullptr ? log->FindDataSet() : nullptr}, [&] {
    done = change();
    if (done && log != nullptr) record();
  });
  return done;
}

bool AuditedChange(TzelSecurityManager& manager, TDataSet* changed, std::string_view action,
                   const std::string& subject, const std::string& details, const std::function<bool()>& change) {
  return AuditedChange(manager.AuditLog(), changed, change, [&] { manager.Audit(action, subject, details); });
}

}  // namespace core_detail

}  // namespace quelm
