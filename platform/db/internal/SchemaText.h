// Pieces of DDL both stores write alike, for their CreateTable.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm::db_detail {

// A column default or a message in a statement: an integer as its digits,
// text in single quotes with each quote doubled. Raises EDatabaseError for
// any other kind.
inline std::string Literal(const TVariant& v) {
  if (v.Type() == TVarType::Integer) return std::to_string(v.AsInteger());
  if (v.Type() != TVarType::String) throw EDatabaseError("A column default must be text or an integer");
  std::string out = "'";
  for (char ch : v.AsString()) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// "a", "b", ... quoted.
inline std::string ColumnList(const std::vector<std::string>& columns) {
  std::string out;
  for (const std::string& c : columns) out += (out.empty() ? "" : ", ") + QuoteIdentifier(c);
  return out;
}

}  // namespace quelm::db_detail
