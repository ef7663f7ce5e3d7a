// The SQLite store: a connection that several datasets share, and a dataset
// over one table of a database file.
//
// Every statement is prepared with bound parameters and quoted identifiers,
// so no table name, column name or value can change what the SQL does. Writes
// run in BEGIN IMMEDIATE transactions with a bounded retry on SQLITE_BUSY; the
// database uses WAL with synchronous=NORMAL and a busy timeout, so several
// processes may share one file. Prepared statements are kept per connection
// and reused. The first connection a process opens turns SQLite's allocation
// statistics off (sqlite3_memory_used then reads 0): they take one
// process-wide lock on every allocation of every connection.
//
// Thread safety: a connection serialises its own use (one statement or one
// transaction at a time, from any thread), so datasets used by different
// threads may share it (TSQLiteConnectionPool); their statements then take
// turns. The connections of a process to one file take turns to write, in
// the order they asked, before they take their own connection: a writer
// waiting for its turn holds up no reader of its connection. A dataset, like
// every dataset, is used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/DB.h>

namespace quelm {

struct TSQLiteOptions {
  int BusyTimeoutMs = 5000;
  int BusyRetries = 5;        // extra attempts of a write transaction on SQLITE_BUSY
  bool ReadOnly = false;
  bool CreateIfMissing = true;
};

class TSQLiteConnection : public TDBConnection, public std::enable_shared_from_this<TSQLiteConnection> {
 public:
  // Opens (or creates) the database file; raises EDatabaseError with SQLite's
  // message when it cannot.
  static std::shared_ptr<TSQLiteConnection> Open(const std::string& path, TSQLiteOptions options = {});
  ~TSQLiteConnection() override;
  TSQLiteConnection(const TSQLiteConnection&) = delete;
  TSQLiteConnection& operator=(const TSQLiteConnection&) = delete;

  const std::string& Path() const;
  TDBDialect Dialect() const override { return TDBDialect::SQLite; }
  // "?n" parameters, LIKE (which ignores ASCII case), "+" before a column
  // to keep its index out of a condition, no row locks (a write transaction
  // holds the file), ON CONFLICT DO NOTHING, the machine's clock.
  const TSQLDialect& SQL() const override;
  std::string Description() const override { return Path(); }
  // Runs trusted SQL written by the program (schema statements); never pass
  // outside input here. Raises EDatabaseError.
  void ExecuteScript(const std::string& sql) override;
  // Runs `fn` inside BEGIN IMMEDIATE ... COMMIT, retrying on SQLITE_BUSY;
  // rolls back and rethrows when `fn` throws. Nested calls, and calls while a
  // transaction begun through ExecuteScript is open, join the outer
  // transaction (which alone commits or rolls back).
  void InTransaction(const std::function<void()>& fn) override;
  // InTransaction: its BEGIN IMMEDIATE already takes the file's one write
  // lock, for every connection of every process, so the name plays no part.
  void InExclusiveTransaction(std::string_view lockName, const std::function<void()>& fn) override;
  // Taken in a read transaction (the one under way, as inside a
  // TSQLiteReadSnapshot, where it costs no statement, or a short one of its
  // own): it moves with every commit to the file, by this or any other
  // connection of any process, and with every script of this connection.
  // Empty inside a write transaction, and when the file cannot be read.
  std::optional<std::uint64_t> ChangeStamp() override;
  bool TableExists(std::string_view table) override;
  // The schema version kept in the database file (SQLite's user_version).
  int SchemaVersion() override;
  void SetSchemaVersion(int version) override;
  // A Generated key is an INTEGER PRIMARY KEY AUTOINCREMENT; a rule refusing
  // updates is a trigger "<table>AppendOnly".
  void CreateTable(const TDBTableDef& table) override;
  // The table is made again under its new definition and its rows copied
  // over by column name, CHECK constraints not applied to them.
  void AddChecks(const TDBTableDef& table) override;
  // The log's versions are its AUTOINCREMENT rowids; a table's changes are
  // recorded by triggers "<table>LogInsert", "LogUpdate" and "LogDelete".
  void CreateChangeLog(std::string_view name) override;
  // CONSTRAINT "<name>" CHECK (...).
  void SetCheckMessage(const std::string& constraint, const std::string& userMessage) override;
  // The columns of a table as field definitions, in table order. They are
  // read from the database once per table and kept (until this connection
  // runs a script, which may change the schema), so every dataset over the
  // table shares one list.
  std::vector<TFieldDef> TableColumns(std::string_view table) override;
  std::shared_ptr<const std::vector<TFieldDef>> SharedTableColumns(std::string_view table);
  TDBTableDataSet* CreateTableDataSet(TComponent& owner, const std::string& table,
                                      const std::string& orderField) override;
  // A statement that writes runs in a write transaction (joining one under
  // way) and counts, for the datasets on this connection, as a change they
  // did not make. Booleans come back as the integers SQLite keeps.
  std::int64_t Query(const std::string& sql, const std::vector<TVariant>& params,
                     const std::function<void(const std::vector<TVariant>&)>& onRow = {}) override;

