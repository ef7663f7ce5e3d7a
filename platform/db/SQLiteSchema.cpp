// The SQLite store's DDL for the tables the program defines (TDBTableDef).
#include <quelm/platform/db/SQLiteDS.h>

#include "platform/db/internal/SchemaText.h"

namespace quelm {

namespace {

// Type names the store's datasets read back as the same field types.
constexpr db_detail::TDdlDialect kDdl{
    .Store = "SQLite",
    .Types = {"", "VARCHAR", "NVARCHAR", "CHAR", "TEXT", "SMALLINT", "INTEGER", "BIGINT", "BOOLEAN", "DOUBLE", "DATE",
              "TIME", "DATETIME"},
    // The rowid itself; AUTOINCREMENT never hands a number out twice.
    .GeneratedKey = "INTEGER PRIMARY KEY AUTOINCREMENT",
    .RowidColumn = "",  // every table has one
};

// The rule refusing updates, where missing.
std::string TriggersText(const TDBTableDef& t) {
  if (t.RefuseUpdates.empty()) return {};
  return "CREATE TRIGGER IF NOT EXISTS " + QuoteIdentifier(t.Name + "AppendOnly") + " BEFORE UPDATE ON " +
         QuoteIdentifier(t.Name) + "\nBEGIN SELECT RAISE(ABORT, " + db_detail::Literal(TVariant(t.RefuseUpdates)) +
         "); END;\n";
}

}  // namespace

void TSQLiteConnection::InExclusiveTransaction(std::string_view /*lockName*/, const std::function<void()>& fn) {
  InTransaction(fn);
}

void TSQLiteConnection::CreateTable(const TDBTableDef& table) {
  ExecuteScript(db_detail::CreateTableText(table, kDdl) + db_detail::CreateIndexesText(table) + TriggersText(table));
}

void TSQLiteConnection::AddChecks(const TDBTableDef& table) {
  // SQLite adds no constraint to a table: it is made again and its rows
  // copied, by the columns both versions have.
  const std::string old = table.Name + "_before_upgrade";
  ExecuteScript("ALTER TABLE " + QuoteIdentifier(table.Name) + " RENAME TO " + QuoteIdentifier(old) + ";");
  ExecuteScript(db_detail::CreateTableText(table, kDdl));
  std::string columns;
  for (const TFieldDef& oldColumn : TableColumns(old))
    for (const TFieldDef& column : TableColumns(table.Name))
      if (SameText(oldColumn.Name, column.Name))
        columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(column.Name);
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
  ExecuteScript(db_detail::CreateIndexesText(table) + TriggersText(table));
}

}  // namespace quelm
