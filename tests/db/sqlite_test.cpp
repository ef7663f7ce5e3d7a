// What only the SQLite store has: quoting, locking, read-only files, WAL,
// defaults, and several threads and connections on one file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <quelm/platform/db/SQLiteDS.h>
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

std::string FreshDbPath() { return test_support::FreshDbPath("sqlite_"); }

// A scalar read straight through the C interface, bypassing the code under test.
std::string RawQuery(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::string out = "<error>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out = t != nullptr ? reinterpret_cast<const char*>(t) : "<null>";
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::unique_ptr<TSQLiteDataSet> OpenTable(std::shared_ptr<TSQLiteConnection> c, const std::string& table) {
  auto ds = std::make_unique<TSQLiteDataSet>(nullptr);
  ds->SetConnection(std::move(c));
  ds->SetTableName(table);
  ds->Open();
  return ds;
}

TEST(SQLiteStore, HostileNamesAndValuesCannotChangeTheSql) {
  const std::string path = FreshDbPath();
  auto c = TSQLiteConnection::Open(path);
  const std::string table = "a\"; DROP TABLE x; --";
  const std::string column = "b\"); DROP TABLE x; --";
  // Trusted schema, quoted by hand the way the store quotes.
  c->ExecuteScript("CREATE TABLE x (v TEXT); INSERT INTO x VALUES ('keep');"
                   "CREATE TABLE \"a\"\"; DROP TABLE x; --\" (\"b\"\"); DROP TABLE x; --\" TEXT, k INTEGER)");
  ASSERT_TRUE(c->TableExists(table));
  auto ds = OpenTable(c, table);
  ASSERT_EQ(ds->FieldCount(), 2);
  EXPECT_EQ(ds->Fields(0).FieldName(), column);
  const std::string value = "'); DROP TABLE x; -- \"";
  ds->Append();
  ds->FieldByName(column).SetAsString(value);
  ds->FieldByName("k").SetAsInteger(1);
  ds->Post();
  ds->Edit();
  ds->FieldByName(column).SetAsString(value + "2");
  ds->Post();
  ds->Close();
  ds->Open();
  EXPECT_EQ(ds->FieldByName(column).AsString(), value + "2");
  ds->Delete();
  EXPECT_TRUE(c->TableExists("x"));
  EXPECT_EQ(RawQuery(path, "SELECT v FROM x"), "keep");
  EXPECT_EQ(RawQuery(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), "2");

  // A table name that names nothing is refused, not spliced.
  auto bad = std::make_unique<TSQLiteDataSet>(nullptr);
  bad->SetConnection(c);
  bad->SetTableName("x; DROP TABLE x");
  EXPECT_THROW(bad->Open(), EDatabaseError);
  EXPECT_TRUE(c->TableExists("x"));
}

TEST(SQLiteStore, WriteRefusedWhileAnotherConnectionHoldsTheLock) {
  const std::string path = FreshDbPath();
  auto holder = TSQLiteConnection::Open(path);
  holder->ExecuteScript("CREATE TABLE t (name TEXT NOT NULL)");
  auto ds = OpenTable(TSQLiteConnection::Open(path, {.BusyTimeoutMs = 20, .BusyRetries = 1}), "t");

  holder->ExecuteScript("BEGIN IMMEDIATE");
  ds->Append();
  ds->FieldByName("name").SetAsString("waiting");
  try {
    ds->Post();
    FAIL() << "the write went through a held lock";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ds->State(), TDataSetState::dsInsert);
  EXPECT_EQ(ds->FieldByName("name").AsString(), "waiting");
  EXPECT_EQ(ds->RecordCount(), 0);
  holder->ExecuteScript("COMMIT");
  ds->Post();  // the same record, posted again once the lock is gone
  EXPECT_EQ(ds->RecordCount(), 1);

  holder->ExecuteScript("BEGIN IMMEDIATE");
  EXPECT_THROW(ds->Delete(), EDatabaseError);
  EXPECT_EQ(ds->RecordCount(), 1);
  holder->ExecuteScript("ROLLBACK");
  EXPECT_EQ(RawQuery(path, "SELECT name FROM t"), "waiting");
}

TEST(SQLiteStore, ReadOnlyDatabaseRefusesWritesAndKeepsTheEdit) {
  const std::string path = FreshDbPath();
  {
    auto w = TSQLiteConnection::Open(path);
    w->ExecuteScript("CREATE TABLE t (name TEXT); INSERT INTO t VALUES ('one')");
  }
  auto ro = TSQLiteConnection::Open(path, {.ReadOnly = true});
  auto ds = OpenTable(ro, "t");
  ASSERT_EQ(ds->RecordCount(), 1);
  ds->Edit();
  ds->FieldByName("name").SetAsString("changed");
  try {
    ds->Post();
    FAIL() << "a read-only database took a write";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("readonly"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ds->State(), TDataSetState::dsEdit);
  EXPECT_EQ(ds->FieldByName("name").AsString(), "changed");
  ds->Cancel();
  EXPECT_THROW(ds->Delete(), EDatabaseError);
  EXPECT_EQ(ds->RecordCount(), 1);
  EXPECT_EQ(ds->FieldByName("name").AsString(), "one");
  EXPECT_THROW(TSQLiteConnection::Open(path + ".missing", {.ReadOnly = true}), EDatabaseError);
  EXPECT_THROW(TSQLiteConnection::Open(path + ".missing", {.CreateIfMissing = false}), EDatabaseError);
}

TEST(SQLiteStore, UsesWalAndForeignKeys) {
  const std::string path = FreshDbPath();
  auto c = TSQLiteConnection::Open(path);
  c->ExecuteScript(
      "CREATE TABLE p (id INTEGER PRIMARY KEY);"
      "CREATE TABLE ch (pid INTEGER NOT NULL REFERENCES p(id))");
  EXPECT_EQ(RawQuery(path, "PRAGMA journal_mode"), "wal");
  auto ds = OpenTable(c, "ch");
  ds->Append();
  ds->FieldByName("pid").SetAsInteger(99);
  EXPECT_THROW(ds->Post(), EDatabaseError);  // no parent row 99
  EXPECT_EQ(ds->State(), TDataSetState::dsInsert);
}

TEST(SQLiteStore, StoreAssignsKeysAndDefaults) {
  const std::string path = FreshDbPath();
  auto c = TSQLiteConnection::Open(path);
  c->ExecuteScript(
      "CREATE TABLE t (Id INTEGER PRIMARY KEY, Status VARCHAR(10) NOT NULL DEFAULT 'new', Name TEXT NOT NULL,"
      " Enabled BOOLEAN, Born DATE, rowid_twin TEXT)");
  auto ds = OpenTable(c, "t");
  EXPECT_FALSE(ds->FieldByName("Id").Required());
  EXPECT_FALSE(ds->FieldByName("Status").Required());
  EXPECT_TRUE(ds->FieldByName("Name").Required());
  EXPECT_EQ(ds->FieldByName("Status").Size(), 10);
  ds->Append();
  ds->FieldByName("Name").SetAsString("a");
  ds->FieldByName("Enabled").SetAsString("T");
  ds->FieldByName("Born").SetAsString("1990-05-17");
  ds->Post();
  EXPECT_EQ(ds->FieldByName("Id").AsInteger(), 1);
  EXPECT_EQ(ds->FieldByName("Status").AsString(), "new");
  // Booleans are stored as 0/1 and dates as ISO text.
  EXPECT_EQ(RawQuery(path, "SELECT Enabled FROM t"), "1");
  EXPECT_EQ(RawQuery(path, "SELECT typeof(Born) || ':' || Born FROM t"), "text:1990-05-17");

  TStringList names;
  auto closed = std::make_unique<TSQLiteDataSet>(nullptr);
  closed->GetFieldNames(names);  // no connection yet: nothing to tell
  EXPECT_EQ(names.Count(), 0);
  closed->SetConnection(c);
  closed->SetTableName("t");
  closed->GetFieldNames(names);
  EXPECT_EQ(names.Join(","), "Id,Status,Name,Enabled,Born,rowid_twin");
  EXPECT_FALSE(closed->Active());
  EXPECT_THROW(ds->SetTableName("other"), EDatabaseError);
}

TEST(SQLiteStore, TableWithAColumnNamedRowidStillHasKeys) {
  const std::string path = FreshDbPath();
  auto c = TSQLiteConnection::Open(path);
  c->ExecuteScript("CREATE TABLE t (rowid TEXT, v INTEGER)");
  auto ds = OpenTable(c, "t");
  for (int i = 0; i < 2; ++i) {
    ds->Append();
    ds->FieldByName("rowid").SetAsString("r" + std::to_string(i));
    ds->FieldByName("v").SetAsInteger(i);
    ds->Post();
  }
  ds->First();
  ds->Edit();
  ds->FieldByName("v").SetAsInteger(10);
  ds->Post();
  ds->Refresh();
  EXPECT_EQ(ds->FieldByName("v").AsInteger(), 10);
  ds->Next();
  EXPECT_EQ(ds->FieldByName("v").AsInteger(), 1);
}

TEST(SQLiteStore, ThreadsAndConnectionsShareOneFile) {
  const std::string path = FreshDbPath();
  auto shared = TSQLiteConnection::Open(path);
  shared->ExecuteScript("CREATE TABLE t (who TEXT, n INTEGER)");
  constexpr int kRows = 25;
  auto writer = [&](std::shared_ptr<TSQLiteConnection> c, std::string who) {
    auto ds = OpenTable(std::move(c), "t");
    for (int i = 0; i < kRows; ++i) {
      ds->Append();
      ds->FieldByName("who").SetAsString(who);
      ds->FieldByName("n").SetAsInteger(i);
      ds->Post();
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(writer, shared, "shared1");
  threads.emplace_back(writer, shared, "shared2");
  threads.emplace_back(writer, TSQLiteConnection::Open(path), "own1");
  threads.emplace_back(writer, TSQLiteConnection::Open(path), "own2");
  for (auto& t : threads) t.join();
  EXPECT_EQ(RawQuery(path, "SELECT count(*) FROM t"), std::to_string(4 * kRows));
  EXPECT_EQ(RawQuery(path, "SELECT count(DISTINCT who || n) FROM t"), std::to_string(4 * kRows));
}

// Writers of one file take turns before they take their connection, so a
// writer that waits does not make the readers sharing its connection wait.
TEST(SQLiteStore, AWaitingWriterDoesNotHoldUpTheReadersOfItsConnection) {
  const std::string path = FreshDbPath();
  TSQLiteConnection::Open(path)->ExecuteScript("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (0)");
  auto writing = TSQLiteConnection::Open(path), shared = TSQLiteConnection::Open(path);
  std::promise<void> begun, release;
  std::thread holder([&] {
    writing->InTransaction([&] {
      writing->Query("INSERT INTO t VALUES (1)", {});
      begun.set_value();
      release.get_future().wait();
    });
  });
  begun.get_future().wait();
  std::thread waiter([&] { EXPECT_EQ(shared->Query("INSERT INTO t VALUES (?1)", {TVariant(std::int64_t{2})}), 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter is in line
  auto count = [&] {
    std::int64_t n = -1;
    shared->Query("SELECT count(*) FROM t", {}, [&](const std::vector<TVariant>& row) { n = row[0].AsInteger(); });
    return n;
  };
  auto read = std::async(std::launch::async, count);
  const bool answered = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  release.set_value();
  holder.join();
  waiter.join();
  ASSERT_TRUE(answered) << "the read waited behind the writer";
  EXPECT_EQ(read.get(), 1);  // what was committed when it read
  EXPECT_EQ(count(), 3);
}

std::int64_t CountRows(TSQLiteConnection& c) {
  std::int64_t n = -1;
  c.Query("SELECT count(*) FROM t", {}, [&](const std::vector<TVariant>& row) { n = row[0].AsInteger(); });
  return n;
}

// The reads of a snapshot see the file as it was at the first of them, while
// other threads commit around it.
TEST(SQLiteStore, ReadSnapshotSeesOneStateUntilItEnds) {
  const std::string path = FreshDbPath();
  TSQLiteConnection::Open(path)->ExecuteScript("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (0)");
  auto reading = TSQLiteConnection::Open(path), other = TSQLiteConnection::Open(path);
  TSQLiteReadSnapshot snapshot(reading.get());
  EXPECT_EQ(CountRows(*reading), 1);
  std::thread([&] { EXPECT_EQ(other->Query("INSERT INTO t VALUES (1)", {}), 1); }).join();
  EXPECT_EQ(RawQuery(path, "SELECT count(*) FROM t"), "2");
  EXPECT_EQ(CountRows(*reading), 1);
  // A writer on another thread sharing the connection waits for the end.
  auto shared = std::async(std::launch::async, [&] { return reading->Query("INSERT INTO t VALUES (2)", {}); });
  EXPECT_EQ(shared.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  snapshot.End();
  EXPECT_EQ(shared.get(), 1);
  EXPECT_EQ(CountRows(*reading), 3);
}

// A write from the snapshot's own thread, on its connection or another one to
// the file, ends the snapshot and is committed before it returns.
TEST(SQLiteStore, WriteInsideAReadSnapshotCommitsAtOnce) {
  const std::string path = FreshDbPath();
  auto c = TSQLiteConnection::Open(path), other = TSQLiteConnection::Open(path);
  c->ExecuteScript("CREATE TABLE t (n INTEGER)");
  for (auto* writer : {c.get(), other.get()}) {
    TSQLiteReadSnapshot snapshot(c.get());
    const std::int64_t before = CountRows(*c);
    ASSERT_EQ(writer->Query("INSERT INTO t VALUES (1)", {}), 1);
    EXPECT_EQ(RawQuery(path, "SELECT count(*) FROM t"), std::to_string(before + 1));
    EXPECT_EQ(CountRows(*c), before + 1);  // the reads after it see it
    auto ds = OpenTable(c, "t");
    ds->Append();
    ds->FieldByName("n").SetAsInteger(2);
    ds->Post();
    EXPECT_EQ(RawQuery(path, "SELECT count(*) FROM t"), std::to_string(before + 2));
  }
  // Inside a transaction the reads share it; another store is left alone.
  c->InTransaction([&] {
    TSQLiteReadSnapshot inside(c.get());
    EXPECT_EQ(c->Query("INSERT INTO t VALUES (3)", {}), 1);
  });
  TSQLiteReadSnapshot none(nullptr);
  EXPECT_EQ(RawQuery(path, "SELECT count(*) FROM t"), "5");
}

// Prepared statements are kept for reuse; a script drops them, and one that
// is running then finishes first and is let go after.
TEST(SQLiteStore, AScriptWhileAStatementRunsLetsItFinish) {
  const std::string path = FreshDbPath();
  auto c = TSQLiteConnection::Open(path);
  c->ExecuteScript("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2)");
  for (int round = 0; round < 2; ++round) {
    std::vector<std::int64_t> seen;
    c->Query("SELECT n FROM t ORDER BY rowid", {}, [&](const std::vector<TVariant>& row) {
      seen.push_back(row[0].AsInteger());
      c->ExecuteScript("CREATE TABLE IF NOT EXISTS u (x INTEGER)");
    });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(CountRows(*c), 2);
  }
}

TEST(SQLiteStore, EditOfARowDeletedElsewhereIsRefused) {
  const std::string path = FreshDbPath();
  auto c = TSQLiteConnection::Open(path);
  c->ExecuteScript("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)");
  auto mine = OpenTable(c, "t");
  auto theirs = OpenTable(TSQLiteConnection::Open(path), "t");
  theirs->Delete();
  theirs->Append();
  theirs->FieldByName("v").SetAsInteger(2);
  theirs->Post();
  mine->Edit();
  mine->FieldByName("v").SetAsInteger(10);
  EXPECT_THROW(mine->Post(), EDatabaseError);
  EXPECT_EQ(mine->State(), TDataSetState::dsEdit);
  EXPECT_EQ(mine->FieldByName("v").AsInteger(), 10);
  mine->Cancel();
  EXPECT_THROW(mine->Delete(), EDatabaseError);  // the rowid now names their new row
  EXPECT_EQ(RawQuery(path, "SELECT v FROM t"), "2");
  mine->Refresh();  // sees the other connection's rows
  ASSERT_EQ(mine->RecordCount(), 1);
  EXPECT_EQ(mine->FieldByName("v").AsInteger(), 2);

  // A plain concurrent edit is caught the same way; my own posts are not.
  theirs->Refresh();
  theirs->Edit();
  theirs->FieldByName("v").SetAsInteger(3);
  theirs->Post();
  mine->Edit();
  mine->FieldByName("v").SetAsInteger(4);
  EXPECT_THROW(mine->Post(), EDatabaseError);
  mine->Cancel();
  mine->Refresh();
  for (int v = 5; v < 7; ++v) {
    mine->Edit();
    mine->FieldByName("v").SetAsInteger(v);
    mine->Post();
  }
  EXPECT_EQ(RawQuery(path, "SELECT v FROM t"), "6");
  EXPECT_THROW(theirs->Delete(), EDatabaseError);  // a row changed elsewhere is not deleted blind
  EXPECT_EQ(RawQuery(path, "SELECT v FROM t"), "6");
}

TEST(SQLiteStore, TransactionsRollBackAndNest) {
  const std::string path = FreshDbPath();
  auto c = TSQLiteConnection::Open(path);
  c->ExecuteScript("CREATE TABLE t (v INTEGER)");
  EXPECT_THROW(c->InTransaction([&] {
    c->ExecuteScript("INSERT INTO t VALUES (1)");
    c->InTransaction([&] { c->ExecuteScript("INSERT INTO t VALUES (2)"); });
    throw EDatabaseError("abandon");
  }),
               EDatabaseError);
  EXPECT_EQ(RawQuery(path, "SELECT count(*) FROM t"), "0");
  c->InTransaction([&] {
    c->InTransaction([&] { c->ExecuteScript("INSERT INTO t VALUES (3)"); });
  });
  EXPECT_EQ(RawQuery(path, "SELECT v FROM t"), "3");
  EXPECT_THROW(c->ExecuteScript("NOT SQL"), EDatabaseError);
  // A transaction the program opened itself is joined, not nested.
  c->ExecuteScript("BEGIN");
  c->InTransaction([&] { c->ExecuteScript("INSERT INTO t VALUES (4)"); });
  c->ExecuteScript("ROLLBACK");
  EXPECT_EQ(RawQuery(path, "SELECT count(*) FROM t"), "1");
}

TEST(SQLiteStore, OrderFieldReadsRowsByNameIgnoringCaseOnlyInTheQuery) {
  auto c = TSQLiteConnection::Open(FreshDbPath());
  c->ExecuteScript("CREATE TABLE u (n VARCHAR(20) NOT NULL PRIMARY KEY);"
                   "INSERT INTO u VALUES ('bob'), ('Carl'), ('anna'), ('Anna'), ('ben');");
  auto ds = std::make_unique<TSQLiteDataSet>(nullptr);
  ds->SetConnection(c);
  ds->SetTableName("u");
  ds->SetOrderField("n");
  ds->Open();
  std::vector<std::string> names;
  for (ds->First(); !ds->Eof(); ds->Next()) names.push_back(ds->FieldByName("n").AsString());
  // Equal without case: in the order they were stored.
  EXPECT_EQ(names, (std::vector<std::string>{"anna", "Anna", "ben", "bob", "Carl"}));
  // The column keeps its exact comparison: a name differing in case only is
  // a row of its own.
  ds->Append();
  ds->FieldByName("n").SetAsString("BOB");
  EXPECT_NO_THROW(ds->Post());
  EXPECT_THROW(ds->SetOrderField(""), EDatabaseError);  // open

  auto bad = std::make_unique<TSQLiteDataSet>(nullptr);
  bad->SetConnection(c);
  bad->SetTableName("u");
  bad->SetOrderField("n\" COLLATE BINARY; DROP TABLE u; --");
  EXPECT_THROW(bad->Open(), EDatabaseError);
  EXPECT_TRUE(c->TableExists("u"));
}

}  // namespace
}  // namespace quelm