  struct Impl;
 private:
  explicit TSQLiteConnection(std::unique_ptr<Impl> impl);
  db_detail::TStatementFaults& StatementFaults() override;
  std::unique_ptr<Impl> FImpl;
  friend class TSQLiteDataSet;
  friend class TSQLiteReadSnapshot;
};

// Makes the reads this thread runs on one connection, while it lives, share
// one read transaction: they see one state of the file and pay for starting
// and ending a transaction once. Meant for the short run of reads one request
// makes (its decisions); it holds the connection the while, so other threads
// using that connection wait for it. A write from this thread to the same
// file, on any connection, ends it first (the write is committed and
// acknowledged as it would be without it, and cannot wait on a lock this
// thread holds); the reads after such a write each run on their own. Does
// nothing for a connection that is not SQLite's, or while this thread writes
// to the file.
// Thread safety: used by the thread that made it. Lifetime: a scope object;
// `connection` must outlive it.
class TSQLiteReadSnapshot {
 public:
  explicit TSQLiteReadSnapshot(TDBConnection* connection);
  ~TSQLiteReadSnapshot();
  TSQLiteReadSnapshot(const TSQLiteReadSnapshot&) = delete;
  TSQLiteReadSnapshot& operator=(const TSQLiteReadSnapshot&) = delete;

  // Ends the read transaction and lets the connection go; idempotent.
  void End();

 private:
  TSQLiteConnection::Impl* FImpl = nullptr;  // while it holds the connection
  bool FBegun = false;                       // began the read transaction
};

// A dataset over all rows of one table, in rowid order. Column types map to
// field types by their declared type: VARCHAR(n)/TEXT -> ftString/ftMemo,
// NVARCHAR -> ftWideString, CHAR(n) -> ftFixedChar, SMALLINT -> ftSmallint,
// INT/INTEGER -> ftInteger, BIGINT -> ftLargeint, BOOLEAN -> ftBoolean,
// REAL/FLOAT/DOUBLE -> ftFloat, DATE -> ftDate, TIME -> ftTime,
// DATETIME/TIMESTAMP -> ftDateTime; anything else is read as ftString. The
// table must be a rowid table (not WITHOUT ROWID): the rowid is the row's key.
// Dates and times are stored as ISO text, booleans as 0/1. A column that is
// NOT NULL without a default is a required field; null values are left out of
// an INSERT, so the table's defaults apply and an INTEGER PRIMARY KEY is
// assigned by SQLite (the dataset rereads the row after each write). A Post or
// Delete of a row that another connection has changed or deleted since it was
// read is refused ("Record changed by another user"); Refresh to see it.
// Keyed reads run SELECT ... WHERE "field" = ? COLLATE BINARY (IS NULL for a
// null key), so an index on the key fields answers them; values compare as
// SQLite compares the stored value with the key in the field's type.
// ReadKeyed remembers what it read, so that asking again costs no query
// while nothing changed: an answer is reused only while the connection's
// change stamp is the one it was read under. The stamp is taken in a read
// transaction before each read (once per read transaction, which makes reads
// inside a TSQLiteReadSnapshot nearly free) and moves with every commit to
// the file, by this or any other connection of any process, and with every
// script of this connection; any move forgets every answer. Inside a write
// transaction the reads go to the store, so they see what it has not yet
// committed. So ReadKeyed answers exactly what a read of the store would,
// only sooner.
class TSQLiteDataSet : public TDBTableDataSet {
 public:
  explicit TSQLiteDataSet(TComponent* AOwner);
  ~TSQLiteDataSet() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // REQUIRES: the dataset is closed.
  void SetConnection(std::shared_ptr<TSQLiteConnection> connection);
  const std::shared_ptr<TSQLiteConnection>& Connection() const { return FConnection; }
  std::shared_ptr<TDBConnection> DBConnection() const override { return FConnection; }
  const std::string& TableName() const override { return FTableName; }
  void SetTableName(const std::string& value);  // REQUIRES: the dataset is closed
  // The connection: datasets on one connection can change rows together in
  // one transaction.
  TDataStore* Store() const override { return FConnection.get(); }
  // The column whose order the rows are read in, compared without regard to
  // ASCII letter case (rows of equal value stay in rowid order); "" = rowid
  // order. Only the reading query is affected, and where a posted row stands
  // among the rows held (the place a read would give it): the column keeps
  // its own comparison for lookups and uniqueness. A column the table lacks
  // fails the Open. REQUIRES (SetOrderField): the dataset is closed.
  const std::string& OrderField() const { return FOrderField; }
  void SetOrderField(const std::string& value);
  // The answers of keyed reads held for reuse: at most kMaxCachedReads
  // answers of kMaxCachedRows rows in all (all are forgotten when one more
  // would not fit; a larger answer is never held).
  std::size_t CachedReadCount() const;
  static constexpr std::size_t kMaxCachedReads = 128;
  static constexpr std::size_t kMaxCachedRows = 1024;
  // The connection's ChangeStamp, with a part of the dataset's own that moves
  // whenever its connection, table or open state changes. Empty without a
  // connection, and whenever the connection's stamp is.
  std::optional<TDataSetReadStamp> ReadStamp() override;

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
  // Another connection's commit, an ExecuteScript, a rolled-back transaction,
  // a change made by a trigger or cascade, or another dataset's write to this
  // table through this connection: any of these since the rows were read.
  bool DoStoreChangedSinceLoad() override;
  // OrderField, nulls first as the query puts them.
  TReadOrder DoReadOrder() const override { return {FOrderField, false}; }

