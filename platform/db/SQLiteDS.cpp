#include <quelm/platform/db/SQLiteDS.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <quelm/platform/rtl/Tasks.h>

#include "platform/db/internal/SchemaText.h"
#include "platform/db/internal/StampSerial.h"
#include "platform/db/internal/StatementFaults.h"

namespace quelm {

namespace {

// The turn to write to one database file, for the connections this process
// has open to it; they are served in the order they asked. Without it each
// writer would wait for SQLite's write lock inside the busy handler, which
// polls with sleeps of up to 100 ms while the writer holds its own
// connection's lock: every reader sharing that connection would wait behind
// a writer that is only sleeping, and a freed lock would go unused for the
// length of a sleep. Taken before the connection's lock, never while holding
// one (other than as the holder), so the two cannot deadlock. Re-entrant for
// the holding task or thread (nested transactions, a script inside a
// transaction).
class TWriteTurn {
 public:
  // False when the turn did not come within `timeout`.
  bool Enter(std::chrono::milliseconds timeout) {
    const std::uintptr_t self = CurrentWorkId();
    std::vector<TSQLiteReadSnapshot*> mine;
    {
      std::lock_guard lock(FMutex);
      if (FDepth > 0 && FOwner == self) {
        ++FDepth;
        return true;
      }
      for (const auto& [owner, snapshot] : FSnapshots)
        if (owner == self) mine.push_back(snapshot);
    }
    // This task's (or thread's) read snapshots end before it waits: one
    // would hold its connection, and a lock on the file, that the writer
    // ahead may need.
    for (TSQLiteReadSnapshot* snapshot : mine) snapshot->End();
    std::unique_lock lock(FMutex);
    // Each waiter is woken alone, when its turn comes: waking them all at
    // every turn would cost every waiter a resumption per write.
    TTaskCondition turn;
    TWaiter waiter{&turn};
    FWaiting.push_back(&waiter);
    if (!turn.wait_for(lock, timeout, [&] { return FDepth == 0 && FWaiting.front() == &waiter; })) {
      const bool wasFirst = FWaiting.front() == &waiter;
      FWaiting.erase(std::find(FWaiting.begin(), FWaiting.end(), &waiter));
      if (wasFirst) WakeNextLocked();  // the next in line may be served now
      return false;
    }
    FWaiting.pop_front();
    FOwner = self;
    FDepth = 1;
    return true;
  }
  void Leave() {
    std::lock_guard lock(FMutex);
    if (--FDepth > 0) return;
    FOwner = 0;
    WakeNextLocked();
  }

  bool HeldBy(std::uintptr_t work) {
    std::lock_guard lock(FMutex);
    return FDepth > 0 && FOwner == work;
  }
  void AddSnapshot(TSQLiteReadSnapshot* snapshot) {
    std::lock_guard lock(FMutex);
    FSnapshots.emplace_back(CurrentWorkId(), snapshot);
  }
  void DropSnapshot(TSQLiteReadSnapshot* snapshot) {
    std::lock_guard lock(FMutex);
    std::erase_if(FSnapshots, [&](const auto& entry) { return entry.second == snapshot; });
  }

 private:
  struct TWaiter {
    TTaskCondition* Turn;  // the waiter's own; a task waiting gives its thread back
  };
  // REQUIRES: FMutex held (the waiter cannot leave, and its condition go,
  // while it is notified).
  void WakeNextLocked() {
    if (FDepth == 0 && !FWaiting.empty()) FWaiting.front()->Turn->notify_one();
  }

  std::mutex FMutex;
  // The read snapshots open on connections to this file, by the task or
  // thread that holds them (CurrentWorkId).
  std::vector<std::pair<std::uintptr_t, TSQLiteReadSnapshot*>> FSnapshots;
  std::deque<TWaiter*> FWaiting;  // in the order they asked
  std::uintptr_t FOwner = 0;
  int FDepth = 0;
};

// The turn shared by every connection of this process to the file at
// `path`. Process-wide by nature: connections opened apart from each other
// (a pool, a tool, a start-up script) still write to one file. An in-memory
// or temporary database is private to its connection.
std::shared_ptr<TWriteTurn> WriteTurnFor(const std::string& path) {
  if (path.empty() || path == ":memory:") return std::make_shared<TWriteTurn>();
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) key = path;
  static std::mutex mutex;
  static std::unordered_map<std::string, std::weak_ptr<TWriteTurn>> turns;
  std::lock_guard lock(mutex);
  std::erase_if(turns, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<TWriteTurn>& slot = turns[key];
  std::shared_ptr<TWriteTurn> turn = slot.lock();
  if (!turn) slot = turn = std::make_shared<TWriteTurn>();
  return turn;
}

}  // namespace

using db_detail::NextStampSerial;

struct TSQLiteConnection::Impl {
  sqlite3* Db = nullptr;
  std::string Path;
  TSQLiteOptions Options;
  // Recursive: a transaction holds the lock while the statements it runs
  // take it again on the same thread; other threads wait for the commit.
  std::recursive_mutex Mutex;
  int TransactionDepth = 0;
  std::shared_ptr<TWriteTurn> WriteTurn;
  // For telling datasets whether their rows still show the store. Other
  // connections' commits show in PRAGMA data_version; what this connection
  // changes is counted here: rows written by the datasets' own statements
  // (the rest of sqlite3_total_changes64 came from scripts, triggers or
  // cascades), writes per table (lower-case name), and an epoch bumped by
  // every script and every rollback.
  std::int64_t TrackedChanges = 0;
  std::unordered_map<std::string, std::uint64_t> TableWrites;
  std::uint64_t Epoch = 0;
  // CHECK constraint name -> the text for the user.
  std::unordered_map<std::string, std::string> CheckMessages;
  // Every statement passes it (see Exec, StepFixed, TStatement::Step). A
  // statement it fails that reports by result code sets Injected, so that
  // Fail raises the injected fault rather than SQLite's last message.
  db_detail::TStatementFaults Faults;
  mutable bool Injected = false;
  // Table (lower-case name) -> its columns, read once; dropped by a script,
  // which also counts in ColumnsGeneration (read without the lock by datasets
  // that keep their columns meanwhile).
  std::unordered_map<std::string, std::shared_ptr<const std::vector<TFieldDef>>> Columns;
  std::atomic<std::uint64_t> ColumnsGeneration{0};
  // Prepared statements kept for reuse, by their SQL; an entry stays in
  // place while its statement is in use, so taking and giving it back moves
  // nothing. Bounded; dropped by a script (a statement in use then goes when
  // it is given back).
  struct TCachedStatement {
    sqlite3_stmt* Stmt = nullptr;
    bool InUse = false;
    bool Dropped = false;
  };
  std::unordered_map<std::string, TCachedStatement> Statements;
  static constexpr std::size_t kMaxStatements = 64;

  void DropStatements() {
    for (auto it = Statements.begin(); it != Statements.end();) {
      if (it->second.InUse) {
        it->second.Dropped = true;
        ++it;
        continue;
      }
      sqlite3_finalize(it->second.Stmt);
      it = Statements.erase(it);
    }
  }

