// The SQLite store's DDL for the tables the program defines (TDBTableDef).
#include <quelm/platform/db/SQLiteDS.h>

#include "platform/db/internal/SchemaText.h"

namespace quelm {

using db_detail::ColumnList;
using db_detail::Literal;

namespace {

std::string ColumnType(const TDBColumnDef& c) {
  const auto sized = [&](const char* type) {
    return c.Size > 0 ? std::string(type) + "(" + std::to_string(c.Size) + ")" : std::string(type);
  };
  switch (c.DataType) {
    case TFieldType::ftString: return sized("VARCHAR");
    case TFieldType::ftWideString: return sized("NVARCHAR");
    case TFieldType::ftFixedChar: return sized("CHAR");
    case TFieldType::ftMemo: return "TEXT";
    case TFieldType::ftSmallint: return "SMALLINT";
    case TFieldType::ftInteger: return "INTEGER";
    case TFieldType::ftLargeint: return "BIGINT";
    case TFieldType::ftBoolean: return "BOOLEAN";
    case TFieldType::ftFloat: return "DOUBLE";
    case TFieldType::ftDate: return "DATE";
    case TFieldType::ftTime: return "TIME";
    case TFieldType::ftDateTime: return "DATETIME";
    case TFieldType::ftUnknown: break;
  }
  throw EDatabaseError("Column " + c.Name + " has no type");
}

// CREATE TABLE IF NOT EXISTS, without indexes or triggers.
std::string CreateTableSql(const TDBTableDef& t) {
  std::string body;
  bool generatedKey = false;
  for (const TDBColumnDef& c : t.Columns) {
    body += (body.empty() ? "\n  " : ",\n  ") + QuoteIdentifier(c.Name) + " ";
    if (c.Generated) {
      // The rowid itself; AUTOINCREMENT never hands a number out twice.
      body += "INTEGER PRIMARY KEY AUTOINCREMENT";
      generatedKey = true;
      continue;
    }
    body += ColumnType(c);
    if (c.Required) body += " NOT NULL";
    if (!c.Default.IsNull()) body += " DEFAULT " + Literal(c.Default);
  }
  if (!generatedKey && !t.PrimaryKey.empty()) body += ",\n  PRIMARY KEY (" + ColumnList(t.PrimaryKey) + ")";
  for (const TDBCheckDef& check : t.Checks)
    body += ",\n  CONSTRAINT " + QuoteIdentifier(check.Name) + " CHECK (" + check.Expression + ")";
  return "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(t.Name) + " (" + body + "\n);\n";
}

// The table's indexes and its rule, where missing.
std::string IndexesAndTriggersSql(const TDBTableDef& t) {
  std::string out;
  for (const TDBIndexDef& index : t.Indexes)
    out += "CREATE INDEX IF NOT EXISTS " + QuoteIdentifier(index.Name) + " ON " + QuoteIdentifier(t.Name) + " (" +
           ColumnList(index.Columns) + ");\n";
  if (!t.RefuseUpdates.empty())
    out += "CREATE TRIGGER IF NOT EXISTS " + QuoteIdentifier(t.Name + "AppendOnly") + " BEFORE UPDATE ON " +
           QuoteIdentifier(t.Name) + "\nBEGIN SELECT RAISE(ABORT, " + Literal(TVariant(t.RefuseUpdates)) + "); END;\n";
  return out;
}

}  // namespace

void TSQLiteConnection::InExclusiveTransaction(std::string_view /*lockName*/, const std::function<void()>& fn) {
  InTransaction(fn);
}

void TSQLiteConnection::CreateTable(const TDBTableDef& table) {
  ExecuteScript(CreateTableSql(table) + IndexesAndTriggersSql(table));
}

void TSQLiteConnection::AddChecks(const TDBTableDef& table) {
  // SQLite adds no constraint to a table: it is made again and its rows
  // copied, by the columns both versions have.
  const std::string old = table.Name + "_before_upgrade";
  ExecuteScript("ALTER TABLE " + QuoteIdentifier(table.Name) + " RENAME TO " + QuoteIdentifier(old) + ";");
  ExecuteScript(CreateTableSql(table));
  std::string columns;
  for (const TFieldDef& oldColumn : TableColumns(old))
    for (const TFieldDef& column : TableColumns(table.Name))
      if (SameText(oldColumn.Name, column.Name)) columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(column.Name);
  ExecuteScript("PRAGMA ignore_check_constraints = ON;");
  try {
    ExecuteScript("INSERT INTO " + QuoteIdentifier(table.Name) + " (" + columns + ") SELECT " + columns + " FROM " +
                  QuoteIdentifier(old) + ";");
  } catch (...) {
    ExecuteScript("PRAGMA ignore_check_constraints = OFF;");
    throw;
  }
  ExecuteScript("PRAGMA ignore_check_constraints = OFF;");
  // The old table's indexes and triggers go with it; the new one's follow.
  ExecuteScript("DROP TABLE " + QuoteIdentifier(old) + ";");
  ExecuteScript(IndexesAndTriggersSql(table));
}

}  // namespace quelm
