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

// The triggers that record the table's changes in its change log.
std::string ChangeLogTriggersSql(const TDBTableDef& t) {
  const TDBChangeLogDef& log = t.ChangeLog;
  if (log.Table.empty()) return "";
  if (log.KeyColumns.size() > 2) throw EDatabaseError("A change log records at most two key columns");
  const std::string table = QuoteIdentifier(t.Name), name = Literal(TVariant(t.Name));
  std::string olds;
  for (std::size_t i = 0; i < 2; ++i)
    olds += i < log.KeyColumns.size() ? ", OLD." + QuoteIdentifier(log.KeyColumns[i]) : std::string(", NULL");
  const std::string into = "INSERT INTO " + QuoteIdentifier(log.Table) + " (\"TableName\", \"RowKey\", \"Old1\", \"Old2\") ";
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

// The table's indexes, its rule and its change log's triggers, where missing.
std::string IndexesAndTriggersSql(const TDBTableDef& t) {
  std::string out = ChangeLogTriggersSql(t);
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

void TSQLiteConnection::CreateChangeLog(std::string_view name) {
  // AUTOINCREMENT: a version is never given twice, and with one writer at a
  // time they follow the commits.
  ExecuteScript("CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(name) +
                " (\"Version\" INTEGER PRIMARY KEY AUTOINCREMENT, \"TableName\" TEXT NOT NULL, \"RowKey\" INTEGER NOT "
                "NULL, \"Old1\" TEXT, \"Old2\" TEXT);\n");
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