  // The statements every read transaction runs, prepared at first use and
  // kept apart from Statements: finding them there by their text costs more
  // than running them. They name no table, so no script changes them.
  enum TFixed { FixedBegin, FixedCommit, FixedDataVersion, FixedCount };
  sqlite3_stmt* Fixed[FixedCount] = {};
  // Runs one step of the statement and resets it; SQLite's result code of
  // the step (SQLITE_DONE or SQLITE_ROW when it ran). REQUIRES: the lock is
  // held.
  int StepFixed(TFixed which) noexcept {
    static constexpr const char* kSql[FixedCount] = {"BEGIN", "COMMIT", "PRAGMA data_version"};
    Injected = Faults.Fails(kSql[which]);
    if (Injected) return SQLITE_ERROR;
    sqlite3_stmt*& stmt = Fixed[which];
    if (stmt == nullptr && sqlite3_prepare_v2(Db, kSql[which], -1, &stmt, nullptr) != SQLITE_OK) {
      stmt = nullptr;
      return SQLITE_ERROR;
    }
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc;
  }

  ~Impl() {
    for (sqlite3_stmt* stmt : Fixed) sqlite3_finalize(stmt);
    DropStatements();
    if (Db != nullptr) sqlite3_close_v2(Db);
  }

  [[noreturn]] void Fail(const std::string& context = {}) const {
    if (std::exchange(Injected, false)) throw Faults.Error();
    std::string msg = sqlite3_errmsg(Db);
    std::string full = context.empty() ? msg : context + ": " + msg;
    switch (sqlite3_extended_errcode(Db)) {
      case SQLITE_CONSTRAINT_UNIQUE:
      case SQLITE_CONSTRAINT_PRIMARYKEY:
        throw EDatabaseConstraintError(full, DuplicateKeyMessage(ConstraintColumns(msg)));
      case SQLITE_CONSTRAINT_NOTNULL:
        throw EDatabaseConstraintError(full, RequiredFieldMessage(ConstraintColumns(msg)));
      case SQLITE_CONSTRAINT_CHECK: {
        // "CHECK constraint failed: <constraint name or expression>"
        const std::size_t colon = msg.find(": ");
        auto it = colon == std::string::npos ? CheckMessages.end() : CheckMessages.find(msg.substr(colon + 2));
        throw EDatabaseConstraintError(full,
                                       it != CheckMessages.end() ? it->second : "A value of the record is not allowed.");
      }
      default:
        throw EDatabaseError(full);
    }
  }

  // "UNIQUE constraint failed: Users.UserName, Users.Other" -> "UserName, Other".
  static std::string ConstraintColumns(const std::string& msg) {
    std::size_t colon = msg.find(": ");
    if (colon == std::string::npos) return "value";
    std::string list = msg.substr(colon + 2), result;
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t comma = list.find(", ", start);
      std::string part = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::size_t dot = part.rfind('.');
      if (dot != std::string::npos) part = part.substr(dot + 1);
      result += (result.empty() ? "" : ", ") + part;
      if (comma == std::string::npos) break;
      start = comma + 2;
    }
    return result.empty() ? "value" : result;
  }

  // What decides the rows any read of this connection returns. Two equal
  // stamps taken in read transactions mean that no commit to the file, by
  // this or any other connection of any process, and no script of this
  // connection came between them. (The pager's data version, unlike PRAGMA
  // data_version, counts this connection's own commits too.)
  struct TStamp {
    std::uint64_t DataVersion = 0;
    std::uint64_t Epoch = 0;
    bool operator==(const TStamp&) const = default;
  };
  // The stamp of the read transaction under way. REQUIRES: the lock is held
  // and a read transaction is open or has just ended (the pager's data
  // version is brought up to date only when one begins).
  TStamp StampInTransaction() {
    unsigned int version = 0;
    sqlite3_file_control(Db, nullptr, SQLITE_FCNTL_DATA_VERSION, &version);
    return TStamp{version, Epoch};
  }
  // The ChangeStamp of the state last seen, and that state.
  TStamp SerialState;
  std::uint64_t StateSerial = 0;

  // A ROLLBACK undoes a failure and is never failed itself.
  int Exec(const char* sql) {
    Injected = std::string_view(sql) != "ROLLBACK" && Faults.Fails(sql);
    if (Injected) return SQLITE_ERROR;
    return sqlite3_exec(Db, sql, nullptr, nullptr, nullptr);
  }
  // The message of the failure the last Exec or StepFixed reported.
  std::string ErrorText() const {
    if (std::exchange(Injected, false)) return Faults.Error().Message();
    return sqlite3_errmsg(Db);
  }
  void ExecOrFail(const char* sql) {
    if (Exec(sql) != SQLITE_OK) Fail();
  }
};

namespace {

// Holds the file's write turn for a scope. REQUIRES: the connection's lock
// is not held, unless this thread holds the turn already.
class TWriteTurnScope {
 public:
  explicit TWriteTurnScope(const TSQLiteConnection::Impl& c) : FTurn(c.Options.ReadOnly ? nullptr : c.WriteTurn.get()) {
    // Waiting as long as SQLite's busy timeout would: a turn that does not
    // come means the file is locked for as long as SQLite would have waited.
    if (FTurn != nullptr && !FTurn->Enter(std::chrono::milliseconds(c.Options.BusyTimeoutMs)))
      throw EDatabaseError("database is locked");
  }
  ~TWriteTurnScope() {
    if (FTurn != nullptr) FTurn->Leave();
  }
  TWriteTurnScope(const TWriteTurnScope&) = delete;
  TWriteTurnScope& operator=(const TWriteTurnScope&) = delete;

 private:
  TWriteTurn* FTurn;
};

}  // namespace

