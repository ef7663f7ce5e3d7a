// A database connection as the layers above the stores see it: SQLite's file
// or a PostgreSQL server, behind one interface, so that a schema, a
// transaction, a query and a dataset over a table are made the same way on
// either. This is all the security core knows of a store; each store is a
// library of its own (quelm::db_sqlite, quelm::db_pg) that implements it, and
// OpenDatabase (OpenDatabase.h, quelm::db) picks one by its setting.
//
// The program's own SQL is written once for both: its few differences are
// data of the connection (SQL(): how a parameter is written, the LIKE that
// ignores letter case, the row lock, the clock, the insert that leaves a
// taken key alone), never text rewritten after it was written; identifiers
// are quoted by QuoteIdentifier. Tables are described as data (TDBTableDef)
// and each store writes their DDL in its own dialect.
//
// Thread safety: a connection serialises its own use (one statement at a time,
// from any thread); see each store's header. Lifetime: a connection is shared
// (std::shared_ptr) by every dataset made over it and lives while any holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Variant.h>

namespace quelm {

class TComponent;
class TDBConnection;
class TDBTableDataSet;

namespace db_detail {
class TStatementFaults;
TStatementFaults& StatementFaults(TDBConnection& connection);
}  // namespace db_detail

enum class TDBDialect { SQLite, PostgreSQL };

// `name` as an SQL identifier: in double quotes, each double quote doubled,
// so that no name can end the identifier or change what a statement does.
std::string QuoteIdentifier(std::string_view name);

// What the program's SQL must write differently for a store. Plain data,
// owned by the connection; a statement is composed from it, never rewritten.
struct TSQLDialect {
  // A statement's parameter: this prefix and its number from 1 ("?1", "$1").
  std::string_view ParameterPrefix;
  // The operator matching a LIKE pattern with ASCII letter case ignored.
  std::string_view CaseInsensitiveLike;
  // Written before a column in a condition to keep the store from answering
  // the condition through an index on that column; empty where no such hint
  // exists.
  std::string_view WithoutIndex;
  // Ends a SELECT whose rows the transaction goes on to change, so that no
  // other transaction changes them in between; empty where a write
  // transaction holds the whole store already.
  std::string_view LockRows;
  // Ends an INSERT of one row so that a row whose key is taken is left out
  // rather than refused.
  std::string_view IgnoreTakenKey;
  // An integer expression: the store's clock, in microseconds since 1970
  // (UTC). One clock for every process on the store.
  std::string_view NowMicroseconds;

