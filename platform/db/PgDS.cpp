#include <quelm/platform/db/PgDS.h>

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <quelm/platform/rtl/Tasks.h>

#include "platform/db/internal/PgRow.h"
#include "platform/db/internal/SchemaText.h"
#include "platform/db/internal/StampSerial.h"
#include "platform/db/internal/StatementFaults.h"

namespace quelm {

namespace {

// The texts a person at the page sees for a refused write; the server's own
// words go into the exception's message, for the log.
constexpr const char* kLostConnectionText = "The database cannot be reached at the moment. Please try again.";
constexpr const char* kConflictText =
    "The change clashed with another change made at the same time. Please try again.";
constexpr const char* kRuleText = "A value of the record is not allowed.";
constexpr const char* kTooLongText = "A value of this record is too long for its field.";

// Settings every session of this store relies on: UTF-8 text, ISO dates,
// floats that read back exactly, and no notices on the client's console.
constexpr const char* kSessionSetup =
    "SET client_encoding TO 'UTF8'; SET DateStyle TO 'ISO, YMD'; SET extra_float_digits TO 3;"
    " SET client_min_messages TO warning";


// Removes every occurrence of `secret` from `text`.
std::string Scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "********");
  return text;
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "Key (\"UserName\", \"Other\")=(bob, x) already exists." -> "UserName, Other".
std::string KeyColumns(const char* detail) {
  if (detail == nullptr) return "value";
  const std::string d = detail;
  const std::size_t open = d.find("Key (");
  const std::size_t close = d.find(")=(", open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return "value";
  const std::string list = d.substr(open + 5, close - open - 5);
  std::string out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(", ", start);
    std::string part = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (part.size() >= 2 && part.front() == '"' && part.back() == '"') part = part.substr(1, part.size() - 2);
    out += (out.empty() ? "" : ", ") + part;
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return out.empty() ? "value" : out;
}

bool IsConnectionState(std::string_view state) {
  // Class 08 (connection exception) and the server's shutdown and crash codes.
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

class TPgResult {
 public:
  explicit TPgResult(PGresult* r) : FRes(r) {}
  ~TPgResult() { PQclear(FRes); }
  TPgResult(TPgResult&& other) noexcept : FRes(other.FRes) { other.FRes = nullptr; }
  TPgResult(const TPgResult&) = delete;
  TPgResult& operator=(const TPgResult&) = delete;
  PGresult* Get() const { return FRes; }

 private:
  PGresult* FRes;
};

}  // namespace

// What a dataset needs to know of a table, read once per connection.
struct TPgTable {
  std::shared_ptr<const std::vector<TFieldDef>> Defs;
  std::string Name;                  // as the server spells it
  std::string Oid;
  std::string Versions;              // the counting table, qualified; empty when not counted
  bool HasRowid = false;             // a server-filled bigint rowid column
  std::vector<std::string> OrderBy;  // primary-key columns when no rowid
};

namespace {

// Moves with every statement any connection of this process sends that may
// write (dataset writes, Execute, scripts, commits), so that the change
// counts a read scope took are not given again past a write of the
// process's own: those may be older than it.
std::atomic<std::uint64_t> gWrites{0};

}  // namespace

// One session with the server, of a connection's pool. Used by one task or
// thread at a time: the one holding its lease (TPgConnection::Impl::TUse).
struct TPgLink {
  using TResult = TPgConnection::TResult;
  explicit TPgLink(TPgConnection::Impl& owner) : Owner(owner) {}
  ~TPgLink() {
    if (Conn != nullptr) PQfinish(Conn);
  }
  TPgLink(const TPgLink&) = delete;
  TPgLink& operator=(const TPgLink&) = delete;

  TPgConnection::Impl& Owner;
  PGconn* Conn = nullptr;
  int TransactionDepth = 0;
  // Set when the server said, between statements, that it is ending the
  // session (a shutdown, a crash, an administrator's termination): what it
  // sends then arrives as a notice.
  bool ServerEnded = false;
  bool Broken = false;  // see LostConnection

  // Notices are not shown; one that ends the session is remembered.
  static void Notice(void* self, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* state = PQresultErrorField(notice, PG_DIAG_SQLSTATE);
    const std::string_view s = severity != nullptr ? severity : "";
    if (s == "FATAL" || s == "PANIC" || (state != nullptr && IsConnectionState(state)))
      static_cast<TPgLink*>(self)->ServerEnded = true;
  }

  // Reported once the connection is known to be lost; until it is
  // re-established (by the next operation outside a transaction) Broken
  // stays set, and every statement of the transaction it took fails alike.
  [[noreturn]] void LostConnection(const std::string& detail);
  std::string ConnectionMessage() const;
  // Connects; raises EDatabaseError, without the password, when it cannot.
  void Connect();
  // Sets a new or re-established session up; raises when the server is gone.
  void Setup() {
    ServerEnded = false;
    PQsetNoticeReceiver(Conn, Notice, this);
    TPgResult r(PQexec(Conn, kSessionSetup));
    if (PQresultStatus(r.Get()) != PGRES_COMMAND_OK) LostConnection(ConnectionMessage());
    Broken = false;
  }

  // Whether the connection is dead before anything is sent. A server that
  // ends an idle session (it restarts, crashes, or is told to) sends why and
  // closes the socket, and both wait there unread: reading what waits,
  // without blocking, tells. Nothing of a statement has reached such a
  // server, so it may be sent on a new connection.
  bool FoundDead() {
    for (int i = 0; i < 4 && !ServerEnded && PQstatus(Conn) == CONNECTION_OK; ++i) {
      pollfd p{PQsocket(Conn), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;  // nothing waiting
      if (PQconsumeInput(Conn) == 0) break;  // closed: the status says so
      PQisBusy(Conn);  // parses it: a notice reaches Notice
    }
    return ServerEnded || PQstatus(Conn) != CONNECTION_OK;
  }

  void Reconnect() {
    PQreset(Conn);
    if (PQstatus(Conn) != CONNECTION_OK) LostConnection(ConnectionMessage());
    Setup();
  }

  // Re-establishes a dead connection before an operation. Inside a
  // transaction (ours, or one the program began with a script) a lost
  // connection took the transaction with it: that is reported, and never
  // papered over by a new connection, which would run the rest of the
  // transaction's statements on their own; the first operation after the
  // transaction reconnects.
  void EnsureConnected() {
    if (!Broken) {
      // Known before looking: a dead connection tells nothing of a transaction.
      const bool inTransaction = TransactionDepth > 0 || InTransactionBlock();
      if (!FoundDead()) return;
      if (inTransaction) LostConnection("the transaction was lost with the connection");
    } else if (TransactionDepth > 0) {
      LostConnection("the transaction was lost with the connection");
    }
    Reconnect();
  }

  bool InTransactionBlock() const {
    const PGTransactionStatusType t = PQtransactionStatus(Conn);
    return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || t == PQTRANS_ACTIVE;
  }
  // Inside a transaction: its reads see what it has not committed.
  bool Writing() const { return TransactionDepth > 0 || InTransactionBlock(); }

  // Opens a transaction. BEGIN does nothing else, so one that finds the
  // connection broken under it is sent once more on a new connection.
  void Begin();

  // Turns a failed result into the exception callers get.
  [[noreturn]] void Fail(const PGresult* res);

  // One statement with text parameters, on a connection re-established
  // first when found dead. When the connection breaks after the statement
  // was sent, the server may have run it: only one that may be repeated
  // safely (a read) outside a transaction is sent once more.
  TResult Run(const std::string& sql, const std::vector<std::optional<std::string>>& params, bool repeatable);
  // The same for a read whose caller reads the result itself.
  TPgResult Query(const std::string& sql, const std::vector<std::optional<std::string>>& params);

  static TResult Take(const PGresult* res) {
    TResult out;
    const int cols = PQnfields(res), rows = PQntuples(res);
    out.Columns.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      out.Columns.emplace_back(PQfname(res, c));
      out.ColumnTypes.push_back(PQftype(res, c));
    }
    out.Rows.resize(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      auto& row = out.Rows[static_cast<std::size_t>(r)];
      row.reserve(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(res, r, c)) row.emplace_back(std::nullopt);
        else row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
      }
    }
    const char* tuples = PQcmdTuples(const_cast<PGresult*>(res));
    if (tuples != nullptr && *tuples != '\0') out.Affected = std::strtoll(tuples, nullptr, 10);
    return out;
  }

  void ExecOrFail(const char* sql);

  // A write: inside a transaction under a savepoint, so that a refused
  // statement does not abort the whole transaction.
  TResult Write(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    ++gWrites;
    EnsureConnected();
    if (!InTransactionBlock()) return Run(sql, params, false);
    ExecOrFail("SAVEPOINT quelm_write");
    try {
      TResult r = Run(sql, params, false);
      ExecOrFail("RELEASE SAVEPOINT quelm_write");
      return r;
    } catch (...) {
      if (!Broken && PQstatus(Conn) == CONNECTION_OK) {
        TPgResult back(PQexec(Conn, "ROLLBACK TO SAVEPOINT quelm_write"));
        TPgResult release(PQexec(Conn, "RELEASE SAVEPOINT quelm_write"));
      }
      throw;
    }
  }

  // The table `name` names, resolved as SQLite resolves names: the exact
  // name, or else one differing only in case. Empty oid when there is none.
  struct TTableName {
    std::string Oid, Name, Schema;
  };
  TTableName ResolveTable(std::string_view name) {
    TResult r = Run(
        "SELECT c.oid::text, c.relname, c.relnamespace::regnamespace::text FROM pg_catalog.pg_class c"
        " WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND pg_catalog.pg_table_is_visible(c.oid)"
        " AND (c.relname = $1 OR lower(c.relname) = lower($1))"
        " ORDER BY c.relname = $1 DESC, c.relname LIMIT 1",
        {std::string(name)}, true);
    if (r.Rows.empty()) return {};
    return {*r.Rows[0][0], *r.Rows[0][1], *r.Rows[0][2]};
  }
};

// The connection: its settings, its pool of server sessions (TPgLink), and
// what every session of it shares (the tables described, the texts of
// checks, the change counts a read scope took).
struct TPgConnection::Impl {
  std::string ConnInfo;     // as given; never logged
  std::string Password;     // kept only to scrub it from messages
  std::string Description;  // host, port, database, user
  std::size_t PoolSize = 1;
  // Every statement passes it before it is sent (the ROLLBACKs that undo a
  // failure excepted).
  db_detail::TStatementFaults Faults;