namespace {

// A prepared statement, taken from the connection's cache or prepared, and
// given back reset (or finalized) on every path. REQUIRES: the connection's
// lock is held for the statement's whole life.
class TStatement {
 public:
  TStatement(TSQLiteConnection::Impl& c, const std::string& sql) : FConn(c) {
    const auto it = c.Statements.find(sql);
    if (it != c.Statements.end() && !it->second.InUse && !it->second.Dropped) {
      FEntry = &*it;
      FEntry->second.InUse = true;
      FStmt = FEntry->second.Stmt;
      return;
    }
    if (sqlite3_prepare_v2(c.Db, sql.c_str(), static_cast<int>(sql.size()), &FStmt, nullptr) != SQLITE_OK)
      c.Fail();
    // A second use of a statement in use gets its own, finalized after.
    if (it != c.Statements.end() || c.Statements.size() >= TSQLiteConnection::Impl::kMaxStatements) return;
    try {
      FEntry = &*c.Statements.emplace(sql, TSQLiteConnection::Impl::TCachedStatement{FStmt, true, false}).first;
    } catch (...) {
      sqlite3_finalize(FStmt);
      throw;
    }
  }
  ~TStatement() {
    sqlite3_reset(FStmt);
    sqlite3_clear_bindings(FStmt);
    if (FEntry != nullptr && !FEntry->second.Dropped) {
      FEntry->second.InUse = false;
      return;
    }
    sqlite3_finalize(FStmt);
    if (FEntry != nullptr) {
      const std::string sql = FEntry->first;
      FConn.Statements.erase(sql);
    }
  }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  void BindText(int i, const std::string& s) {
    Check(sqlite3_bind_text(FStmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT));
  }
  void BindInt(int i, std::int64_t v) { Check(sqlite3_bind_int64(FStmt, i, v)); }
  void BindValue(int i, const TVariant& v, TFieldType t) {
    switch (v.Type()) {
      case TVarType::Null: Check(sqlite3_bind_null(FStmt, i)); break;
      case TVarType::String: BindText(i, v.AsString()); break;
      case TVarType::Integer: BindInt(i, v.AsInteger()); break;
      case TVarType::Boolean: BindInt(i, v.AsBoolean() ? 1 : 0); break;
      case TVarType::Float: Check(sqlite3_bind_double(FStmt, i, v.AsFloat())); break;
      case TVarType::DateTime:
        if (t == TFieldType::ftDate) BindText(i, DateToISO(v.AsDateTime()));
        else if (t == TFieldType::ftTime) BindText(i, TimeToISO(v.AsDateTime()));
        else BindText(i, DateTimeToISO(v.AsDateTime()));
        break;
      case TVarType::Array: throw EDatabaseError("An array cannot be stored in a column");
    }
  }
  // True while a row is available; raises EDatabaseError on failure.
  bool Step() {
    if (!FStepped) {
      FStepped = true;
      FConn.Faults.Pass(sqlite3_sql(FStmt));
    }
    const int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    FConn.Fail();
  }
  sqlite3_stmt* Get() const { return FStmt; }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) FConn.Fail();
  }
  TSQLiteConnection::Impl& FConn;
  // The cache's entry, while this statement is one; null for one of its own.
  std::pair<const std::string, TSQLiteConnection::Impl::TCachedStatement>* FEntry = nullptr;
  sqlite3_stmt* FStmt = nullptr;
  bool FStepped = false;  // counted as sent
};

// Takes the connection's stamp for a read about to run; false inside a write
// transaction, whose uncommitted changes only a read of the store can show.
// Outside a transaction the stamp's own read transaction ends before the
// caller's read begins, so that read sees the stamp's state or a later one.
// REQUIRES: the connection's lock is held.
bool TakeStamp(TSQLiteConnection::Impl& c, TSQLiteConnection::Impl::TStamp& stamp) {
  if (c.TransactionDepth > 0) return false;
  // Of every schema (a script's write to a temporary table counts too).
  const int state = sqlite3_txn_state(c.Db, nullptr);
  if (state == SQLITE_TXN_WRITE) return false;
  // Reads the file's state: inside a deferred BEGIN this starts the read
  // transaction the caller's read then shares.
  if (state == SQLITE_TXN_NONE && c.StepFixed(TSQLiteConnection::Impl::FixedDataVersion) != SQLITE_ROW) c.Fail();
  stamp = c.StampInTransaction();
  return true;
}

// Runs BEGIN or COMMIT; SQLITE_OK when it ran. REQUIRES: the lock is held.
int RunFixed(TSQLiteConnection::Impl& c, TSQLiteConnection::Impl::TFixed which) noexcept {
  const int rc = c.StepFixed(which);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A read transaction for a scope, begun unless one is open already: a stamp
// and the rows read after it then come from one state of the file, at the
// cost of one transaction. REQUIRES: the lock is held for the whole scope.
class TReadTransaction {
 public:
  explicit TReadTransaction(TSQLiteConnection::Impl& c) : FConn(c) {
    if (sqlite3_get_autocommit(c.Db) != 0) FBegun = RunFixed(c, TSQLiteConnection::Impl::FixedBegin) == SQLITE_OK;
  }
  ~TReadTransaction() {
    if (FBegun && sqlite3_get_autocommit(FConn.Db) == 0 &&
        RunFixed(FConn, TSQLiteConnection::Impl::FixedCommit) != SQLITE_OK)
      FConn.Exec("ROLLBACK");
  }
  TReadTransaction(const TReadTransaction&) = delete;
  TReadTransaction& operator=(const TReadTransaction&) = delete;

 private:
  TSQLiteConnection::Impl& FConn;
  bool FBegun = false;
};

std::string ColumnText(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

TFieldType MapDeclaredType(const std::string& declared) {
  const std::string u = UpperCase(Trim(declared));
  auto has = [&](const char* s) { return u.find(s) != std::string::npos; };
  auto starts = [&](const char* s) { return u.rfind(s, 0) == 0; };
  if (has("NVARCHAR") || has("NATIONAL CHARACTER VARYING") || has("NCHAR VARYING") || has("NTEXT"))
    return TFieldType::ftWideString;
  if (has("VARCHAR") || has("CHARACTER VARYING") || has("VARYING CHARACTER")) return TFieldType::ftString;
  if (starts("CHAR") || starts("NCHAR") || starts("CHARACTER") || starts("NATIONAL CHAR")) return TFieldType::ftFixedChar;
  if (has("TEXT") || has("CLOB") || has("MEMO")) return TFieldType::ftMemo;
  if (has("SMALLINT")) return TFieldType::ftSmallint;
  if (has("BIGINT")) return TFieldType::ftLargeint;
  if (has("BOOL")) return TFieldType::ftBoolean;
  if (has("INT")) return TFieldType::ftInteger;
  if (has("REAL") || has("FLOA") || has("DOUB") || has("NUMERIC") || has("DECIMAL")) return TFieldType::ftFloat;
  if (has("DATETIME") || has("TIMESTAMP")) return TFieldType::ftDateTime;
  if (has("DATE")) return TFieldType::ftDate;
  if (has("TIME")) return TFieldType::ftTime;
  // No declared type, BLOB or anything unknown: read as text.
  return TFieldType::ftString;
}

bool ParseStoredBool(const std::string& s, bool& out) {
  const std::string t = Trim(s);
  if (SameText(t, "true") || SameText(t, "t") || t == "1") return out = true, true;
  if (SameText(t, "false") || SameText(t, "f") || t == "0") return out = false, true;
  return false;
}

// Column `col` of the current row of `s` in the natural form of `def`'s type.
TVariant ReadColumn(sqlite3_stmt* s, int col, const TFieldDef& def) {
  const int st = sqlite3_column_type(s, col);
  if (st == SQLITE_NULL) return TVariant();
  switch (def.DataType) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
      if (st == SQLITE_INTEGER) return TVariant(static_cast<std::int64_t>(sqlite3_column_int64(s, col)));
      if (st == SQLITE_FLOAT) return TVariant(static_cast<std::int64_t>(sqlite3_column_double(s, col)));
      return TVariant(ColumnText(s, col));  // not a number: shown as stored
    case TFieldType::ftBoolean: {
      if (st == SQLITE_INTEGER || st == SQLITE_FLOAT) return TVariant(sqlite3_column_int64(s, col) != 0);
      bool b = false;
      const std::string text = ColumnText(s, col);
      if (ParseStoredBool(text, b)) return TVariant(b);
      return TVariant(text);
    }
    case TFieldType::ftFloat:
      if (st == SQLITE_INTEGER || st == SQLITE_FLOAT) return TVariant(sqlite3_column_double(s, col));
      return TVariant(ColumnText(s, col));
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: {
      if (st == SQLITE_INTEGER || st == SQLITE_FLOAT) return TVariant(TDateTime{sqlite3_column_double(s, col)});
      const std::string text = ColumnText(s, col);
      try {
        return TVariant(ISOToDateTime(Trim(text)));
      } catch (const EConvertError&) {
        return TVariant(text);  // not a date: shown as stored rather than lost
      }
    }
    default: return TVariant(ColumnText(s, col));
  }
}

}  // namespace

