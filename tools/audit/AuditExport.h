// quelm-audit: the audit trail of a security database as JSON lines, one
// entry per line, oldest first, for a log collector.
//
//   quelm-audit --db FILE [--since T]
//
// T is a UTC time "YYYY-MM-DD", "YYYY-MM-DDTHH:MM", "YYYY-MM-DDTHH:MM:SS"
// or with milliseconds, optionally ending in "Z", that names a real moment
// (2026-02-31 or 25:61 is refused as a usage error); only entries at or
// after it are written. Each line is an object with the members seq, time, user,
// address, action, subject and details. The database is opened read-only.
//
// Thread safety: RunAuditExport may run on several threads at once, each with
// its own streams. Lifetime: nothing is kept between calls.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace quelm {

struct TzelAuditEntry;

// One entry as one line of JSON (no newline). Text that is not valid UTF-8
// is written with U+FFFD in place of the bad bytes; U+2028, U+2029 and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) as \u escapes, so that no entry breaks its line or makes
// it read otherwise in a viewer.
std::string AuditEntryJson(const TzelAuditEntry& entry);

// Runs the command with `args` (without the program name); writes the lines
// to `out` and messages to `err`. Returns 0 on success, 2 for a usage error
// and 1 when the database cannot be read.
int RunAuditExport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quelm
