#include "tools/audit/AuditExport.h"

#include <exception>
#include <ostream>

#include <quelm/core/AuditLog.h>
#include <quelm/core/AuditWriter.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/DB.h>

namespace quelm {

namespace {

constexpr const char* kUsage = "Usage: quelm-audit --db FILE [--since T] [--format jsonl|csv]\n";

}  // namespace

int RunAuditExport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string db;
  std::string since;
  std::string format = "jsonl";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--db" || a == "--since" || a == "--format") && i + 1 < args.size()) {
      (a == "--db" ? db : a == "--since" ? since : format) = args[++i];
    } else if (a == "--help" || a == "-h") {
      out << kUsage;
      return 0;
    } else {
      err << "quelm-audit: unexpected argument '" << a << "'\n" << kUsage;
      return 2;
    }
  }
  if (db.empty()) {
    err << kUsage;
    return 2;
  }
  if (format != "jsonl" && format != "csv") {
    err << "quelm-audit: --format '" << format << "' is neither jsonl nor csv\n" << kUsage;
    return 2;
  }
  const bool csv = format == "csv";
  std::string from;
  if (!since.empty()) {
    const std::optional<std::string> normal = NormalizeAuditTime(since);
    if (!normal) {
      err << "quelm-audit: --since '" << since
          << "' is not a UTC time of the calendar such as 2026-12-24 or 2026-12-24T08:30:00Z\n";
      return 2;
    }
    from = *normal;
  }
  try {
    TSQLiteOptions options;
    options.ReadOnly = true;
    options.CreateIfMissing = false;
    auto connection = TSQLiteConnection::Open(db, options);
    if (!connection->TableExists("AuditLog")) {
      err << "quelm-audit: " << db << " has no audit log\n";
      return 1;
    }
    TComponent owner(nullptr);
    TzelAuditLog* log = CreateDefaultAuditLog(connection, owner);
    if (csv) out << AuditCsvHeader() << "\r\n";
    log->ForEachSince(from, [&](const TzelAuditEntry& e) {
      if (csv) out << AuditEntryCsv(e) << "\r\n";
      else out << AuditEntryJson(e) << '\n';
    });
    out.flush();
    if (!out) {
      err << "quelm-audit: the output could not be written\n";
      return 1;
    }
  } catch (const std::exception& e) {
    err << "quelm-audit: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace quelm