// ---------------------------------------------------------------- connection

TSQLiteConnection::TSQLiteConnection(std::unique_ptr<Impl> impl) : FImpl(std::move(impl)) {}
TSQLiteConnection::~TSQLiteConnection() = default;

std::shared_ptr<TSQLiteConnection> TSQLiteConnection::Open(const std::string& path, TSQLiteOptions options) {
  // SQLite's allocation statistics take one process-wide lock on every
  // allocation of every connection, which serialises the sessions' reads;
  // nothing here reads them. Possible only before SQLite's first use in the
  // process: where the application has used it already, it stays as it is.
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto impl = std::make_unique<Impl>();
  impl->Path = path;
  impl->Options = options;
  impl->WriteTurn = WriteTurnFor(path);
  // Every use of the handle holds Impl::Mutex, so SQLite's own lock around
  // each call (every column read of every row) would only be taken twice.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.ReadOnly) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.CreateIfMissing) flags |= SQLITE_OPEN_CREATE;
  }
  const int rc = sqlite3_open_v2(path.c_str(), &impl->Db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = impl->Db != nullptr ? sqlite3_errmsg(impl->Db) : sqlite3_errstr(rc);
    throw EDatabaseError(msg + ": " + path);
  }
  sqlite3_extended_result_codes(impl->Db, 1);
  sqlite3_busy_timeout(impl->Db, options.BusyTimeoutMs);
  impl->ExecOrFail("PRAGMA foreign_keys = ON");
  if (!options.ReadOnly) {
    // WAL lets readers in other processes go on while one writer commits.
    impl->ExecOrFail("PRAGMA journal_mode = WAL");
    impl->ExecOrFail("PRAGMA synchronous = NORMAL");
  }
  return std::shared_ptr<TSQLiteConnection>(new TSQLiteConnection(std::move(impl)));
}

const std::string& TSQLiteConnection::Path() const { return FImpl->Path; }