  // Guards everything below; held only briefly, never while a statement
  // runs.
  std::mutex Mutex;
  // A task waiting for a free session gives its thread back meanwhile.
  TTaskCondition LinkFreed;
  std::vector<std::unique_ptr<TPgLink>> Links;  // opened so far
  std::vector<TPgLink*> Idle;                   // the last freed last
  std::size_t Opening = 0;                      // links being opened
  struct TLease {
    TPgLink* Link = nullptr;
    int Uses = 0;
  };
  // By holder: the task, or outside one the thread (CurrentWorkId), so that
  // a task keeps its transaction's session across a wait on any thread.
  std::unordered_map<std::uintptr_t, TLease> Leases;
  std::unordered_map<std::string, std::string> CheckMessages;  // constraint -> text for the page
  // Tables described so far, by the name asked for.
  std::unordered_map<std::string, std::shared_ptr<const TPgTable>> Tables;
  std::uint64_t Scripts = 0;  // scripts run: each may change any table
  // The change counts of one counting table: table oid -> count.
  using TCounts = std::unordered_map<std::string, std::int64_t>;
  // An open read scope of a holder: the counts it took, while no write of
  // the process came after them.
  struct TScope {
    int Depth = 0;
    std::uint64_t Writes = 0;
    std::unordered_map<std::string, TCounts> Counts;  // by counting table
  };
  std::unordered_map<std::uintptr_t, TScope> Scopes;
  // The stamp of each counted table as last seen: its count, the scripts
  // run by then, and the serial standing for both.
  struct TSeen {
    std::int64_t Count = 0;
    std::uint64_t Scripts = 0;
    std::uint64_t Serial = 0;
  };
  std::unordered_map<std::string, TSeen> Seen;  // by table oid