  // The `n`th parameter (from 1).
  std::string Parameter(std::size_t n) const;
  // An INSERT of one row into `table`, its `columns` given as parameters 1,
  // 2, ..., that leaves the table as it is when the row's key is taken.
  std::string InsertIgnoringTakenKey(std::string_view table, std::initializer_list<std::string_view> columns) const;
};

// A table as the program defines it; each store writes the DDL.
struct TDBColumnDef {
  TDBColumnDef() = default;
  TDBColumnDef(std::string name, TFieldType type, int size = 0, bool required = false, TVariant def = {})
      : Name(std::move(name)), DataType(type), Size(size), Required(required), Default(std::move(def)) {}
  std::string Name;
  TFieldType DataType = TFieldType::ftString;
  int Size = 0;             // characters, for text; 0 = unbounded
  bool Required = false;    // NOT NULL
  TVariant Default;         // text or integer; null for none
  // The table's key, a number the store assigns on insert, increasing and
  // never given twice (not even after the newest rows were removed).
  // REQUIRES: the one column of PrimaryKey, of an integer type.
  bool Generated = false;
};
struct TDBCheckDef {
  std::string Name;        // CONSTRAINT name; its text for the user: SetCheckMessage
  std::string Expression;  // SQL both stores read alike, identifiers quoted
};
struct TDBIndexDef {
  std::string Name;
  std::vector<std::string> Columns;
};
// What a table records of its changes for readers that keep a copy of its
// rows and follow it by the rows that changed (TDBTableDef::ChangeLog).
struct TDBChangeLogDef {
  // The log the changes go to (made by CreateChangeLog); "" = none.
  std::string Table;
  // At most two columns whose values a changed or removed row had are
  // recorded with it (as text, in Old1 and Old2), so that a reader finds the
  // row in its copy without keeping every row's key.
  std::vector<std::string> KeyColumns;
  // A changed row is recorded only when one of these or of KeyColumns (or
  // its rowid) changed; empty: every change.
  std::vector<std::string> WatchedColumns;
};

struct TDBTableDef {
  TDBTableDef() = default;
  TDBTableDef(std::string name, std::vector<TDBColumnDef> columns, std::vector<std::string> primaryKey)
      : Name(std::move(name)), Columns(std::move(columns)), PrimaryKey(std::move(primaryKey)) {}
  std::string Name;
  std::vector<TDBColumnDef> Columns;
  std::vector<std::string> PrimaryKey;
  std::vector<TDBCheckDef> Checks;
  std::vector<TDBIndexDef> Indexes;
  // Not empty: every UPDATE of a row is refused with this message (rows may
  // still be added and removed).
  std::string RefuseUpdates;
  // Read and written through datasets (CreateTableDataSet). On PostgreSQL
  // such a table then has what the datasets rely on there: a rowid, which
  // keeps rows in the order they were added (unless a Generated key does),
  // and counted changes, so that datasets read it again only when it
  // changed. A table only the program's own statements use needs neither.
  bool ForDataSets = true;
  // Every row added, removed or changed is recorded in ChangeLog.Table, by
  // whatever statement of whichever connection or process made it (a
  // TRUNCATE aside), and in that statement's transaction. REQUIRES:
  // ForDataSets (the row's key is its rowid) and a log made by
  // CreateChangeLog.
  TDBChangeLogDef ChangeLog;
};

class TDBConnection : public TDataStore {
 public:
  virtual ~TDBConnection() = default;
  virtual TDBDialect Dialect() const = 0;
  // The store's SQL differences, for the program's own statements.
  virtual const TSQLDialect& SQL() const = 0;
  // Names the database for logs and pages (a file path; host, port, database
  // and user): never a password.
  virtual std::string Description() const = 0;
  // Runs trusted SQL written by the program (schema statements); never pass
  // outside input here. Raises EDatabaseError.
  virtual void ExecuteScript(const std::string& sql) = 0;
  // Runs one statement of the program's own SQL (parameters written as SQL()
  // says) with `params` bound to its parameters in order: values are bound,
  // never spliced in. Calls `onRow` with each result row, a cell per column:
  // integers as integers, floating-point numbers as floats, booleans as
  // booleans (as the integers 1 and 0 from SQLite, which keeps them so),
  // null as null and anything else as text. Inside a transaction a
  // refused statement leaves the transaction usable. Returns the number of
  // rows it changed. Raises EDatabaseError (EDatabaseConstraintError, with a
  // text for the page, for a refused write).
  virtual std::int64_t Query(const std::string& sql, const std::vector<TVariant>& params,
                             const std::function<void(const std::vector<TVariant>&)>& onRow = {}) = 0;
  // Runs `fn` as one transaction: everything it writes through this
  // connection is committed together, or rolled back and the exception
  // rethrown when `fn` throws. Nested calls join the outer transaction, which
  // alone commits or rolls back.
  void InTransaction(const std::function<void()>& fn) override = 0;
  // The same, holding for the transaction's length the lock named
  // `lockName`, which every connection of any process to the same database
  // takes in turn: for work that several instances starting together must
  // do once (making a schema).
  virtual void InExclusiveTransaction(std::string_view lockName, const std::function<void()>& fn) = 0;
  // Table names are matched as SQLite matches them, ignoring ASCII case.
  virtual bool TableExists(std::string_view table) = 0;
  // The columns of a table as field definitions, in table order.
  virtual std::vector<TFieldDef> TableColumns(std::string_view table) = 0;
  // A closed dataset over all rows of `table` on this connection, owned (and
  // freed) by `owner`; with `orderField`, its rows are read in that column's
  // order ignoring ASCII letter case (rows of equal value as stored), else as
  // stored.
  virtual TDBTableDataSet* CreateTableDataSet(TComponent& owner, const std::string& table,
                                              const std::string& orderField) = 0;
  // The text shown to a user when a write breaks the CHECK constraint named
  // `constraint`; a constraint without one reads "A value of the record is
  // not allowed.". The store's own text stays in the error's Message().
  virtual void SetCheckMessage(const std::string& constraint, const std::string& userMessage) = 0;

  // The version of the program's schema the database holds; 0 for one that
  // never set one. Raises EDatabaseError.
  virtual int SchemaVersion() = 0;
  virtual void SetSchemaVersion(int version) = 0;
  // Creates `table` with its indexes and rule where it does not exist yet,
  // and adds missing indexes to one that does. Raises EDatabaseError.
  virtual void CreateTable(const TDBTableDef& table) = 0;
  // Gives the existing table of that name, made before it had them, the
  // checks of `table`, keeping its rows as they are: rows stored before are
  // not checked (and must be corrected before they can be saved again).
  // REQUIRES: the table exists and has none of those checks; inside a
  // transaction of this connection.
  virtual void AddChecks(const TDBTableDef& table) = 0;
  // Makes the change log `name` where it does not exist yet: a table of
  // columns "Version" (integer), "TableName" (text), "RowKey" (integer: the
  // changed row's rowid), "Old1" and "Old2" (text: the key columns' values
  // before the change, null for a row added). Each change is one row, and
  // versions increase in the order the changes were committed, on every
  // connection of every process: a reader that has read every row up to
  // version V finds each later change above V, never below it. A row
  // changed in place has its new rowid recorded; one whose rowid changed is
  // recorded under both. Raises EDatabaseError.
  virtual void CreateChangeLog(std::string_view name) = 0;

 private:
  // The statements this connection sends, as a test may count and fail them
  // (platform/db/internal/StatementFaults.h).
  virtual db_detail::TStatementFaults& StatementFaults() = 0;
  friend db_detail::TStatementFaults& db_detail::StatementFaults(TDBConnection& connection);
};

// A dataset over one table of a TDBConnection (each store's table dataset is
// one), so that a caller holding only the dataset can query its table.
// Thread safety and lifetime: as every dataset's.
class TDBTableDataSet : public TDataSet {
 public:
  using TDataSet::TDataSet;
  // Null until one is set.
  virtual std::shared_ptr<TDBConnection> DBConnection() const = 0;
  virtual const std::string& TableName() const = 0;
};

}  // namespace quelm