void TSQLiteConnection::ExecuteScript(const std::string& sql) {
  TWriteTurnScope turn(*FImpl);
  std::lock_guard lock(FImpl->Mutex);
  FImpl->Faults.Pass(sql);
  // A script may change anything, or roll back what datasets wrote.
  ++FImpl->Epoch;
  FImpl->Columns.clear();
  ++FImpl->ColumnsGeneration;
  FImpl->DropStatements();
  char* err = nullptr;
  if (sqlite3_exec(FImpl->Db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(FImpl->Db);
    sqlite3_free(err);
    throw EDatabaseError(msg);
  }
}

std::int64_t TSQLiteConnection::Query(const std::string& sql, const std::vector<TVariant>& params,
                                      const std::function<void(const std::vector<TVariant>&)>& onRow) {
  Impl& c = *FImpl;
  // Runs the statement; false, without running it, when it writes and no
  // transaction is under way: a write waits for the file's turn first, which
  // must not be waited for while holding the connection.
  auto run = [&](bool mayWrite) {
    TStatement s(c, sql);
    if (!mayWrite && !sqlite3_stmt_readonly(s.Get())) return false;
    for (std::size_t i = 0; i < params.size(); ++i)
      s.BindValue(static_cast<int>(i) + 1, params[i], TFieldType::ftUnknown);
    const int columns = sqlite3_column_count(s.Get());
    std::vector<TVariant> row(static_cast<std::size_t>(columns));
    while (s.Step()) {
      if (!onRow) continue;
      for (int col = 0; col < columns; ++col) {
        switch (sqlite3_column_type(s.Get(), col)) {
          case SQLITE_NULL: row[col] = TVariant(); break;
          case SQLITE_INTEGER: row[col] = TVariant(static_cast<std::int64_t>(sqlite3_column_int64(s.Get(), col))); break;
          case SQLITE_FLOAT: row[col] = TVariant(sqlite3_column_double(s.Get(), col)); break;
          default: row[col] = TVariant(ColumnText(s.Get(), col)); break;
        }
      }
      onRow(row);
    }
    return true;
  };
  {
    std::lock_guard lock(c.Mutex);
    if (run(false)) return 0;
  }
  std::int64_t changed = 0;
  InTransaction([&] {
    ++c.Epoch;  // the datasets' rows may no longer show the store
    run(true);
    changed = sqlite3_changes64(c.Db);
  });
  return changed;
}

void TSQLiteConnection::InTransaction(const std::function<void()>& fn) {
  TWriteTurnScope turn(*FImpl);
  std::lock_guard lock(FImpl->Mutex);
  Impl& c = *FImpl;
  // Inside a transaction already (ours, or one the program began with
  // ExecuteScript): join it.
  if (c.TransactionDepth > 0 || !sqlite3_get_autocommit(c.Db)) {
    ++c.TransactionDepth;
    try {
      fn();
    } catch (...) {
      --c.TransactionDepth;
      throw;
    }
    --c.TransactionDepth;
    return;
  }
  // The busy timeout already waits inside each attempt; the retries add a few
  // more attempts with a growing pause, then give up with SQLite's message.
  for (int attempt = 0;; ++attempt) {
    const int rc = c.Exec("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) break;
    if ((rc & 0xff) == SQLITE_BUSY && attempt < c.Options.BusyRetries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
      continue;
    }
    c.Fail();
  }
  c.TransactionDepth = 1;
  try {
    fn();
  } catch (...) {
    c.TransactionDepth = 0;
    ++c.Epoch;
    c.Exec("ROLLBACK");
    throw;
  }
  c.TransactionDepth = 0;
  if (c.Exec("COMMIT") != SQLITE_OK) {
    std::string msg = c.ErrorText();
    ++c.Epoch;
    if (!sqlite3_get_autocommit(c.Db)) c.Exec("ROLLBACK");
    throw EDatabaseError(msg);
  }
}

std::optional<std::uint64_t> TSQLiteConnection::ChangeStamp() {
  Impl& c = *FImpl;
  std::lock_guard lock(c.Mutex);
  Impl::TStamp stamp;
  try {
    if (!TakeStamp(c, stamp)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (c.StateSerial == 0 || !(stamp == c.SerialState)) {
    c.SerialState = stamp;
    c.StateSerial = NextStampSerial();
  }
  return c.StateSerial;
}

TSQLiteReadSnapshot::TSQLiteReadSnapshot(TDBConnection* connection) {
  auto* sqlite = dynamic_cast<TSQLiteConnection*>(connection);
  if (sqlite == nullptr) return;
  TSQLiteConnection::Impl& c = *sqlite->FImpl;
  // Inside a write the reads already share its transaction.
  if (c.WriteTurn->HeldBy(CurrentWorkId())) return;
  c.Mutex.lock();
  FImpl = &c;
  // Deferred: it reads the file's state at its first statement. Inside a
  // transaction already (an outer snapshot, or one the program began) the
  // reads share that one.
  if (sqlite3_get_autocommit(c.Db) != 0) FBegun = RunFixed(c, TSQLiteConnection::Impl::FixedBegin) == SQLITE_OK;
  c.WriteTurn->AddSnapshot(this);
}

TSQLiteReadSnapshot::~TSQLiteReadSnapshot() { End(); }

namespace {

struct TSnapshotScope final : TDBConnection::TReadScope {
  explicit TSnapshotScope(TDBConnection* connection) : Snapshot(connection) {}
  TSQLiteReadSnapshot Snapshot;
};

}  // namespace

std::unique_ptr<TDBConnection::TReadScope> TSQLiteConnection::BeginReadScope() {
  return std::make_unique<TSnapshotScope>(this);
}

void TSQLiteReadSnapshot::End() {
  if (FImpl == nullptr) return;
  TSQLiteConnection::Impl& c = *FImpl;
  c.WriteTurn->DropSnapshot(this);
  // Only reads ran inside (a write ends the snapshot first): COMMIT only lets
  // the state go.
  if (FBegun && sqlite3_get_autocommit(c.Db) == 0 && RunFixed(c, TSQLiteConnection::Impl::FixedCommit) != SQLITE_OK)
    c.Exec("ROLLBACK");
  FBegun = false;
  FImpl = nullptr;
  c.Mutex.unlock();
}

int TSQLiteConnection::SchemaVersion() {
  std::lock_guard lock(FImpl->Mutex);
  TStatement s(*FImpl, "PRAGMA user_version");
  return s.Step() ? sqlite3_column_int(s.Get(), 0) : 0;
}

void TSQLiteConnection::SetSchemaVersion(int version) {
  TWriteTurnScope turn(*FImpl);
  std::lock_guard lock(FImpl->Mutex);
  // A pragma takes no bound value; the text is a number made here.
  FImpl->ExecOrFail(("PRAGMA user_version = " + std::to_string(version)).c_str());
}

void TSQLiteConnection::SetCheckMessage(const std::string& constraint, const std::string& userMessage) {
  std::lock_guard lock(FImpl->Mutex);
  FImpl->CheckMessages[constraint] = userMessage;
}

db_detail::TStatementFaults& TSQLiteConnection::StatementFaults() { return FImpl->Faults; }

const TSQLDialect& TSQLiteConnection::SQL() const {
  static const TSQLDialect dialect{
      .ParameterPrefix = "?",
      .CaseInsensitiveLike = "LIKE",
      .WithoutIndex = "+",
      .LockRows = "",
      .IgnoreTakenKey = " ON CONFLICT DO NOTHING",
      .NowMicroseconds = "CAST((julianday('now') - 2440587.5) * 86400000000.0 AS INTEGER)",
  };
  return dialect;
}

TDBTableDataSet* TSQLiteConnection::CreateTableDataSet(TComponent& owner, const std::string& table,
                                                       const std::string& orderField) {
  auto* ds = new TSQLiteDataSet(&owner);
  ds->SetConnection(shared_from_this());
  ds->SetTableName(table);
  ds->SetOrderField(orderField);
  return ds;
}

bool TSQLiteConnection::TableExists(std::string_view table) {
  std::lock_guard lock(FImpl->Mutex);
  TStatement s(*FImpl, "SELECT 1 FROM sqlite_schema WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE");
  s.BindText(1, std::string(table));
  return s.Step();
}

std::vector<TFieldDef> TSQLiteConnection::TableColumns(std::string_view table) {
  return *SharedTableColumns(table);
}

std::shared_ptr<const std::vector<TFieldDef>> TSQLiteConnection::SharedTableColumns(std::string_view table) {
  std::lock_guard lock(FImpl->Mutex);
  const std::string name = LowerCase(table);
  if (auto it = FImpl->Columns.find(name); it != FImpl->Columns.end()) return it->second;
  TStatement s(*FImpl, "SELECT name, type, \"notnull\", dflt_value IS NOT NULL, pk FROM pragma_table_info(?1)");
  s.BindText(1, std::string(table));
  std::vector<TFieldDef> defs;
  std::vector<bool> pk;
  while (s.Step()) {
    TFieldDef d;
    d.Name = ColumnText(s.Get(), 0);
    const std::string type = ColumnText(s.Get(), 1);
    d.DataType = MapDeclaredType(type);
    if (d.DataType == TFieldType::ftString || d.DataType == TFieldType::ftWideString ||
        d.DataType == TFieldType::ftFixedChar)
      d.Size = db_detail::DeclaredSize(type);
    // A column the store fills itself (a default) is not required of the user.
    d.Required = sqlite3_column_int(s.Get(), 2) != 0 && sqlite3_column_int(s.Get(), 3) == 0;
    pk.push_back(sqlite3_column_int(s.Get(), 4) != 0);
    defs.push_back(std::move(d));
  }
  // An INTEGER PRIMARY KEY is the rowid, which the store assigns.
  int pkCount = 0;
  for (bool b : pk) pkCount += b ? 1 : 0;
  if (pkCount == 1)
    for (std::size_t i = 0; i < defs.size(); ++i)
      if (pk[i] && defs[i].DataType == TFieldType::ftInteger) defs[i].Required = false;
  if (defs.empty()) throw EDatabaseError("no such table: " + std::string(table));
  auto shared = std::make_shared<const std::vector<TFieldDef>>(std::move(defs));
  FImpl->Columns.emplace(name, shared);
  return shared;
}

// ---------------------------------------------------------------- dataset

const TClassInfo& TSQLiteDataSet::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TSQLiteDataSet>("TSQLiteDataSet", &TDataSet::StaticClassInfo())
          .String("TableName", &TSQLiteDataSet::TableName, &TSQLiteDataSet::SetTableName, std::string())
          .String("OrderField", &TSQLiteDataSet::OrderField, &TSQLiteDataSet::SetOrderField, std::string())
          .Creatable()
          .Build();
  return info;
}

TSQLiteDataSet::TSQLiteDataSet(TComponent* AOwner) : TDBTableDataSet(AOwner), FReadSerial(NextStampSerial()) {}

TSQLiteDataSet::~TSQLiteDataSet() { Close(); }

void TSQLiteDataSet::SetConnection(std::shared_ptr<TSQLiteConnection> connection) {
  if (Active()) throw EDatabaseError("Cannot change the connection of an open dataset");
  FConnection = std::move(connection);
  FDefs.reset();
  DropReadCache();
  FReadSerial = NextStampSerial();
}

void TSQLiteDataSet::SetTableName(const std::string& value) {
  if (Active()) throw EDatabaseError("Cannot change the table of an open dataset");
  FTableName = value;
  FDefs.reset();
  DropReadCache();
  FReadSerial = NextStampSerial();
}

void TSQLiteDataSet::SetOrderField(const std::string& value) {
  if (Active()) throw EDatabaseError("Cannot change the order of an open dataset");
  FOrderField = value;
  DropReadCache();
  FReadSerial = NextStampSerial();
}

bool TSQLiteDataSet::CanDescribeClosed() const { return FConnection != nullptr && !FTableName.empty(); }

std::shared_ptr<const std::vector<TFieldDef>> TSQLiteDataSet::DoGetFieldDefs() const {
  if (FConnection == nullptr) throw EDatabaseError("No connection for dataset " + Name());
  if (FTableName.empty()) throw EDatabaseError("No table name for dataset " + Name());
  // While open, the rows in hand were read with these columns; keep them.
  // Closed, keep them too while no script may have changed them.
  if (Active() && FDefs != nullptr) return FDefs;
  const std::uint64_t generation = FConnection->FImpl->ColumnsGeneration.load();
  if (FDefs == nullptr || generation != FDefsGeneration) {
    FDefs = FConnection->SharedTableColumns(FTableName);
    FDefsGeneration = generation;
  }
  return FDefs;
}

namespace {

// The name under which the rowid can be selected: the first of its aliases
// that no column of the table shadows.
std::string RowidName(const std::vector<TFieldDef>& defs) {
  for (const char* alias : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const auto& d : defs) taken = taken || SameText(d.Name, alias);
    if (!taken) return alias;
  }
  throw EDatabaseError("The table has no accessible rowid");
}

std::string SelectList(const std::vector<TFieldDef>& defs) {
  std::string out = RowidName(defs);
  for (const auto& d : defs) out += ", " + QuoteIdentifier(d.Name);
  return out;
}

}  // namespace

namespace {

// FNV-1a over each column's storage class and bytes (the bytes a word at a
// time).
class TFingerprint {
 public:
  void Add(sqlite3_stmt* s, int col) {
    const int type = sqlite3_column_type(s, col);
    if (type == SQLITE_INTEGER) {
      Byte(static_cast<unsigned char>(type));
      Word(static_cast<std::uint64_t>(sqlite3_column_int64(s, col)));
    } else if (type == SQLITE_BLOB) {
      const void* p = sqlite3_column_blob(s, col);
      AddBytes(type, p, sqlite3_column_bytes(s, col));
    } else if (type != SQLITE_NULL) {
      const void* p = sqlite3_column_text(s, col);
      AddBytes(type, p, sqlite3_column_bytes(s, col));
    } else {
      Byte(static_cast<unsigned char>(type));
    }
  }
  // The same as Add for a text or blob cell whose bytes were fetched already.
  void AddBytes(int type, const void* bytes, int size) {
    Byte(static_cast<unsigned char>(type));
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::size_t n = p == nullptr || size < 0 ? 0 : static_cast<std::size_t>(size);
    for (; n >= 8; n -= 8, p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      Word(w);
    }
    for (; n > 0; --n, ++p) Byte(*p);
    Byte(0xff);
  }
  std::uint64_t Value() const { return FHash; }

 private:
  void Byte(unsigned char b) {
    FHash ^= b;
    FHash *= 1099511628211ULL;
  }
  void Word(std::uint64_t w) {
    FHash ^= w;
    FHash *= 1099511628211ULL;
    FHash ^= FHash >> 29;
  }
  std::uint64_t FHash = 14695981039346656037ULL;
};

}  // namespace

namespace {

// " WHERE ..." for a keyed read, its parameters numbered from 1 in key order;
// "" without a filter.
std::string WhereClause(const std::vector<TFieldDef>& defs, const std::vector<int>* fields,
                        const std::vector<TVariant>* keys) {
  if (fields == nullptr) return "";
  std::string out;
  for (std::size_t i = 0; i < fields->size(); ++i) {
    out += i == 0 ? " WHERE " : " AND ";
    out += QuoteIdentifier(defs[static_cast<std::size_t>((*fields)[i])].Name);
    // Text compares byte for byte whatever collation the column declares.
    out += (*keys)[i].IsNull() ? " IS NULL" : " = ?" + std::to_string(i + 1) + " COLLATE BINARY";
  }
  return out;
}

// The row's cells, one per field, in the compact form of the field's type.
// Fields whose cells are kept as the text stored.
bool IsTextType(TFieldType type) {
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftWideString:
    case TFieldType::ftFixedChar:
    case TFieldType::ftMemo:
    case TFieldType::ftUnknown: return true;
    default: return false;
  }
}

void AddColumn(sqlite3_stmt* s, int col, const TFieldDef& def, TRowBuffer& rows) {
  const int st = sqlite3_column_type(s, col);
  if (st == SQLITE_NULL) {
    rows.AddNull();
    return;
  }
  auto text = [&] {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return std::string_view(p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  };
  if (IsTextType(def.DataType))
    rows.AddText(text());
  else
    rows.AddValue(ReadColumn(s, col, def));
}

}  // namespace

void TSQLiteDataSet::SelectRows(const TKeyFilter* filter, TRowBuffer& rows, bool fingerprints) {
  auto& c = *FConnection->FImpl;
  const std::vector<TFieldDef>& defs = Defs();
  std::string order;
  if (!FOrderField.empty()) {
    // A name, never SQL: it must be one of the table's columns, and is quoted.
    if (std::none_of(defs.begin(), defs.end(), [&](const TFieldDef& d) { return SameText(d.Name, FOrderField); }))
      throw EDatabaseError("Dataset " + Name() + ": no column " + FOrderField + " to order by");
    order = QuoteIdentifier(FOrderField) + " COLLATE NOCASE, ";
  }
  TStatement s(c, "SELECT " + SelectList(defs) + " FROM " + QuoteIdentifier(FTableName) +
                      WhereClause(defs, filter ? &filter->Fields : nullptr, filter ? &filter->Keys : nullptr) +
                      " ORDER BY " + order + RowidName(defs));
  // Rows in another order than rowid's: their fingerprints are sorted after.
  std::vector<std::pair<std::int64_t, std::uint64_t>> unsorted;
  if (filter != nullptr)
    for (std::size_t i = 0; i < filter->Keys.size(); ++i)
      if (!filter->Keys[i].IsNull())
        s.BindValue(static_cast<int>(i) + 1, filter->Keys[i], defs[static_cast<std::size_t>(filter->Fields[i])].DataType);
  while (s.Step()) {
    const std::int64_t key = sqlite3_column_int64(s.Get(), 0);
    rows.BeginRow(key);
    TFingerprint fp;
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const int col = static_cast<int>(i) + 1;
      // Text kept as text, the common case, is fetched once for both uses.
      if (IsTextType(defs[i].DataType) && sqlite3_column_type(s.Get(), col) == SQLITE_TEXT) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.Get(), col));
        const int n = sqlite3_column_bytes(s.Get(), col);
        if (fingerprints) fp.AddBytes(SQLITE_TEXT, p, n);
        rows.AddText(std::string_view(p == nullptr ? "" : p, static_cast<std::size_t>(n)));
        continue;
      }
      if (fingerprints) fp.Add(s.Get(), col);
      AddColumn(s.Get(), col, defs[i], rows);
    }
    // Rows in rowid order land at the end, each in turn.
    if (fingerprints && order.empty()) FFingerprints.Set(key, fp.Value());
    else if (fingerprints) unsorted.emplace_back(key, fp.Value());
  }
  std::sort(unsorted.begin(), unsorted.end());
  for (const auto& [key, value] : unsorted) FFingerprints.Set(key, value);
}