  // The holder's lease for the length of an operation: the link it already
  // holds (a transaction's, or an outer operation's), or else an idle one,
  // a new one while the pool is not full, or the first one freed.
  class TUse {
   public:
    explicit TUse(Impl& c) : FImpl(c), FLink(c.Acquire()) {}
    ~TUse() { FImpl.Release(FLink); }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;
    TPgLink& operator*() const { return FLink; }
    TPgLink* operator->() const { return &FLink; }

   private:
    Impl& FImpl;
    TPgLink& FLink;
  };

  TPgLink& Acquire() {
    const std::uintptr_t holder = CurrentWorkId();
    std::unique_lock lock(Mutex);
    if (auto it = Leases.find(holder); it != Leases.end()) {
      ++it->second.Uses;
      return *it->second.Link;
    }
    LinkFreed.wait(lock, [&] { return !Idle.empty() || Links.size() + Opening < PoolSize; });
    TPgLink* link = nullptr;
    if (!Idle.empty()) {
      link = Idle.back();
      Idle.pop_back();
    } else {
      // Connecting takes a while: the others go on meanwhile.
      ++Opening;
      lock.unlock();
      auto made = std::make_unique<TPgLink>(*this);
      try {
        made->Connect();
      } catch (...) {
        lock.lock();
        --Opening;
        LinkFreed.notify_one();
        throw;
      }
      lock.lock();
      --Opening;
      link = made.get();
      Links.push_back(std::move(made));
    }
    Leases[holder] = TLease{link, 1};
    return *link;
  }

  // A link goes back to the pool when its holder's last use ends, unless a
  // transaction a script began is open on it: that stays with its holder
  // until it ends.
  void Release(TPgLink& link) {
    std::lock_guard lock(Mutex);
    auto it = Leases.find(CurrentWorkId());
    if (it == Leases.end() || --it->second.Uses > 0) return;
    if (link.Writing()) return;
    Leases.erase(it);
    Idle.push_back(&link);
    LinkFreed.notify_one();
  }

  std::shared_ptr<const TPgTable> Describe(TPgLink& link, std::string_view name);

  // The change count of table `t` (0 before its first change), as the
  // holder's read scope took it when it has, else read now (and kept by
  // the scope). Inside a transaction always read now, and never kept: the
  // transaction's own changes count there.
  // REQUIRES: the table is counted; `link` is the holder's.
  std::int64_t ChangeCount(TPgLink& link, const TPgTable& t) {
    const bool writing = link.Writing();
    const std::uintptr_t holder = CurrentWorkId();
    const std::uint64_t writes = gWrites.load();
    if (!writing) {
      std::lock_guard lock(Mutex);
      auto scope = Scopes.find(holder);
      if (scope != Scopes.end() && scope->second.Writes == writes) {
        auto counts = scope->second.Counts.find(t.Versions);
        if (counts != scope->second.Counts.end()) return CountOf(counts->second, t.Oid);
      }
    }
    // Every count of the schema in one statement: the scope's later reads
    // of other tables need none.
    const TResult r = link.Run("SELECT table_oid::text, version FROM " + t.Versions, {}, true);
    TCounts counts;
    for (const auto& row : r.Rows)
      if (row[0] && row[1]) counts[*row[0]] = std::stoll(*row[1]);
    const std::int64_t count = CountOf(counts, t.Oid);
    if (!writing) {
      std::lock_guard lock(Mutex);
      auto scope = Scopes.find(holder);
      if (scope != Scopes.end()) {
        if (scope->second.Writes != writes) scope->second.Counts.clear();
        scope->second.Writes = writes;
        scope->second.Counts[t.Versions] = std::move(counts);
      }
    }
    return count;
  }
  static std::int64_t CountOf(const TCounts& counts, const std::string& oid) {
    auto it = counts.find(oid);
    return it == counts.end() ? 0 : it->second;
  }

