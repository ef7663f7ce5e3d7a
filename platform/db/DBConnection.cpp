#include <quelm/platform/db/DBConnection.h>

#include "platform/db/internal/StatementFaults.h"

namespace quelm {

std::string QuoteIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string TSQLDialect::Parameter(std::size_t n) const { return std::string(ParameterPrefix) + std::to_string(n); }

std::string TSQLDialect::InsertIgnoringTakenKey(std::string_view table,
                                                std::initializer_list<std::string_view> columns) const {
  std::string names, values;
  std::size_t n = 0;
  for (std::string_view column : columns) {
    const char* comma = n++ == 0 ? "" : ", ";
    names += comma + QuoteIdentifier(column);
    values += comma + Parameter(n);
  }
  return "INSERT INTO " + QuoteIdentifier(table) + " (" + names + ") VALUES (" + values + ")" +
         std::string(IgnoreTakenKey);
}

namespace db_detail {

TStatementFaults& StatementFaults(TDBConnection& connection) { return connection.StatementFaults(); }

}  // namespace db_detail

}  // namespace quelm