void TSQLiteDataSet::DoLoadRows(const TKeyFilter* filter, TRowBuffer& rows) {
  auto& c = *FConnection->FImpl;
  std::lock_guard lock(c.Mutex);
  // Marked before reading: a commit in between shows as a change later.
  FMark = CurrentMark();
  FHasMark = true;
  FFingerprints.Clear();
  // The columns in use may change with the rows.
  FReadSerial = NextStampSerial();
  SelectRows(filter, rows, true);
}

std::optional<TDataSetReadStamp> TSQLiteDataSet::ReadStamp() {
  if (FConnection == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> store = FConnection->ChangeStamp();
  if (!store) return std::nullopt;
  return TDataSetReadStamp{FReadSerial, *store};
}

namespace {

// The cache's key for a filter: each key field's position, then its key's
// kind and exact value (text by its bytes, numbers by their bits).
void ReadCacheKey(const std::vector<int>& fields, const std::vector<TVariant>& keys, std::string& out) {
  out.clear();
  auto raw = [&out](const auto& value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    raw(fields[i]);
    const TVariant& k = keys[i];
    out += static_cast<char>(k.Type());
    switch (k.Type()) {
      case TVarType::String: {
        const std::string text = k.AsString();
        raw(text.size());
        out += text;
        break;
      }
      case TVarType::Integer: raw(k.AsInteger()); break;
      case TVarType::Boolean: out += k.AsBoolean() ? '1' : '0'; break;
      case TVarType::Float: raw(k.AsFloat()); break;
      case TVarType::DateTime: raw(k.AsDateTime().Value); break;
      default: break;
    }
  }
}

}  // namespace

struct TSQLiteDataSet::TReadCache {
  struct TEntry {
    std::shared_ptr<const std::vector<TFieldDef>> Defs;  // the columns the rows were read with
    TRowBuffer Rows;
  };
  // Every entry was read under this stamp of the connection.
  TSQLiteConnection::Impl::TStamp Stamp;
  std::unordered_map<std::string, TEntry> Entries;
  std::size_t Rows = 0;  // held in all entries
  std::string Key;  // the key being looked up, kept to reuse its memory
};

std::size_t TSQLiteDataSet::CachedReadCount() const { return FReadCache ? FReadCache->Entries.size() : 0; }

void TSQLiteDataSet::DropReadCache() {
  if (!FReadCache) return;
  FReadCache->Entries.clear();
  FReadCache->Rows = 0;
}

void TSQLiteDataSet::DoReadRows(const TKeyFilter& filter, TRowBuffer& rows) {
  auto& c = *FConnection->FImpl;
  std::lock_guard lock(c.Mutex);
  TReadTransaction transaction(c);
  // The stamp first: the rows then read are of its state, never older.
  TSQLiteConnection::Impl::TStamp stamp;
  if (!rows.Empty() || !TakeStamp(c, stamp)) {
    SelectRows(&filter, rows, false);
    return;
  }
  if (!FReadCache) FReadCache = std::make_unique<TReadCache>();
  TReadCache& cache = *FReadCache;
  if (!(cache.Stamp == stamp)) {
    cache.Entries.clear();
    cache.Rows = 0;
    cache.Stamp = stamp;
  }
  ReadCacheKey(filter.Fields, filter.Keys, cache.Key);
  if (auto it = cache.Entries.find(cache.Key); it != cache.Entries.end() && it->second.Defs == FDefs) {
    rows = it->second.Rows;
    return;
  }
  SelectRows(&filter, rows, false);
  // Dropped wholesale when full: the reads of one request fit many times
  // over, and a miss costs only the read it replaces. A large answer is not
  // held at all: memory per dataset stays small with any number of rows.
  const auto count = static_cast<std::size_t>(rows.Count());
  if (count > kMaxCachedRows) return;
  if (cache.Entries.size() >= kMaxCachedReads || cache.Rows + count > kMaxCachedRows) {
    cache.Entries.clear();
    cache.Rows = 0;
  }
  if (auto [it, added] = cache.Entries.try_emplace(cache.Key, TReadCache::TEntry{FDefs, rows}); !added) {
    cache.Rows -= static_cast<std::size_t>(it->second.Rows.Count());
    it->second = TReadCache::TEntry{FDefs, rows};
  }
  cache.Rows += count;
}

// ---------------------------------------------------------------- fingerprints

const std::uint64_t* TSQLiteDataSet::TFingerprints::Find(std::int64_t key) const {
  auto it = std::lower_bound(FEntries.begin(), FEntries.end(), key,
                             [](const auto& e, std::int64_t k) { return e.first < k; });
  return it != FEntries.end() && it->first == key ? &it->second : nullptr;
}

void TSQLiteDataSet::TFingerprints::Set(std::int64_t key, std::uint64_t value) {
  if (FEntries.empty() || FEntries.back().first < key) {
    FEntries.emplace_back(key, value);
    return;
  }
  auto it = std::lower_bound(FEntries.begin(), FEntries.end(), key,
                             [](const auto& e, std::int64_t k) { return e.first < k; });
  if (it != FEntries.end() && it->first == key)
    it->second = value;
  else
    FEntries.insert(it, {key, value});
}

void TSQLiteDataSet::TFingerprints::Erase(std::int64_t key) {
  auto it = std::lower_bound(FEntries.begin(), FEntries.end(), key,
                             [](const auto& e, std::int64_t k) { return e.first < k; });
  if (it != FEntries.end() && it->first == key) FEntries.erase(it);
}

TSQLiteDataSet::TStoreMark TSQLiteDataSet::CurrentMark() {
  auto& c = *FConnection->FImpl;
  TStoreMark m;
  {
    TStatement s(c, "PRAGMA data_version");
    if (s.Step()) m.DataVersion = sqlite3_column_int64(s.Get(), 0);
  }
  m.Epoch = c.Epoch;
  m.UntrackedChanges = sqlite3_total_changes64(c.Db) - c.TrackedChanges;
  auto it = c.TableWrites.find(LowerCase(FTableName));
  m.TableWrites = it == c.TableWrites.end() ? 0 : it->second;
  return m;
}

bool TSQLiteDataSet::MarkCurrent() {
  if (!FHasMark) return false;
  const TStoreMark now = CurrentMark();
  return now.DataVersion == FMark.DataVersion && now.Epoch == FMark.Epoch &&
         now.UntrackedChanges == FMark.UntrackedChanges && now.TableWrites == FMark.TableWrites;
}

bool TSQLiteDataSet::DoStoreChangedSinceLoad() {
  if (FConnection == nullptr) return true;
  std::lock_guard lock(FConnection->FImpl->Mutex);
  try {
    return !MarkCurrent();
  } catch (const EDatabaseError&) {
    return true;  // cannot tell: read again, which reports the fault
  }
}

void TSQLiteDataSet::WriteDone(bool wasInStep, std::int64_t changes) {
  auto& c = *FConnection->FImpl;
  c.TrackedChanges += changes;
  ++c.TableWrites[LowerCase(FTableName)];
  if (!wasInStep) return;
  try {
    FMark = CurrentMark();
  } catch (const std::exception&) {
    FHasMark = false;  // cannot tell: the rows are read again before they are trusted
  }
}

void TSQLiteDataSet::DoClose() {
  FReadSerial = NextStampSerial();
  FHasMark = false;
  FFingerprints.Clear();
  FReread.clear();
  FHasReread = false;
}

bool TSQLiteDataSet::ReadRow(std::int64_t key, std::vector<TVariant>* values, std::uint64_t& fingerprint) {
  auto& c = *FConnection->FImpl;
  const std::vector<TFieldDef>& defs = Defs();
  TStatement s(c, "SELECT " + SelectList(defs) + " FROM " + QuoteIdentifier(FTableName) + " WHERE " + RowidName(defs) +
                      " = ?1");
  s.BindInt(1, key);
  if (!s.Step()) return false;
  TFingerprint fp;
  if (values != nullptr) values->clear();
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const int col = static_cast<int>(i) + 1;
    fp.Add(s.Get(), col);
    if (values != nullptr) values->push_back(ReadColumn(s.Get(), col, defs[i]));
  }
  fingerprint = fp.Value();
  return true;
}

