// The PostgreSQL store: a connection to a server that several datasets share,
// and a dataset over one table.
//
// Every statement is sent with bound parameters and quoted identifiers, so no
// table name, column name or value can change what the SQL does. A write the
// server refuses raises EDatabaseConstraintError: its message holds the
// server's detail (for the log), its UserMessage() a fixed text fit for the
// page (a duplicate key or empty required field as SQLite's store words them;
// a lost connection or a clash with a concurrent change as "try again"). The
// dataset is then left exactly as it was.
//
// A server restart costs a request nothing: a connection found dead before
// a statement is sent (the server ended the session while it was idle, and
// said so) is re-established and the statement sent on the new one, a read
// or a write alike, since nothing of it reached the old one. A connection
// that breaks after a statement was sent may have run it: a read outside a
// transaction is sent once more, a write is reported lost, never sent
// twice. Inside a transaction nothing is sent again: a lost connection took
// the transaction with it, and every statement of it then fails with the
// lost connection's message until the transaction ends; the next operation
// reconnects.
//
// Thread safety: a connection serialises its own use (one statement at a time,
// from any thread). A dataset, like every dataset, is used by one thread at a
// time; datasets used by different threads should have different
// connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/DB.h>

namespace quelm {

struct TPgTable;

class TPgConnection : public TDBConnection, public std::enable_shared_from_this<TPgConnection> {
 public:
  // Connects with a libpq connection string ("postgresql://..." or key=value
  // pairs); raises EDatabaseError, without the password, when it cannot.
  static std::shared_ptr<TPgConnection> Open(const std::string& conninfo);
  ~TPgConnection() override;
  TPgConnection(const TPgConnection&) = delete;
  TPgConnection& operator=(const TPgConnection&) = delete;

  TDBDialect Dialect() const override { return TDBDialect::PostgreSQL; }
  // "$n" parameters, ILIKE, no index hint, FOR UPDATE, ON CONFLICT DO
  // NOTHING, the server's clock.
  const TSQLDialect& SQL() const override;
  std::string Description() const override;
  void ExecuteScript(const std::string& sql) override;
  // Parameters are sent as text, typed by the server from the statement.
  // A cell's type is its column's: integer types as integers, real, double
  // and numeric as floats (a numeric finer than a double as its text),
  // boolean as booleans, the rest as text. Runs under a savepoint inside a
  // transaction.
  std::int64_t Query(const std::string& sql, const std::vector<TVariant>& params,
                     const std::function<void(const std::vector<TVariant>&)>& onRow = {}) override;
  // BEGIN ... COMMIT. Inside a transaction each dataset write runs under a
  // savepoint, so a refused write leaves the transaction usable, as SQLite's
  // does; a transaction the server aborted all the same is rolled back at the
  // end and reported.
  void InTransaction(const std::function<void()>& fn) override;
  // Takes a transaction-level advisory lock on the name's hash.
  void InExclusiveTransaction(std::string_view lockName, const std::function<void()>& fn) override;
  // Tables and views visible on the search path; an exact name is preferred,
  // otherwise one that differs only in ASCII case.
  bool TableExists(std::string_view table) override;
  // Read once per table and kept until this connection runs a script, which
  // may change the schema; every dataset over the table shares them.
  std::vector<TFieldDef> TableColumns(std::string_view table) override;
  void SetCheckMessage(const std::string& constraint, const std::string& userMessage) override;
  TDBTableDataSet* CreateTableDataSet(TComponent& owner, const std::string& table,
                                      const std::string& orderField) override;
  // The version is kept in the table "SchemaVersion" (made by the first
  // SetSchemaVersion).
  int SchemaVersion() override;
  void SetSchemaVersion(int version) override;
  // A Generated key is a bigint identity; a table for datasets without one
  // gets a rowid and has its changes counted (TrackChanges); a rule refusing
  // updates is a trigger "<table>AppendOnly".
  void CreateTable(const TDBTableDef& table) override;
  // ALTER TABLE ... ADD CONSTRAINT ... NOT VALID.
  void AddChecks(const TDBTableDef& table) override;
  // The versions come from a counter row ("<name>Version") that each change
  // raises; a table's changes are recorded by triggers "<table>LogInsert",
  // "LogUpdate" and "LogDelete" (quelm_log_change).
  void CreateChangeLog(std::string_view name) override;

  // Counts the changes of `table` in the table quelm_table_versions of the
  // same schema (created when missing), one row per table, raised by every
  // statement that writes the table and committed with it. Datasets over a
  // counted table then read it again only when it changed (RefreshIfStale);
  // over any other table they always do. Idempotent. Raises EDatabaseError.
  void TrackChanges(std::string_view table);

  // Runs one statement with text parameters ($1, $2, ...; an empty optional
  // sends NULL) and returns its rows as text (an empty optional for NULL).
  // The SQL is trusted program text; values from outside go only into
  // `params`. Runs under a savepoint inside a transaction and raises as a
  // dataset write does.
  struct TResult {
    std::vector<std::string> Columns;
    std::vector<unsigned> ColumnTypes;  // the server's type oid of each column
    std::vector<std::vector<std::optional<std::string>>> Rows;
    std::int64_t Affected = 0;
  };
  TResult Execute(const std::string& sql, const std::vector<std::optional<std::string>>& params = {});

