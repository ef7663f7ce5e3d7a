#include <quelm/platform/db/DBConnection.h>

#include <atomic>

#include "platform/db/internal/StampSerial.h"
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

TDBReadScope::TDBReadScope(TDBConnection* connection)
    : FScope(connection != nullptr ? connection->BeginReadScope() : nullptr) {}

TDBReadScope::TDBReadScope(const TDataSet& dataSet) {
  const auto* table = dynamic_cast<const TDBTableDataSet*>(&dataSet);
  if (table == nullptr) return;
  FConnection = table->DBConnection();
  if (FConnection != nullptr) FScope = FConnection->BeginReadScope();
}

TDBReadScope::~TDBReadScope() = default;

namespace db_detail {

TStatementFaults& StatementFaults(TDBConnection& connection) { return connection.StatementFaults(); }

std::uint64_t NextStampSerial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

}  // namespace db_detail

}  // namespace quelm