 private:
  // Reads the row `key` as stored now: its values and a fingerprint of its
  // stored contents. REQUIRES: the connection's lock is held.
  bool ReadRow(std::int64_t key, std::vector<TVariant>* values, std::uint64_t& fingerprint);
  // Runs the SELECT of a load or keyed read into `rows`, noting each row's
  // fingerprint when `fingerprints` is given. REQUIRES: the lock is held.
  void SelectRows(const TKeyFilter* filter, TRowBuffer& rows, bool fingerprints);
  // Refuses a write to a row that another connection changed or replaced
  // since it was read (rowids of deleted rows are reused).
  void CheckUnchanged(std::int64_t key, bool missingIsFine);
  // After a write's statement ran, so a failure here must not fail the
  // write (a transaction under way would keep what the statement did): a
  // reread that fails keeps the values written.
  void RereadAfterWrite(std::int64_t key);

  // What the connection knew of the store when the rows were read.
  // REQUIRES for both: the connection's lock is held.
  struct TStoreMark {
    std::int64_t DataVersion = 0;
    std::uint64_t Epoch = 0;
    std::int64_t UntrackedChanges = 0;
    std::uint64_t TableWrites = 0;
  };
  TStoreMark CurrentMark();
  bool MarkCurrent();
  // Inside a write transaction, after this dataset's statement changed
  // `changes` rows: counts the write and keeps the mark when the rows were in
  // step with the store before it. Fails nothing (see RereadAfterWrite).
  void WriteDone(bool wasInStep, std::int64_t changes);

  std::shared_ptr<TSQLiteConnection> FConnection;
  std::string FTableName;
  std::string FOrderField;
  mutable std::shared_ptr<const std::vector<TFieldDef>> FDefs;
  mutable std::uint64_t FDefsGeneration = 0;  // the connection's columns generation FDefs is of
  const std::vector<TFieldDef>& Defs() const { return *FDefs; }
  // Each read row's contents as read, by rowid: sorted by rowid, since rows
  // are read in rowid order and new rowids mostly come last.
  class TFingerprints {
   public:
    const std::uint64_t* Find(std::int64_t key) const;
    void Set(std::int64_t key, std::uint64_t value);
    void Erase(std::int64_t key);
    void Clear() { FEntries.clear(); }
    void Reserve(std::size_t n) { FEntries.reserve(n); }

   private:
    std::vector<std::pair<std::int64_t, std::uint64_t>> FEntries;
  };
  TFingerprints FFingerprints;
  bool FHasReread = false;
  bool FHasMark = false;
  TStoreMark FMark;
  std::vector<TVariant> FReread;  // the row as stored by the last write
  std::uint64_t FReadSerial;  // the dataset's part of ReadStamp
  struct TReadCache;
  std::unique_ptr<TReadCache> FReadCache;  // made by the first keyed read
  void DropReadCache();
};

// Registers TSQLiteDataSet for streaming (idempotent).
void RegisterSQLiteClasses();

}  // namespace quelm