  struct Impl;

 private:
  explicit TPgConnection(std::unique_ptr<Impl> impl);
  db_detail::TStatementFaults& StatementFaults() override;
  std::unique_ptr<Impl> FImpl;
  friend class TPgDataSet;
};

// A dataset over all rows of one table. Column types map to field types:
// varchar(n) -> ftString, text -> ftMemo, char(n) -> ftFixedChar, smallint ->
// ftSmallint, integer -> ftInteger, bigint -> ftLargeint, boolean ->
// ftBoolean, real / double precision / numeric -> ftFloat, date -> ftDate,
// time -> ftTime, timestamp -> ftDateTime; a domain whose name says national
// characters ("nvarchar", "nchar varying", "national ...") -> ftWideString;
// anything else is read as ftString. A value the field type cannot hold is
// shown as the text the server sent.
//
// PostgreSQL keeps no row order and no rowid: a table may give itself one as
// a bigint column named rowid that the server fills (an identity or a
// sequence default). Such a column is the row's key and the dataset's order,
// and is no field, as SQLite's rowid is none; the default security schema
// has one in every table. Without it rows come in primary-key order (or as
// stored, when there is no primary key). A NOT NULL column without a default
// is a required field; null values are left out of an INSERT, so the table's
// defaults apply. Each write goes to the row version that was read (its
// ctid): a Post or Delete of a row another connection has changed since is
// refused ("Record changed by another user"); Refresh to see it. Every keyed
// read is a query: the server offers no cheap way to tell that nothing
// changed since an earlier answer, so none is kept, and the connection's
// ChangeStamp and the dataset's ReadStamp are always empty.
class TPgDataSet : public TDBTableDataSet {
 public:
  explicit TPgDataSet(TComponent* AOwner);
  ~TPgDataSet() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // REQUIRES: the dataset is closed.
  void SetConnection(std::shared_ptr<TPgConnection> connection);
  const std::shared_ptr<TPgConnection>& Connection() const { return FConnection; }
  std::shared_ptr<TDBConnection> DBConnection() const override { return FConnection; }
  const std::string& TableName() const override { return FTableName; }
  TDataStore* Store() const override { return FConnection.get(); }
  void SetTableName(const std::string& value);  // REQUIRES: the dataset is closed
  // A column whose value orders the rows as they are read, ignoring ASCII
  // letter case (rows of equal value stay in store order); "" = store order.
  // Only the reading query is affected, and where a posted row stands among
  // the rows held (the place a read would give it). A column the table lacks
  // fails the Open. REQUIRES (SetOrderField): the dataset is closed.
  const std::string& OrderField() const { return FOrderField; }
  void SetOrderField(const std::string& value);

 protected:
  std::shared_ptr<const std::vector<TFieldDef>> DoGetFieldDefs() const override;
  void DoLoadRows(const TKeyFilter* filter, TRowBuffer& rows) override;
  void DoReadRows(const TKeyFilter& filter, TRowBuffer& rows) override;
  std::int64_t DoInsertRow(const std::vector<TVariant>& values) override;
  void DoUpdateRow(std::int64_t key, const std::vector<TVariant>& values) override;
  void DoDeleteRow(std::int64_t key) override;
  bool CanDescribeClosed() const override;
  bool DoReloadRow(std::int64_t key, std::vector<TVariant>& values) override;
  void DoClose() override;
  // Another connection's commit, a rolled-back transaction, or another
  // dataset's write to this table, since the rows were read; true for a
  // table whose changes are not counted (see TrackChanges).
  bool DoStoreChangedSinceLoad() override;
  // OrderField, nulls last as the query puts them.
  TReadOrder DoReadOrder() const override { return {FOrderField, true}; }

 private:
  const TPgTable& Table() const;  // REQUIRES: DoGetFieldDefs has succeeded
  std::string SelectList() const;
  std::string OrderClause() const;
  // The rows of the table (matching `filter` when given) appended to `rows`;
  // `hold` records their versions, for the rows this dataset holds open.
  // REQUIRES: the connection's lock is held.
  void SelectRows(const TKeyFilter* filter, TRowBuffer& rows, bool hold);
  // The row a RETURNING gave: its version (ctid) and values; its key is the
  // rowid, or else a new one when `assignKey`.
  std::int64_t TakeRow(const TPgConnection::TResult& r, std::size_t row, bool assignKey, std::string& ctid,
                       std::vector<TVariant>& values);

  // The table's change count now (0 before the first change).
  // REQUIRES: the table is counted; the connection's lock is held.
  std::int64_t ReadVersion();
  // After this dataset's write statement: the rows stay in step with the
  // store when that statement was the only change since they were read.
  void WriteDone();

  std::shared_ptr<TPgConnection> FConnection;
  std::string FTableName;
  std::string FOrderField;
  mutable std::shared_ptr<const TPgTable> FTable;  // as read when opened
  std::unordered_map<std::int64_t, std::string> FCtids;  // key -> row version as read
  std::int64_t FNextKey = 1;                               // keys of tables without a rowid
  std::optional<std::int64_t> FMark;                       // change count the rows show
  bool FHasReread = false;
  std::vector<TVariant> FReread;  // the row as stored by the last write
};

// Registers TPgDataSet for streaming (idempotent).
void RegisterPgClasses();

}  // namespace quelm
