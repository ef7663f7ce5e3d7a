#include "tools/audit/AuditExport.h"

#include <cstdio>
#include <exception>
#include <ostream>

#include <nlohmann/json.hpp>

#include <quelm/core/AuditLog.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/DB.h>

namespace quelm {

namespace {

constexpr const char* kUsage = "Usage: quelm-audit --db FILE [--since T]\n";

// Whether the UTF-8 sequence at `s[i]` is one of the characters a line of
// the output must not hold as they are: U+2028 and U+2029 end a line for
// some readers of JSON (JavaScript before ES2019, many log viewers), and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) make a line read otherwise than it is. Gives the code
// point and the length of its sequence.
bool Disguising(std::string_view s, std::size_t i, unsigned& code, std::size_t& length) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i + 1 < s.size() && at(0) == 0xD8 && at(1) == 0x9C) {
    code = 0x061C;
    length = 2;
    return true;
  }
  if (i + 2 >= s.size() || at(0) != 0xE2) return false;
  const unsigned c = 0x2000 + ((at(1) & 0x3F) << 6) + (at(2) & 0x3F);
  if (at(1) != 0x80 && at(1) != 0x81) return false;
  if (c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
    code = c;
    length = 3;
    return true;
  }
  return false;
}

// `json` with those characters written as \u escapes (they only occur
// inside its strings, where an escape means the same character).
std::string EscapeDisguising(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    unsigned code = 0;
    std::size_t length = 0;
    if (Disguising(json, i, code, length)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", code);
      out += escape;
      i += length;
    } else {
      out += json[i++];
    }
  }
  return out;
}

}  // namespace

std::string AuditEntryJson(const TzelAuditEntry& e) {
  nlohmann::ordered_json j;
  j["seq"] = e.Sequence;
  j["time"] = e.Time;
  j["user"] = e.UserName;
  j["address"] = e.Address;
  j["action"] = e.Action;
  j["subject"] = e.Subject;
  j["details"] = e.Details;
  return EscapeDisguising(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

int RunAuditExport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string db;
  std::string since;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--db" || a == "--since") && i + 1 < args.size()) {
      (a == "--db" ? db : since) = args[++i];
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
    log->ForEachSince(from, [&](const TzelAuditEntry& e) { out << AuditEntryJson(e) << '\n'; });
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
