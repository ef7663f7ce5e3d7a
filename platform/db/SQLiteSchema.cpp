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

// The triggers that record the table's changes in its change log.
std::string ChangeLogTriggersText(const TDBTableDef& t) {
  const TDBChangeLogDef& log = t.ChangeLog;
  if (log.Table.empty()) return {};
  if (log.KeyColumns.size() > 2) throw EDatabaseError("A change log records at most two key columns");
  const std::string table = QuoteIdentifier(t.Name), name = db_detail::Literal(TVariant(t.Name));
  std::string olds;
  for (std::size_t i = 0; i < 2; ++i)
    olds += i < log.KeyColumns.size() ? ", OLD." + QuoteIdentifier(log.KeyColumns[i]) : std::string(", NULL");
  const std::string into =
      "INSERT INTO " + QuoteIdentifier(log.Table) + " (\"TableName\", \"RowKey\", \"Old1\", \"Old2\") ";
  std::string changed = "1";
  if (!log.WatchedColumns.empty()) {
    changed = "OLD.rowid IS NOT NEW.rowid";
    for (const auto* columns : {&log.KeyColumns, &log.WatchedColumns})
      for (const std::string& c : *columns)
        changed += " OR OLD." + QuoteIdentifier(c) + " IS NOT NEW." + QuoteIdentifier(c);
  }
  auto trigger = [&](const char* suffix, const std::string& when) {
    return "CREATE TRIGGER IF NOT EXISTS " + QuoteIdentifier(t.Name + suffix) + " " + when + " ON " + table;
  };
  return trigger("LogInsert", "AFTER INSERT") + " BEGIN " + into + "VALUES (" + name + ", NEW.rowid, NULL, NULL); END;\n" +
         trigger("LogDelete", "AFTER DELETE") + " BEGIN " + into + "VALUES (" + name + ", OLD.rowid" + olds +
         "); END;\n" + trigger("LogUpdate", "AFTER UPDATE") + " WHEN " + changed + " BEGIN " + into + "VALUES (" +
         name + ", NEW.rowid" + olds + "); " + into + "SELECT " + name + ", OLD.rowid" + olds +
         " WHERE OLD.rowid IS NOT NEW.rowid; END;\n";
}

// The rule refusing updates and the change log's triggers, where missing.
std::string TriggersText(const TDBTableDef& t) {
  std::string out = ChangeLogTriggersText(t);
  if (t.RefuseUpdates.empty()) return out;
  return out + "CREATE TRIGGER IF NOT EXISTS " + QuoteIdentifier(t.Name + "AppendOnly") + " BEFORE UPDATE ON " +
         QuoteIdentifier(t.Name) + "\nBEGIN SELECT RAISE(ABORT, " + db_detail::Literal(TVariant(t.RefuseUpdates)) +
         "); END;\n";
}

}  // namespace

void TSQLiteConnection::InExclusiveTransaction(std::string_view /*lockName*/, const std::function<void()>& fn) {
  InTransaction(fn);
}

void TSQLiteConnection::CreateChangeLog(std::string_view name) {
  // AUTOINCREMENT: a version is never given twice, and with one writer at a
  // time they follow the commits.
  ExecuteScript("CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(name) +
                " (\"Version\" INTEGER PRIMARY KEY AUTOINCREMENT, \"TableName\" TEXT NOT NULL, \"RowKey\" INTEGER NOT "
                "NULL, \"Old1\" TEXT, \"Old2\" TEXT);\n");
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