void TSQLiteDataSet::CheckUnchanged(std::int64_t key, bool missingIsFine) {
  std::uint64_t now = 0;
  if (!ReadRow(key, nullptr, now)) {
    if (missingIsFine) return;
    throw EDatabaseError("Record not found: it was deleted by another user");
  }
  const std::uint64_t* was = FFingerprints.Find(key);
  if (was == nullptr || *was != now)
    throw EDatabaseError("Record changed by another user; refresh to see the change");
}

void TSQLiteDataSet::RereadAfterWrite(std::int64_t key) {
  try {
    std::uint64_t fp = 0;
    FHasReread = ReadRow(key, &FReread, fp);
    if (FHasReread) FFingerprints.Set(key, fp);
  } catch (const std::exception&) {
    // The row keeps the values written. What the store made of them is not
    // known, so a later write of the row is refused until it is read again,
    // and the rows count as stale.
    FHasReread = false;
    FFingerprints.Erase(key);
    FHasMark = false;
  }
}

namespace {

// Restores a row's recorded fingerprint when the transaction that changed it
// does not commit.
template <class TMap>
class TFingerprintGuard {
 public:
  TFingerprintGuard(TMap& map, std::int64_t key) : FMap(map), FKey(key) {
    const std::uint64_t* was = map.Find(key);
    FHad = was != nullptr;
    if (FHad) FOld = *was;
  }
  ~TFingerprintGuard() {
    if (FCommitted) return;
    if (FHad) FMap.Set(FKey, FOld);
    else FMap.Erase(FKey);
  }
  TFingerprintGuard(const TFingerprintGuard&) = delete;
  TFingerprintGuard& operator=(const TFingerprintGuard&) = delete;
  void Commit() { FCommitted = true; }

