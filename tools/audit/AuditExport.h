// quelm-audit: the audit trail of a security database, one entry per line,
// oldest first: as JSON lines for a log collector, or as CSV.
//
//   quelm-audit --db FILE [--since T] [--format jsonl|csv]
//
// T is a UTC time "YYYY-MM-DD", "YYYY-MM-DDTHH:MM", "YYYY-MM-DDTHH:MM:SS"
// or with milliseconds, optionally ending in "Z", that names a real moment
// (2026-02-31 or 25:61 is refused as a usage error); only entries at or
// after it are written, by the writers of <quelm/core/AuditWriter.h> (the
// ones the audit viewer downloads with): each JSON line an object with the
// members seq, time, user, address, action, subject and details; the CSV
// those columns under a header line, lines ending in CRLF. The database is
// opened read-only.
//
// Thread safety: RunAuditExport may run on several threads at once, each with
// its own streams. Lifetime: nothing is kept between calls.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quelm {

// Runs the command with `args` (without the program name); writes the lines
// to `out` and messages to `err`. Returns 0 on success, 2 for a usage error
// and 1 when the database cannot be read.
int RunAuditExport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quelm
