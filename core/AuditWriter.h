// The audit trail written out, an entry per line: as JSON lines, for a log
// collector (quelm-audit), and as CSV, for a spreadsheet; the audit viewer
// downloads either. One writer of each, so that the tool and the page write
// the same text.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <string>

namespace quelm {

struct TzelAuditEntry;

// One entry as one line of JSON (no newline): an object with the members
// seq, time, user, address, action, subject and details. Text that is not
// valid UTF-8 is written with U+FFFD in place of the bad bytes; U+2028,
// U+2029 and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) as \u escapes, so that no entry breaks its
// line or makes it read otherwise in a viewer.
std::string AuditEntryJson(const TzelAuditEntry& entry);

// The first line of the CSV form, naming the columns as the JSON members
// are named (no newline).
std::string AuditCsvHeader();
// One entry as one line of CSV (RFC 4180, no newline): a cell holding a
// comma, a quote or a line break is quoted, its quotes doubled. A cell that
// a spreadsheet would take for a formula (its text beginning with =, +, -,
// @, a tab or a carriage return) begins with an apostrophe, so that a name
// typed at sign-in cannot run as one when the file is opened. Text is
// written as stored.
std::string AuditEntryCsv(const TzelAuditEntry& entry);

}  // namespace quelm
