#include <quelm/core/AuditWriter.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include <quelm/core/AuditLog.h>

namespace quelm {

namespace {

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

// One CSV cell: quoted when it must be, a would-be formula defused.
void AppendCsvCell(std::string& line, std::string_view text) {
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                                         text[0] == '\t' || text[0] == '\r');
  const bool quoted = formula || text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quoted) line += '"';
  if (formula) line += '\'';
  for (char c : text) {
    if (c == '"') line += '"';
    line += c;
  }
  if (quoted) line += '"';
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

std::string AuditCsvHeader() { return "seq,time,user,address,action,subject,details"; }

std::string AuditEntryCsv(const TzelAuditEntry& e) {
  const std::string sequence = std::to_string(e.Sequence);
  std::string line;
  bool first = true;
  for (std::string_view cell : {std::string_view(sequence), std::string_view(e.Time), std::string_view(e.UserName),
                                std::string_view(e.Address), std::string_view(e.Action), std::string_view(e.Subject),
                                std::string_view(e.Details)}) {
    if (!std::exchange(first, false)) line += ',';
    AppendCsvCell(line, cell);
  }
  return line;
}

}  // namespace quelm