 private:
  TMap& FMap;
  std::int64_t FKey;
  std::uint64_t FOld = 0;
  bool FHad = false;
  bool FCommitted = false;
};

}  // namespace

bool TSQLiteDataSet::DoReloadRow(std::int64_t /*key*/, std::vector<TVariant>& values) {
  if (!FHasReread) return false;
  values = std::move(FReread);
  FReread.clear();
  FHasReread = false;
  return true;
}

std::int64_t TSQLiteDataSet::DoInsertRow(const std::vector<TVariant>& values) {
  std::int64_t key = 0;
  auto& c = *FConnection->FImpl;
  FHasReread = false;
  FConnection->InTransaction([&] {
    // Null columns are left out so the store applies its defaults and assigns
    // an INTEGER PRIMARY KEY.
    std::string cols, params;
    std::vector<std::size_t> used;
    const std::vector<TFieldDef>& defs = Defs();
    for (std::size_t i = 0; i < defs.size() && i < values.size(); ++i) {
      if (values[i].IsNull()) continue;
      if (!used.empty()) {
        cols += ", ";
        params += ", ";
      }
      used.push_back(i);
      cols += QuoteIdentifier(defs[i].Name);
      params += '?';
      params += std::to_string(used.size());
    }
    const std::string sql = used.empty() ? "INSERT INTO " + QuoteIdentifier(FTableName) + " DEFAULT VALUES"
                                         : "INSERT INTO " + QuoteIdentifier(FTableName) + " (" + cols + ") VALUES (" +
                                               params + ")";
    const bool inStep = MarkCurrent();
    TStatement s(c, sql);
    for (std::size_t p = 0; p < used.size(); ++p)
      s.BindValue(static_cast<int>(p) + 1, values[used[p]], defs[used[p]].DataType);
    s.Step();
    key = sqlite3_last_insert_rowid(c.Db);
    WriteDone(inStep, sqlite3_changes64(c.Db));
  });
  // After the commit.
  std::lock_guard lock(c.Mutex);
  RereadAfterWrite(key);
  return key;
}

void TSQLiteDataSet::DoUpdateRow(std::int64_t key, const std::vector<TVariant>& values) {
  auto& c = *FConnection->FImpl;
  FHasReread = false;
  TFingerprintGuard guard(FFingerprints, key);
  FConnection->InTransaction([&] {
    CheckUnchanged(key, false);
    const bool inStep = MarkCurrent();
    const std::vector<TFieldDef>& defs = Defs();
    std::string sets;
    for (std::size_t i = 0; i < defs.size(); ++i) {
      if (i > 0) sets += ", ";
      sets += QuoteIdentifier(defs[i].Name) + " = ?" + std::to_string(i + 1);
    }
    TStatement s(c, "UPDATE " + QuoteIdentifier(FTableName) + " SET " + sets + " WHERE " + RowidName(defs) + " = ?" +
                        std::to_string(defs.size() + 1));
    for (std::size_t i = 0; i < defs.size(); ++i)
      s.BindValue(static_cast<int>(i) + 1, i < values.size() ? values[i] : TVariant(), defs[i].DataType);
    s.BindInt(static_cast<int>(defs.size()) + 1, key);
    s.Step();
    WriteDone(inStep, sqlite3_changes64(c.Db));
    RereadAfterWrite(key);
  });
  guard.Commit();
}

void TSQLiteDataSet::DoDeleteRow(std::int64_t key) {
  auto& c = *FConnection->FImpl;
  FConnection->InTransaction([&] {
    // A row someone else already deleted is gone, as asked.
    CheckUnchanged(key, true);
    const bool inStep = MarkCurrent();
    TStatement s(c, "DELETE FROM " + QuoteIdentifier(FTableName) + " WHERE " + RowidName(Defs()) + " = ?1");
    s.BindInt(1, key);
    s.Step();
    WriteDone(inStep, sqlite3_changes64(c.Db));
  });
  FFingerprints.Erase(key);
}

void RegisterSQLiteClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterClass(TSQLiteDataSet::StaticClassInfo()); });
}

}  // namespace quelm

// The library's classes are known to streaming before main runs; the anchor
// keeps this initialiser when the library is linked statically.
extern "C" const bool quelm_classes_quelm_db_sqlite = (quelm::RegisterSQLiteClasses(), true);