  // A number standing for the state of table `t` that reads through this
  // connection see; empty inside a transaction, and when it cannot be read.
  std::optional<std::uint64_t> TableStamp(const TPgTable& t) {
    try {
      TUse use(*this);
      if (use->Writing()) return std::nullopt;
      std::uint64_t scripts;
      {
        std::lock_guard lock(Mutex);
        scripts = Scripts;
      }
      const std::int64_t count = ChangeCount(*use, t);
      std::lock_guard lock(Mutex);
      TSeen& seen = Seen[t.Oid];
      if (seen.Serial == 0 || seen.Count != count || seen.Scripts != scripts) {
        seen = TSeen{count, scripts, db_detail::NextStampSerial()};
      }
      return seen.Serial;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

void TPgLink::LostConnection(const std::string& detail) {
  Broken = true;
  throw EDatabaseConstraintError("PostgreSQL connection to " + Owner.Description +
                                     " lost: " + Scrub(detail, Owner.Password),
                                 kLostConnectionText);
}

std::string TPgLink::ConnectionMessage() const { return TrimEnd(Scrub(PQerrorMessage(Conn), Owner.Password)); }

void TPgLink::Connect() {
  Conn = PQconnectdb(Owner.ConnInfo.c_str());
  if (Conn == nullptr) throw EDatabaseError("Out of memory connecting to PostgreSQL");
  if (PQstatus(Conn) != CONNECTION_OK)
    throw EDatabaseError("Cannot connect to PostgreSQL (" + Owner.Description + "): " + ConnectionMessage());
  Setup();
}

void TPgLink::Begin() {
  Owner.Faults.Pass("BEGIN");
  for (int attempt = 0;; ++attempt) {
    TPgResult r(PQexec(Conn, "BEGIN"));
    if (PQresultStatus(r.Get()) == PGRES_COMMAND_OK) return;
    const bool lost = r.Get() == nullptr || PQstatus(Conn) != CONNECTION_OK;
    if (!lost || attempt > 0) Fail(r.Get());
    Reconnect();
  }
}

void TPgLink::Fail(const PGresult* res) {
  if (res == nullptr || PQstatus(Conn) != CONNECTION_OK) LostConnection(ConnectionMessage());
  const char* stateField = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const std::string state = stateField != nullptr ? stateField : "";
  const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
  std::string full = TrimEnd(Scrub(PQresultErrorMessage(res), Owner.Password));
  if (!state.empty()) full += " [" + state + "]";
  if (IsConnectionState(state)) LostConnection(full);
  if (state == "23505") throw EDatabaseConstraintError(full, DuplicateKeyMessage(KeyColumns(detail)));
  if (state == "23502") {
    const char* column = PQresultErrorField(res, PG_DIAG_COLUMN_NAME);
    throw EDatabaseConstraintError(full, RequiredFieldMessage(column != nullptr ? column : "value"));
  }
  if (state == "23514") {
    const char* name = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    std::string text = kRuleText;
    if (name != nullptr) {
      std::lock_guard lock(Owner.Mutex);
      if (auto it = Owner.CheckMessages.find(name); it != Owner.CheckMessages.end()) text = it->second;
    }
    throw EDatabaseConstraintError(full, text);
  }
  if (state.rfind("23", 0) == 0) throw EDatabaseConstraintError(full, kRuleText);
  if (state == "22001") throw EDatabaseConstraintError(full, kTooLongText);
  if (state == "40001" || state == "40P01") throw EDatabaseConstraintError(full, kConflictText);
  throw EDatabaseError(full);
}

TPgLink::TResult TPgLink::Run(const std::string& sql, const std::vector<std::optional<std::string>>& params,
                              bool repeatable) {
  Owner.Faults.Pass(sql);
  for (int attempt = 0;; ++attempt) {
    EnsureConnected();
    const bool again = repeatable && attempt == 0 && !InTransactionBlock();
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) {
      if (p && p->find('\0') != std::string::npos)
        throw EDatabaseConstraintError("A text parameter holds a NUL character", kRuleText);
      values.push_back(p ? p->c_str() : nullptr);
    }
    TPgResult r(
        PQexecParams(Conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    const ExecStatusType st = PQresultStatus(r.Get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Take(r.Get());
    const bool lost = r.Get() == nullptr || PQstatus(Conn) != CONNECTION_OK;
    if (lost && again && TransactionDepth == 0) continue;
    Fail(r.Get());
  }
}

TPgResult TPgLink::Query(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
  Owner.Faults.Pass(sql);
  for (int attempt = 0;; ++attempt) {
    EnsureConnected();
    const bool again = attempt == 0 && !InTransactionBlock();
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) {
      if (p && p->find('\0') != std::string::npos) return TPgResult(nullptr);  // matches no stored text
      values.push_back(p ? p->c_str() : nullptr);
    }
    TPgResult r(
        PQexecParams(Conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    if (PQresultStatus(r.Get()) == PGRES_TUPLES_OK) return r;
    const bool lost = r.Get() == nullptr || PQstatus(Conn) != CONNECTION_OK;
    if (lost && again && TransactionDepth == 0) continue;
    Fail(r.Get());
  }
}

void TPgLink::ExecOrFail(const char* sql) {
  Owner.Faults.Pass(sql);
  TPgResult r(PQexec(Conn, sql));
  if (PQresultStatus(r.Get()) != PGRES_COMMAND_OK) Fail(r.Get());
}

namespace {

// `declared` is the column's type as written (a domain's own name), `base`
// the type underneath a domain (the same otherwise), both as format_type
// spells them.
TFieldDef MapColumn(const std::string& name, const std::string& declared, const std::string& base) {
  TFieldDef d;
  d.Name = name;
  const std::string u = LowerCase(declared), b = LowerCase(base);
  auto starts = [&](const char* s) { return b.rfind(s, 0) == 0; };
  auto textSize = [&] { return db_detail::DeclaredSize(b); };
  if (u.find("nvarchar") != std::string::npos || u.find("national") != std::string::npos ||
      u.find("nchar") != std::string::npos) {
    d.DataType = TFieldType::ftWideString;
    d.Size = textSize();
  } else if (starts("character varying")) {
    d.DataType = TFieldType::ftString;
    d.Size = textSize();
  } else if (starts("character") || starts("\"char\"")) {
    d.DataType = TFieldType::ftFixedChar;
    d.Size = textSize();
  } else if (b == "text") {
    d.DataType = TFieldType::ftMemo;
  } else if (b == "smallint") {
    d.DataType = TFieldType::ftSmallint;
  } else if (b == "integer") {
    d.DataType = TFieldType::ftInteger;
  } else if (b == "bigint") {
    d.DataType = TFieldType::ftLargeint;
  } else if (b == "boolean") {
    d.DataType = TFieldType::ftBoolean;
  } else if (b == "real" || b == "double precision" || starts("numeric")) {
    d.DataType = TFieldType::ftFloat;
  } else if (b == "date") {
    d.DataType = TFieldType::ftDate;
  } else if (starts("time without") || b == "time" || starts("time(")) {
    d.DataType = TFieldType::ftTime;
  } else if (starts("timestamp")) {
    d.DataType = TFieldType::ftDateTime;
  } else {
    d.DataType = TFieldType::ftString;  // anything else: read as text
  }
  return d;
}

}  // namespace

std::shared_ptr<const TPgTable> TPgConnection::Impl::Describe(TPgLink& link, std::string_view name) {
  const std::string key(name);
  {
    std::lock_guard lock(Mutex);
    if (auto it = Tables.find(key); it != Tables.end()) return it->second;
  }
  const TPgLink::TTableName table = link.ResolveTable(name);
  const std::string& oid = table.Oid;
  if (oid.empty()) throw EDatabaseError("no such table: " + key);
  const TResult cols = link.Run(
      "SELECT a.attname,"
      " pg_catalog.format_type(a.atttypid, a.atttypmod),"
      " pg_catalog.format_type(CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE a.atttypid END,"
      "                        CASE WHEN t.typtype = 'd' THEN t.typtypmod ELSE a.atttypmod END),"
      " a.attnotnull OR (t.typtype = 'd' AND t.typnotnull),"
      " a.atthasdef OR a.attidentity <> '' OR a.attgenerated <> '',"
      " (SELECT array_position(i.indkey::int2[], a.attnum) FROM pg_catalog.pg_index i"
      "  WHERE i.indrelid = a.attrelid AND i.indisprimary),"
      " EXISTS (SELECT 1 FROM pg_catalog.pg_trigger g WHERE g.tgrelid = a.attrelid"
      "         AND g.tgname = 'quelm_count_changes' AND NOT g.tgisinternal AND g.tgenabled <> 'D')"
      " FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.oid = a.atttypid"
      " WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
      {oid}, true);
  auto out = std::make_shared<TPgTable>();
  out->Name = table.Name;
  out->Oid = oid;
  auto defs = std::make_shared<std::vector<TFieldDef>>();
  std::vector<std::pair<int, std::string>> primary;
  for (const auto& row : cols.Rows) {
    const std::string& column = *row[0];
    const bool notNull = *row[3] == "t", hasDefault = *row[4] == "t";
    if (*row[6] == "t") out->Versions = table.Schema + ".quelm_table_versions";
    TFieldDef d = MapColumn(column, *row[1], *row[2]);
    const bool integral = d.DataType == TFieldType::ftLargeint || d.DataType == TFieldType::ftInteger;
    if (SameText(column, "rowid") && integral && hasDefault && !out->HasRowid) {
      out->HasRowid = true;  // the row's key, filled by the server: no field
      continue;
    }
    if (row[5]) primary.emplace_back(std::stoi(*row[5]), column);
    // A column the store fills itself (a default) is not required of the user.
    d.Required = notNull && !hasDefault;
    defs->push_back(std::move(d));
  }
  if (defs->empty()) throw EDatabaseError("no such table: " + key);
  std::sort(primary.begin(), primary.end());
  for (auto& p : primary) out->OrderBy.push_back(std::move(p.second));
  out->Defs = std::move(defs);
  std::lock_guard lock(Mutex);
  Tables[key] = out;
  return out;
}

// ---------------------------------------------------------------- connection

TPgConnection::TPgConnection(std::unique_ptr<Impl> impl) : FImpl(std::move(impl)) {}
TPgConnection::~TPgConnection() = default;

std::shared_ptr<TPgConnection> TPgConnection::Open(const std::string& conninfo, TPgOptions settings) {
  if (settings.PoolSize < 1) throw EDatabaseError("A connection pool needs at least one connection");
  auto impl = std::make_unique<Impl>();
  impl->ConnInfo = conninfo;
  impl->PoolSize = settings.PoolSize;
  // Parsed first, to learn the password (for scrubbing) and what names the
  // database. A setting that does not parse is refused without libpq's
  // message, which may quote a piece of the password.
  char* parseError = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parseError);
  if (options == nullptr) {
    if (parseError != nullptr) PQfreemem(parseError);
    throw EDatabaseError("The PostgreSQL connection setting is not valid");
  }
  std::string host, port, dbname, user;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string key = o->keyword;
    if (key == "password") impl->Password = o->val;
    else if (key == "host" || key == "hostaddr") host = host.empty() ? o->val : host;
    else if (key == "port") port = o->val;
    else if (key == "dbname") dbname = o->val;
    else if (key == "user") user = o->val;
  }
  PQconninfoFree(options);
  impl->Description = "postgresql:";
  if (!host.empty()) impl->Description += " host=" + host;
  if (!port.empty()) impl->Description += " port=" + port;
  if (!dbname.empty()) impl->Description += " dbname=" + dbname;
  if (!user.empty()) impl->Description += " user=" + user;
  impl->Description = Scrub(impl->Description, impl->Password);

  // The first session at once, so that a setting that cannot connect is
  // refused here; the others as they are needed.
  auto first = std::make_unique<TPgLink>(*impl);
  first->Connect();
  impl->Idle.push_back(first.get());
  impl->Links.push_back(std::move(first));
  return std::shared_ptr<TPgConnection>(new TPgConnection(std::move(impl)));
}

std::string TPgConnection::Description() const { return FImpl->Description; }

void TPgConnection::ExecuteScript(const std::string& sql) {
  Impl& c = *FImpl;
  Impl::TUse link(c);
  c.Faults.Pass(sql);
  {
    std::lock_guard lock(c.Mutex);
    c.Tables.clear();  // a script may change any table
    ++c.Scripts;
  }
  ++gWrites;
  link->EnsureConnected();
  TPgResult r(PQexec(link->Conn, sql.c_str()));
  const ExecStatusType st = PQresultStatus(r.Get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) link->Fail(r.Get());
}

TPgConnection::TResult TPgConnection::Execute(const std::string& sql,
                                              const std::vector<std::optional<std::string>>& params) {
  Impl::TUse link(*FImpl);
  return link->Write(sql, params);
}

namespace {

// The field type a result column's cells are read as, by its type's oid.
TFieldType CellType(unsigned oid) {
  switch (oid) {
    case 16: return TFieldType::ftBoolean;   // bool
    case 20: return TFieldType::ftLargeint;  // int8
    case 21: return TFieldType::ftSmallint;  // int2
    case 23: return TFieldType::ftInteger;   // int4
    case 700:                                // float4
    case 701:                                // float8
    case 1700: return TFieldType::ftFloat;   // numeric
    default: return TFieldType::ftString;
  }
}

}  // namespace

std::int64_t TPgConnection::Query(const std::string& sql, const std::vector<TVariant>& params,
                                  const std::function<void(const std::vector<TVariant>&)>& onRow) {
  std::vector<std::optional<std::string>> text;
  text.reserve(params.size());
  for (const TVariant& v : params) text.push_back(pg::ParamText(v, TFieldType::ftUnknown));
  const TResult r = Execute(sql, text);
  if (!onRow) return r.Affected;
  std::vector<TVariant> row(r.Columns.size());
  for (const auto& cells : r.Rows) {
    for (std::size_t i = 0; i < cells.size(); ++i)
      row[i] = cells[i] ? pg::ReadValue(*cells[i], CellType(r.ColumnTypes[i])) : TVariant();
    onRow(row);
  }
  return r.Affected;
}

const TSQLDialect& TPgConnection::SQL() const {
  static const TSQLDialect dialect{
      .ParameterPrefix = "$",
      .CaseInsensitiveLike = "ILIKE",
      .WithoutIndex = "",
      .LockRows = " FOR UPDATE",
      .IgnoreTakenKey = " ON CONFLICT DO NOTHING",
      .NowMicroseconds = "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint",
  };
  return dialect;
}

db_detail::TStatementFaults& TPgConnection::StatementFaults() { return FImpl->Faults; }

namespace {

// A holder's read scope, registered with its connection while it lives.
class TPgReadScope final : public TDBConnection::TReadScope {
 public:
  explicit TPgReadScope(TPgConnection::Impl& c) : FImpl(c), FHolder(CurrentWorkId()) {
    std::lock_guard lock(c.Mutex);
    ++c.Scopes[FHolder].Depth;
  }
  ~TPgReadScope() override {
    std::lock_guard lock(FImpl.Mutex);
    auto it = FImpl.Scopes.find(FHolder);
    if (it != FImpl.Scopes.end() && --it->second.Depth <= 0) FImpl.Scopes.erase(it);
  }
  TPgReadScope(const TPgReadScope&) = delete;
  TPgReadScope& operator=(const TPgReadScope&) = delete;

 private:
  TPgConnection::Impl& FImpl;
  const std::uintptr_t FHolder;
};

}  // namespace

std::unique_ptr<TDBConnection::TReadScope> TPgConnection::BeginReadScope() {
  return std::make_unique<TPgReadScope>(*FImpl);
}

void TPgConnection::InTransaction(const std::function<void()>& fn) {
  // The transaction's statements all go on the one session it holds.
  Impl::TUse link(*FImpl);
  TPgLink& c = *link;
  c.EnsureConnected();
  // Inside a transaction already (ours, or one the program began with
  // ExecuteScript): join it.
  if (c.TransactionDepth > 0 || c.InTransactionBlock()) {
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
  c.Begin();
  c.TransactionDepth = 1;
  // Its changes may show in reads made after it ends, either way.
  ++gWrites;
  try {
    fn();
  } catch (...) {
    c.TransactionDepth = 0;
    if (!c.Broken && PQstatus(c.Conn) == CONNECTION_OK) TPgResult back(PQexec(c.Conn, "ROLLBACK"));
    ++gWrites;
    throw;
  }
  c.TransactionDepth = 0;
  ++gWrites;
  if (PQtransactionStatus(c.Conn) == PQTRANS_INERROR) {
    // A statement failed and was not undone to a savepoint: the server has
    // aborted the transaction, and COMMIT would quietly roll it back.
    TPgResult back(PQexec(c.Conn, "ROLLBACK"));
    throw EDatabaseError("The transaction was aborted by an earlier error and has been rolled back");
  }
  try {
    FImpl->Faults.Pass("COMMIT");
  } catch (...) {
    TPgResult back(PQexec(c.Conn, "ROLLBACK"));
    throw;
  }
  TPgResult r(PQexec(c.Conn, "COMMIT"));
  if (PQresultStatus(r.Get()) != PGRES_COMMAND_OK) {
    if (PQstatus(c.Conn) == CONNECTION_OK && c.InTransactionBlock()) TPgResult back(PQexec(c.Conn, "ROLLBACK"));
    c.Fail(r.Get());
  }
}

bool TPgConnection::TableExists(std::string_view table) {
  Impl::TUse link(*FImpl);
  return !link->ResolveTable(table).Oid.empty();
}

void TPgConnection::TrackChanges(std::string_view table) {
  Impl::TUse link(*FImpl);
  const TPgLink::TTableName t = link->ResolveTable(table);
  if (t.Oid.empty()) throw EDatabaseError("no such table: " + std::string(table));
  // regnamespace::text is already quoted where the name needs it.
  const std::string ns = t.Schema;
  // Only catalogue names, quoted, reach this text.
  ExecuteScript("CREATE TABLE IF NOT EXISTS " + ns +
                ".quelm_table_versions (table_oid oid PRIMARY KEY, version bigint NOT NULL);"
                "CREATE OR REPLACE FUNCTION " + ns +
                ".quelm_count_change() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN"
                " INSERT INTO " + ns +
                ".quelm_table_versions AS v (table_oid, version) VALUES (TG_RELID, 1)"
                " ON CONFLICT (table_oid) DO UPDATE SET version = v.version + 1; RETURN NULL; END $f$;"
                "CREATE OR REPLACE TRIGGER quelm_count_changes AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON " +
                ns + "." + QuoteIdentifier(t.Name) + " FOR EACH STATEMENT EXECUTE FUNCTION " + ns +
                ".quelm_count_change()");
}

std::vector<TFieldDef> TPgConnection::TableColumns(std::string_view table) {
  Impl::TUse link(*FImpl);
  return *FImpl->Describe(*link, table)->Defs;
}

void TPgConnection::SetCheckMessage(const std::string& constraint, const std::string& userMessage) {
  std::lock_guard lock(FImpl->Mutex);
  FImpl->CheckMessages[constraint] = userMessage;
}

TDBTableDataSet* TPgConnection::CreateTableDataSet(TComponent& owner, const std::string& table,
                                                   const std::string& orderField) {
  auto* ds = new TPgDataSet(&owner);
  ds->SetConnection(shared_from_this());
  ds->SetTableName(table);
  ds->SetOrderField(orderField);
  return ds;
}

// ---------------------------------------------------------------- dataset

const TClassInfo& TPgDataSet::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TPgDataSet>("TPgDataSet", &TDataSet::StaticClassInfo())
                                     .String("TableName", &TPgDataSet::TableName, &TPgDataSet::SetTableName,
                                             std::string())
                                     .String("OrderField", &TPgDataSet::OrderField, &TPgDataSet::SetOrderField,
                                             std::string())
                                     .Creatable()
                                     .Build();
  return info;
}

TPgDataSet::TPgDataSet(TComponent* AOwner) : TDBTableDataSet(AOwner), FReadSerial(db_detail::NextStampSerial()) {}

TPgDataSet::~TPgDataSet() { Close(); }

void TPgDataSet::SetConnection(std::shared_ptr<TPgConnection> connection) {
  if (Active()) throw EDatabaseError("Cannot change the connection of an open dataset");
  FConnection = std::move(connection);
  FTable.reset();
  FReadSerial = db_detail::NextStampSerial();
}

void TPgDataSet::SetTableName(const std::string& value) {
  if (Active()) throw EDatabaseError("Cannot change the table of an open dataset");
  FTableName = value;
  FTable.reset();
  FReadSerial = db_detail::NextStampSerial();
}

void TPgDataSet::SetOrderField(const std::string& value) {
  if (Active()) throw EDatabaseError("Cannot change the order of an open dataset");
  FOrderField = value;
}

bool TPgDataSet::CanDescribeClosed() const { return FConnection != nullptr && !FTableName.empty(); }

std::shared_ptr<const std::vector<TFieldDef>> TPgDataSet::DoGetFieldDefs() const {
  if (FConnection == nullptr) throw EDatabaseError("No connection for dataset " + Name());
  if (FTableName.empty()) throw EDatabaseError("No table name for dataset " + Name());
  // While open, the rows in hand were read with these columns; keep them.
  if (!Active() || FTable == nullptr) {
    auto& c = *FConnection->FImpl;
    TPgConnection::Impl::TUse link(c);
    std::shared_ptr<const TPgTable> table = c.Describe(*link, FTableName);
    // Read anew after a script: the columns may have changed with it.
    if (table != FTable) FReadSerial = db_detail::NextStampSerial();
    FTable = std::move(table);
  }
  return FTable->Defs;
}

const TPgTable& TPgDataSet::Table() const { return *FTable; }

std::string TPgDataSet::SelectList() const {
  std::string out = "ctid::text";
  if (Table().HasRowid) out += ", \"rowid\"";
  for (const auto& d : *Table().Defs) out += ", " + QuoteIdentifier(d.Name);
  return out;
}

std::string TPgDataSet::OrderClause() const {
  const TPgTable& t = Table();
  std::string out = " ORDER BY ";
  if (!FOrderField.empty()) {
    const auto& defs = *t.Defs;
    auto it = std::find_if(defs.begin(), defs.end(), [&](const TFieldDef& d) { return SameText(d.Name, FOrderField); });
    if (it == defs.end()) throw EDatabaseError("Dataset " + Name() + ": no column " + FOrderField + " to order by");
    // Byte order after folding ASCII letters only, as SQLite's NOCASE.
    out += "translate(" + QuoteIdentifier(it->Name) +
           "::text, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') COLLATE \"C\", ";
  }
  if (t.HasRowid) return out + "\"rowid\"";
  if (t.OrderBy.empty()) return out + "ctid";
  for (std::size_t i = 0; i < t.OrderBy.size(); ++i) out += (i > 0 ? ", " : "") + QuoteIdentifier(t.OrderBy[i]);
  return out;
}

std::int64_t TPgDataSet::TakeRow(const TPgConnection::TResult& r, std::size_t row, bool assignKey, std::string& ctid,
                                 std::vector<TVariant>& values) {
  std::vector<pg::TCell> cells;
  cells.reserve(r.Rows[row].size());
  for (const auto& c : r.Rows[row]) cells.emplace_back(c ? pg::TCell(*c) : std::nullopt);
  TRowBuffer one;
  const pg::TRowHead head = pg::DecodeRow(cells, Table().HasRowid, *Table().Defs, assignKey ? FNextKey : 0, one);
  if (!Table().HasRowid && assignKey) ++FNextKey;
  ctid = head.Ctid;
  values = one.Values(0, static_cast<int>(Table().Defs->size()));
  return head.Key;
}

std::int64_t TPgDataSet::ReadVersion(TPgLink& link) { return FConnection->FImpl->ChangeCount(link, Table()); }

bool TPgDataSet::DoStoreChangedSinceLoad() {
  if (FConnection == nullptr || FTable == nullptr || Table().Versions.empty() || !FMark) return true;
  try {
    TPgConnection::Impl::TUse link(*FConnection->FImpl);
    return ReadVersion(*link) != *FMark;
  } catch (const EDatabaseError&) {
    return true;  // cannot tell: read again, which reports the fault
  }
}

std::optional<TDataSetReadStamp> TPgDataSet::ReadStamp() {
  if (FConnection == nullptr || FTableName.empty()) return std::nullopt;
  try {
    DoGetFieldDefs();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (Table().Versions.empty()) return std::nullopt;
  const std::optional<std::uint64_t> store = FConnection->FImpl->TableStamp(Table());
  if (!store) return std::nullopt;
  return TDataSetReadStamp{FReadSerial, *store};
}

void TPgDataSet::WriteDone(TPgLink& link) {
  if (Table().Versions.empty() || !FMark) return;
  try {
    const std::int64_t now = ReadVersion(link);
    if (now == *FMark + 1) FMark = now;
    else FMark.reset();  // someone else wrote too: the next check reads again
  } catch (const EDatabaseError&) {
    FMark.reset();
  }
}

void TPgDataSet::SelectRows(TPgLink& c, const TKeyFilter* filter, TRowBuffer& rows, bool hold) {
  const std::vector<TFieldDef>& defs = *Table().Defs;
  std::string where;
  std::vector<std::optional<std::string>> params;
  if (filter != nullptr) {
    for (std::size_t i = 0; i < filter->Fields.size(); ++i) {
      const TFieldDef& d = defs[static_cast<std::size_t>(filter->Fields[i])];
      where += (i == 0 ? " WHERE " : " AND ") + QuoteIdentifier(d.Name);
      // The default collation is deterministic: equal text is equal bytes,
      // and the primary-key index answers.
      if (filter->Keys[i].IsNull()) {
        where += " IS NULL";
      } else {
        params.push_back(pg::ParamText(filter->Keys[i], d.DataType));
        where += " = $" + std::to_string(params.size());
      }
    }
  }
  TPgResult r(
      c.Query("SELECT " + SelectList() + " FROM " + QuoteIdentifier(Table().Name) + where + OrderClause(), params));
  const PGresult* res = r.Get();
  const int count = PQntuples(res);
  const int width = PQnfields(res);
  rows.Reserve(static_cast<std::size_t>(count), 0);
  if (hold) FCtids.reserve(FCtids.size() + static_cast<std::size_t>(count));
  std::vector<pg::TCell> cells(static_cast<std::size_t>(width));
  for (int row = 0; row < count; ++row) {
    for (int col = 0; col < width; ++col)
      cells[static_cast<std::size_t>(col)] =
          PQgetisnull(res, row, col)
              ? pg::TCell()
              : pg::TCell(std::string_view(PQgetvalue(res, row, col), static_cast<std::size_t>(PQgetlength(res, row, col))));
    const pg::TRowHead head = pg::DecodeRow(cells, Table().HasRowid, defs, FNextKey, rows);
    if (!Table().HasRowid) ++FNextKey;
    if (hold) FCtids[head.Key] = head.Ctid;
  }
}

void TPgDataSet::DoLoadRows(const TKeyFilter* filter, TRowBuffer& rows) {
  TPgConnection::Impl::TUse link(*FConnection->FImpl);
  // Counted before reading: a commit in between shows as a change later.
  FMark.reset();
  FReadSerial = db_detail::NextStampSerial();
  if (!Table().Versions.empty()) FMark = ReadVersion(*link);
  FCtids.clear();
  SelectRows(*link, filter, rows, true);
}

void TPgDataSet::DoReadRows(const TKeyFilter& filter, TRowBuffer& rows) {
  TPgConnection::Impl::TUse link(*FConnection->FImpl);
  const std::int64_t nextKey = FNextKey;
  SelectRows(*link, &filter, rows, false);
  FNextKey = nextKey;  // keys of rows read for a caller mean nothing here
}

void TPgDataSet::DoClose() {
  FReadSerial = db_detail::NextStampSerial();
  FMark.reset();
  FCtids.clear();
  FReread.clear();
  FHasReread = false;
}

bool TPgDataSet::DoReloadRow(std::int64_t /*key*/, std::vector<TVariant>& values) {
  if (!FHasReread) return false;
  values = std::move(FReread);
  FReread.clear();
  FHasReread = false;
  return true;
}

std::int64_t TPgDataSet::DoInsertRow(const std::vector<TVariant>& values) {
  TPgConnection::Impl::TUse link(*FConnection->FImpl);
  TPgLink& c = *link;
  FHasReread = false;
  // Null columns are left out so the table's defaults apply.
  std::string cols, params;
  std::vector<std::optional<std::string>> args;
  for (std::size_t i = 0; i < Table().Defs->size() && i < values.size(); ++i) {
    if (values[i].IsNull()) continue;
    if (!args.empty()) {
      cols += ", ";
      params += ", ";
    }
    args.push_back(pg::ParamText(values[i], (*Table().Defs)[i].DataType));
    cols += QuoteIdentifier((*Table().Defs)[i].Name);
    params += "$" + std::to_string(args.size());
  }
  const std::string target = "INSERT INTO " + QuoteIdentifier(Table().Name);
  const std::string sql = (args.empty() ? target + " DEFAULT VALUES" : target + " (" + cols + ") VALUES (" + params + ")") +
                          " RETURNING " + SelectList();
  const TPgConnection::TResult r = c.Write(sql, args);
  std::string ctid;
  const std::int64_t key = TakeRow(r, 0, true, ctid, FReread);
  FCtids[key] = std::move(ctid);
  FHasReread = true;
  WriteDone(c);
  return key;
}

void TPgDataSet::DoUpdateRow(std::int64_t key, const std::vector<TVariant>& values) {
  TPgConnection::Impl::TUse link(*FConnection->FImpl);
  TPgLink& c = *link;
  FHasReread = false;
  auto it = FCtids.find(key);
  if (it == FCtids.end()) throw EDatabaseError("Record not found: it was deleted by another user");
  std::string sets;
  std::vector<std::optional<std::string>> args;
  const std::vector<TFieldDef>& defs = *Table().Defs;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    args.push_back(pg::ParamText(i < values.size() ? values[i] : TVariant(), defs[i].DataType));
    sets += (i > 0 ? ", " : "") + QuoteIdentifier(defs[i].Name) + " = $" + std::to_string(i + 1);
  }
  args.push_back(it->second);
  const TPgConnection::TResult r =
      c.Write("UPDATE " + QuoteIdentifier(Table().Name) + " SET " + sets + " WHERE ctid = $" +
                  std::to_string(args.size()) + "::tid RETURNING " + SelectList(),
              args);
  if (r.Rows.empty()) {
    // The version that was read is gone: changed, or deleted, by someone else.
    if (Table().HasRowid &&
        c.Run("SELECT 1 FROM " + QuoteIdentifier(Table().Name) + " WHERE \"rowid\" = $1", {std::to_string(key)}, false)
            .Rows.empty())
      throw EDatabaseError("Record not found: it was deleted by another user");
    throw EDatabaseError("Record changed by another user; refresh to see the change");
  }
  std::string ctid;
  TakeRow(r, 0, false, ctid, FReread);
  it->second = std::move(ctid);
  FHasReread = true;
  WriteDone(c);
}

void TPgDataSet::DoDeleteRow(std::int64_t key) {
  TPgConnection::Impl::TUse link(*FConnection->FImpl);
  TPgLink& c = *link;
  auto it = FCtids.find(key);
  if (it == FCtids.end()) return;
  const TPgConnection::TResult r =
      c.Write("DELETE FROM " + QuoteIdentifier(Table().Name) + " WHERE ctid = $1::tid", {it->second});
  if (r.Affected == 0) {
    // A row someone else already deleted is gone, as asked; one they changed
    // is not this dataset's to delete unseen.
    if (!Table().HasRowid ||
        !c.Run("SELECT 1 FROM " + QuoteIdentifier(Table().Name) + " WHERE \"rowid\" = $1", {std::to_string(key)}, false)
             .Rows.empty())
      throw EDatabaseError("Record changed by another user; refresh to see the change");
  }
  FCtids.erase(it);
  WriteDone(c);
}

void RegisterPgClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterClass(TPgDataSet::StaticClassInfo()); });
}

}  // namespace quelm

// Known to streaming before main runs, as the SQLite dataset is.
extern "C" const bool quelm_classes_quelm_db_pg = (quelm::RegisterPgClasses(), true);
