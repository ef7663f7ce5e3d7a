// The DDL of a table the program defines (TDBTableDef), written from the few
// things in which the stores' DDL differs, for their CreateTable.
// Thread safety: pure functions over constant data.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <quelm/platform/db/DBConnection.h>

namespace quelm::db_detail {

struct TDdlDialect {
  // The store's name, for messages.
  std::string_view Store;
  // The column type of each field type, by its value (empty: the store has
  // none). A text type of a sized column gets "(size)" after it.
  std::array<std::string_view, static_cast<std::size_t>(TFieldType::ftDateTime) + 1> Types;
  // The type and constraints of a Generated key column.
  std::string_view GeneratedKey;
  // The first column of a table for datasets without a Generated key;
  // empty for none.
  std::string_view RowidColumn;
};

// A column default or a message in a statement: an integer as its digits,
// text in single quotes with each quote doubled. Raises EDatabaseError for
// any other kind.
std::string Literal(const TVariant& v);

// The size a column's declared type gives in parentheses ("VARCHAR(40)",
// "character varying(40)": 40); 0 when it gives none, or one beyond a
// billion.
int DeclaredSize(std::string_view type);

// CREATE TABLE IF NOT EXISTS with the columns, key and checks (no indexes).
// Raises EDatabaseError for a column type the store lacks.
std::string CreateTableText(const TDBTableDef& table, const TDdlDialect& dialect);

// CREATE INDEX IF NOT EXISTS for each of the table's indexes.
std::string CreateIndexesText(const TDBTableDef& table);

}  // namespace quelm::db_detail
