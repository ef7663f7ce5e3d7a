// What only the PostgreSQL store has: quoting against a server, refused
// writes in words for the page, a lost connection, savepoints inside a
// transaction, counted changes, and a password that shows nowhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <quelm/platform/db/OpenDatabase.h>
#include <quelm/platform/db/PgDS.h>
#include "platform/db/internal/StatementFaults.h"
#include "tests/support/PgServer.h"
#include "tests/support/TestDatabase.h"

namespace quelm {
namespace {

class PgStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::PgAvailable()) GTEST_SKIP() << "no PostgreSQL server configured";
    FDb = std::make_unique<test_support::TTestDatabase>(true, "pg_");
    FConn = FDb->OpenPg();
    FConn->ExecuteScript(
        "CREATE TABLE \"Users\" (rowid bigint GENERATED ALWAYS AS IDENTITY, \"UserName\" varchar(20) NOT NULL"
        " PRIMARY KEY, \"Count\" integer CHECK (\"Count\" >= 0))");
  }
  std::unique_ptr<TPgDataSet> Open(const std::string& table = "Users") {
    return Open(FConn, table);
  }
  static std::unique_ptr<TPgDataSet> Open(std::shared_ptr<TPgConnection> c, const std::string& table) {
    auto ds = std::make_unique<TPgDataSet>(nullptr);
    ds->SetConnection(std::move(c));
    ds->SetTableName(table);
    ds->Open();
    return ds;
  }
  static void Add(TDataSet& ds, const std::string& name, int count = 0) {
    ds.Append();
    ds.FieldByName("UserName").SetAsString(name);
    ds.FieldByName("Count").SetAsInteger(count);
    ds.Post();
  }
  std::string Scalar(const std::string& sql) {
    auto r = FConn->Execute(sql);
    return r.Rows.empty() || !r.Rows[0][0] ? "<none>" : *r.Rows[0][0];
  }
  // The user names, in name order, as another connection reads them.
  std::string Names() {
    auto r = FDb->OpenPg()->Execute("SELECT string_agg(\"UserName\", ',' ORDER BY \"UserName\") FROM \"Users\"");
    return r.Rows.empty() || !r.Rows[0][0] ? "" : *r.Rows[0][0];
  }
  // Ends FConn's session on the server, as a restart ends every session,
  // and returns once it has ended.
  void EndSession() {
    const std::string pid = Scalar("SELECT pg_backend_pid()");
    EXPECT_EQ(FDb->OpenPg()->Execute("SELECT pg_terminate_backend($1::int, 10000)::text", {pid}).Rows.at(0).at(0),
              std::optional<std::string>("true"));
  }
  std::unique_ptr<test_support::TTestDatabase> FDb;
  std::shared_ptr<TPgConnection> FConn;
};

TEST_F(PgStore, HostileNamesAndValuesCannotChangeTheSql) {
  const std::string table = "a\"; DROP TABLE x; --";
  const std::string column = "b\"); DROP TABLE x; --";
  FConn->ExecuteScript(
      "CREATE TABLE x (v text); INSERT INTO x VALUES ('keep');"
      "CREATE TABLE \"a\"\"; DROP TABLE x; --\" (\"b\"\"); DROP TABLE x; --\" text, k integer)");
  ASSERT_TRUE(FConn->TableExists(table));
  auto ds = Open(table);
  ASSERT_EQ(ds->FieldCount(), 2);
  EXPECT_EQ(ds->Fields(0).FieldName(), column);
  const std::string value = "'); DROP TABLE x; -- \"$1";
  ds->Append();
  ds->FieldByName(column).SetAsString(value);
  ds->FieldByName("k").SetAsInteger(1);
  ds->Post();
  ds->Edit();
  ds->FieldByName("k").SetAsInteger(2);
  ds->Post();
  auto again = Open(table);
  ASSERT_EQ(again->RecordCount(), 1);
  EXPECT_EQ(again->FieldByName(column).AsString(), value);
  EXPECT_EQ(again->FieldByName("k").AsInteger(), 2);
  again->Delete();
  EXPECT_EQ(Scalar("SELECT v FROM x"), "keep");
  EXPECT_FALSE(FConn->TableExists("x; DROP TABLE x"));
  // Names differing only in case find the table, as SQLite's do.
  EXPECT_TRUE(FConn->TableExists("users"));
  EXPECT_EQ(Open("USERS")->FieldCount(), 2);
}

TEST_F(PgStore, RefusedWritesSayWhatIsWrongAndLoseNothing) {
  auto ds = Open();
  Add(*ds, "ann");
  struct Case {
    const char* Name;
    int Count;
    const char* UserText;
  };
  const Case cases[] = {
      {"ann", 1, "A record with this UserName already exists."},
      {"way-too-long-for-twenty", 1, "A value of this record is too long for its field."},
      {"bob", -1, "A value of the record is not allowed."},
  };
  for (const auto& c : cases) {
    ds->Append();
    ds->FieldByName("UserName").SetAsString(c.Name);
    ds->FieldByName("Count").SetAsInteger(c.Count);
    try {
      ds->Post();
      ADD_FAILURE() << c.Name << " was posted";
    } catch (const EDatabaseConstraintError& e) {
      EXPECT_EQ(e.UserMessage(), c.UserText);
      EXPECT_NE(std::string(e.what()).find('['), std::string::npos) << "the server's detail is kept for the log";
    }
    EXPECT_EQ(ds->State(), TDataSetState::dsInsert);
    EXPECT_EQ(ds->FieldByName("UserName").AsString(), c.Name);
    ds->Cancel();
  }
  ds->Append();
  ds->FieldByName("UserName").SetAsString(std::string("nul\0byte", 8));
  EXPECT_THROW(ds->Post(), EDatabaseConstraintError) << "a NUL would cut the text short";
  ds->Cancel();
  EXPECT_EQ(Open()->RecordCount(), 1);
}

TEST_F(PgStore, AnUneditedValueIsWrittenBackAsItWasStored) {
  FConn->ExecuteScript(
      "CREATE TABLE kept (rowid bigint GENERATED ALWAYS AS IDENTITY, name varchar(20), amount numeric,"
      " ratio double precision, at timestamp, daily time, fine timestamp, data bytea);"
      "INSERT INTO kept (name, amount, ratio, at, daily, fine, data) VALUES ('a', 0.1, 0.1,"
      " '2024-02-29 23:59:59.5', '12:30:00.25', '2026-12-24 11:41:34.123456', '\\x00ff10')");
  const char* columns[] = {"amount", "ratio", "at", "daily", "fine", "data"};
  std::vector<std::string> before;
  for (const char* c : columns) before.push_back(Scalar(std::string("SELECT ") + c + "::text FROM kept"));
  auto ds = Open("kept");
  EXPECT_EQ(ds->FieldByName("at").Value().Type(), TVarType::DateTime);
  EXPECT_EQ(ds->FieldByName("daily").Value().Type(), TVarType::DateTime);
  EXPECT_DOUBLE_EQ(ds->FieldByName("amount").AsFloat(), 0.1);
  ds->Edit();
  ds->FieldByName("name").SetAsString("b");
  ds->Post();
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(Scalar(std::string("SELECT ") + columns[i] + "::text FROM kept"), before[i]) << columns[i];
}

// A connection whose server session ended while it was idle (as every
// session ends when the server restarts) is found dead before the next
// statement goes out: the statement goes out on a new connection, once, read
// or write, and the caller sees no error.
TEST_F(PgStore, AConnectionFoundDeadBeforeAStatementIsReestablishedAndTheStatementSentOnce) {
  auto ds = Open();
  Add(*ds, "ann");
  struct TCase {
    const char* Name;
    std::function<void()> Operation;
    const char* Rows;  // the user names afterwards, in order
  };
  const std::vector<TCase> cases = {
      {"dataset read", [&] { EXPECT_EQ(Open()->RecordCount(), 1); }, "ann"},
      {"dataset insert", [&] { Add(*ds, "bob"); }, "ann,bob"},
      {"dataset update",
       [&] {
         ASSERT_TRUE(ds->Locate("UserName", TVariant("bob")));
         ds->Edit();
         ds->FieldByName("Count").SetAsInteger(2);
         ds->Post();
       },
       "ann,bob"},
      {"dataset delete",
       [&] {
         ASSERT_TRUE(ds->Locate("UserName", TVariant("bob")));
         ds->Delete();
       },
       "ann"},
      {"statement", [&] { FConn->Execute("INSERT INTO \"Users\" (\"UserName\") VALUES ($1)", {"carol"}); }, "ann,carol"},
      {"transaction", [&] { FConn->InTransaction([&] { Add(*ds, "dave"); }); }, "ann,carol,dave"},
      {"script", [&] { FConn->ExecuteScript("INSERT INTO \"Users\" (\"UserName\") VALUES ('erin')"); }, "ann,carol,dave,erin"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EndSession();
    c.Operation();
    EXPECT_EQ(Names(), c.Rows);
  }
  EXPECT_EQ(Scalar("SELECT \"Count\" FROM \"Users\" WHERE \"UserName\" = 'ann'"), "0");
}

// Once a statement has gone out, the server may have run it before the
// connection broke: a read is sent again, a write is reported in words for
// the page and never sent twice.
TEST_F(PgStore, AConnectionThatBreaksAfterAStatementWentOutSendsOnlyAReadAgain) {
  Add(*Open(), "ann");
  auto admin = FDb->OpenPg();
  // Holds the table while FConn's next statement waits for it, ends FConn's
  // session under the waiting statement, then lets the table go (waiting at
  // most ten seconds for the statement to arrive). The transaction holding
  // the lock is the thread's own, from its BEGIN to its COMMIT.
  auto endUnderTheNextStatement = [&] {
    const std::string pid = Scalar("SELECT pg_backend_pid()");
    auto locked = std::make_shared<std::latch>(1);
    std::jthread ender([&admin, locked, pid] {
      admin->ExecuteScript("BEGIN; LOCK TABLE \"Users\" IN ACCESS EXCLUSIVE MODE");
      locked->count_down();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline &&
             admin->Execute("SELECT 1 FROM pg_stat_activity WHERE pid = $1::int AND wait_event_type = 'Lock'", {pid})
                 .Rows.empty()) {
      }
      admin->Execute("SELECT pg_terminate_backend($1::int, 10000)", {pid});
      admin->ExecuteScript("COMMIT");
    });
    locked->wait();
    return ender;
  };

  {
    auto ender = endUnderTheNextStatement();
    EXPECT_EQ(Open()->RecordCount(), 1) << "the read went out again, on a new connection";
  }
  {
    auto ender = endUnderTheNextStatement();
    try {
      FConn->Execute("INSERT INTO \"Users\" (\"UserName\") VALUES ('bob')");
      ADD_FAILURE() << "a write over a connection lost under it";
    } catch (const EDatabaseConstraintError& e) {
      EXPECT_EQ(e.UserMessage(), "The database cannot be reached at the moment. Please try again.");
    }
  }
  EXPECT_EQ(Names(), "ann") << "the write was not sent again";
}

// Inside a transaction nothing is sent again: the transaction fails with the
// lost connection's message, every statement of it alike, and the next
// operation after it reconnects.
TEST_F(PgStore, ALostConnectionFailsItsTransactionCleanlyAndNothingOfItIsSentAgain) {
  auto ds = Open();
  try {
    FConn->InTransaction([&] {
      Add(*ds, "ann");
      EndSession();
      EXPECT_THROW(Add(*ds, "bob"), EDatabaseConstraintError);
      ds->Cancel();
      // Caught, the failure does not let the rest through on a new connection.
      EXPECT_THROW(FConn->Execute("INSERT INTO \"Users\" (\"UserName\") VALUES ('carol')"), EDatabaseConstraintError);
    });
    ADD_FAILURE() << "a transaction lost with its connection committed";
  } catch (const EDatabaseConstraintError& e) {
    EXPECT_EQ(e.UserMessage(), "The database cannot be reached at the moment. Please try again.");
  }
  EXPECT_EQ(Names(), "") << "nothing of the transaction was kept";

  // The same for a transaction the program began itself.
  FConn->ExecuteScript("BEGIN");
  FConn->Execute("INSERT INTO \"Users\" (\"UserName\") VALUES ('dave')");
  EndSession();
  EXPECT_THROW(FConn->Execute("INSERT INTO \"Users\" (\"UserName\") VALUES ('erin')"), EDatabaseConstraintError);
  FConn->ExecuteScript("ROLLBACK");
  EXPECT_EQ(Names(), "");
}

TEST_F(PgStore, TransactionsCommitTogetherAndSurviveARefusedWrite) {
  auto ds = Open();
  EXPECT_THROW(FConn->InTransaction([&] {
                 Add(*ds, "ann");
                 throw EDatabaseError("stop");
               }),
               EDatabaseError);
  EXPECT_EQ(Open()->RecordCount(), 0) << "rolled back";

  auto fresh = Open();
  FConn->InTransaction([&] {
    Add(*fresh, "bob");
    // Refused inside the transaction: undone to its savepoint, the rest goes on.
    EXPECT_THROW(Add(*fresh, "bob"), EDatabaseConstraintError);
    fresh->Cancel();
    FConn->InTransaction([&] { Add(*fresh, "carol"); });  // joins
  });
  auto seen = Open(FDb->OpenPg(), "Users");
  EXPECT_EQ(seen->RecordCount(), 2);

  // A failed statement left unhandled by a savepoint aborts the transaction:
  // it is rolled back and reported, never quietly lost at COMMIT.
  EXPECT_THROW(FConn->InTransaction([&] {
                 Add(*fresh, "dave");
                 FConn->ExecuteScript("SELECT 1/0");
               }),
               EDatabaseError);
  try {
    FConn->InTransaction([&] {
      Add(*fresh, "erin");
      try {
        FConn->ExecuteScript("SELECT 1/0");
      } catch (const EDatabaseError&) {
      }
    });
    ADD_FAILURE() << "an aborted transaction reported success";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("rolled back"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Open()->RecordCount(), 2);
}

TEST_F(PgStore, ACountedTableIsReadAgainOnlyWhenItChanged) {
  FConn->TrackChanges("Users");
  FConn->TrackChanges("Users");  // idempotent
  auto ds = Open();
  Add(*ds, "ann");
  EXPECT_FALSE(ds->RefreshIfStale()) << "its own write keeps it in step";
  auto other = Open(FDb->OpenPg(), "Users");
  Add(*other, "bob");
  EXPECT_TRUE(ds->RefreshIfStale());
  EXPECT_EQ(ds->RecordCount(), 2);
  EXPECT_FALSE(ds->RefreshIfStale());
  // A rolled-back write shows in the rows until they are read again.
  EXPECT_THROW(FConn->InTransaction([&] {
                 Add(*ds, "carol");
                 throw EDatabaseError("stop");
               }),
               EDatabaseError);
  EXPECT_TRUE(ds->RefreshIfStale());
  EXPECT_EQ(ds->RecordCount(), 2);

  // A row changed elsewhere is not overwritten unseen.
  other->Refresh();
  other->Edit();
  other->FieldByName("Count").SetAsInteger(5);
  other->Post();
  ds->Edit();
  ds->FieldByName("Count").SetAsInteger(6);
  EXPECT_THROW(ds->Post(), EDatabaseError);
  ds->Cancel();
  // An uncounted table is always read again.
  FConn->ExecuteScript("CREATE TABLE plain (v text)");
  auto plain = Open("plain");
  EXPECT_TRUE(plain->RefreshIfStale());
}

// The sessions of one connection's pool serve several threads at once: a
// transaction holds its own session from BEGIN to COMMIT, unseen by the
// others until it commits, while other threads' statements go on beside
// it; no more sessions are opened than the pool's size.
TEST_F(PgStore, APoolServesSeveralThreadsAtOnceAndATransactionKeepsItsSession) {
  EXPECT_THROW(TPgConnection::Open(FDb->Setting(), {.PoolSize = 0}), EDatabaseError);
  auto c = TPgConnection::Open(FDb->Setting(), {.PoolSize = 2});
  const auto pid = [&c] { return *c->Execute("SELECT pg_backend_pid()::text").Rows.at(0).at(0); };
  const auto count = [&c] { return *c->Execute("SELECT count(*)::text FROM \"Users\"").Rows.at(0).at(0); };
  std::latch inside(1), checked(1);
  std::string first, last;
  std::jthread writer([&] {
    c->InTransaction([&] {
      first = pid();
      c->Execute("INSERT INTO \"Users\" (\"UserName\") VALUES ('ann')");
      EXPECT_EQ(count(), "1") << "the transaction sees its own write";
      inside.count_down();
      checked.wait();
      last = pid();
    });
  });
  inside.wait();
  EXPECT_EQ(count(), "0") << "another thread's statement runs beside the open transaction";
  EXPECT_NE(pid(), first);
  checked.count_down();
  writer.join();
  EXPECT_EQ(first, last);
  EXPECT_EQ(count(), "1");

  // Six threads at once share the two sessions.
  std::mutex m;
  std::set<std::string> pids;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          const std::string p = pid();
          std::lock_guard lock(m);
          pids.insert(p);
        }
      });
  }
  EXPECT_LE(pids.size(), 2u);
}

// Inside a read scope a request's read stamps cost one statement between
// them, whatever the tables: the change counts are read once and given
// again until this process writes. What was committed before the scope
// began shows in its stamps; a write of the request's own shows in the
// stamps after it.
TEST_F(PgStore, AReadScopeReadsTheChangeCountsOnceUntilTheProcessWrites) {
  FConn->ExecuteScript("CREATE TABLE \"Groups\" (\"GroupName\" varchar(20) PRIMARY KEY)");
  FConn->TrackChanges("Users");
  FConn->TrackChanges("Groups");
  auto users = Open();
  auto groups = Open("Groups");
  db_detail::TStatementFaults& statements = db_detail::StatementFaults(*FConn);
  const auto stampsIn = [&](int expectedStatements) {
    TDBReadScope request(FConn.get());
    statements.Arm(0);
    const auto u = users->ReadStamp(), g = groups->ReadStamp();
    EXPECT_EQ(users->ReadStamp(), u);
    EXPECT_EQ(statements.Disarm(), expectedStatements);
    EXPECT_TRUE(u && g);
    return std::pair(u, g);
  };
  const auto before = stampsIn(1);
  EXPECT_EQ(stampsIn(1), before) << "nothing changed";
  EXPECT_NE(users->ReadStamp(), std::nullopt) << "outside a scope too";

  Add(*Open(FDb->OpenPg(), "Users"), "bob");  // another instance's commit
  const auto after = stampsIn(1);
  EXPECT_NE(after.first, before.first);
  EXPECT_EQ(after.second, before.second) << "another table's stamp stays";

  {
    TDBReadScope request(FConn.get());
    const auto u = users->ReadStamp();
    Add(*users, "carol");
    EXPECT_NE(users->ReadStamp(), u) << "the request's own write";
    FConn->InTransaction([&] { EXPECT_EQ(users->ReadStamp(), std::nullopt) << "inside a transaction"; });
  }
}

TEST_F(PgStore, OrderFieldReadsRowsByNameIgnoringCaseOnlyInTheQuery) {
  FConn->ExecuteScript(
      "CREATE TABLE u (rowid bigint GENERATED ALWAYS AS IDENTITY, n varchar(20) NOT NULL PRIMARY KEY);"
      "INSERT INTO u (n) VALUES ('bob'), ('Carl'), ('anna'), ('Anna'), ('ben'), ('_x');");
  auto ds = std::make_unique<TPgDataSet>(nullptr);
  ds->SetConnection(FConn);
  ds->SetTableName("u");
  ds->SetOrderField("n");
  ds->Open();
  std::vector<std::string> names;
  for (ds->First(); !ds->Eof(); ds->Next()) names.push_back(ds->FieldByName("n").AsString());
  // Equal without case: in the order they were stored; other bytes by value,
  // as SQLite orders them ('_' after the capitals, before the small letters).
  EXPECT_EQ(names, (std::vector<std::string>{"_x", "anna", "Anna", "ben", "bob", "Carl"}));
  ds->Append();
  ds->FieldByName("n").SetAsString("BOB");
  EXPECT_NO_THROW(ds->Post()) << "the column keeps its exact comparison";

  auto bad = std::make_unique<TPgDataSet>(nullptr);
  bad->SetConnection(FConn);
  bad->SetTableName("u");
  bad->SetOrderField("n\" COLLATE \"C\"; DROP TABLE u; --");
  EXPECT_THROW(bad->Open(), EDatabaseError);
  EXPECT_TRUE(FConn->TableExists("u"));
}

// After the server restarts, fast or after a crash, the first statement of
// every connection that was open before succeeds: a read, a write, a
// dataset's post and a transaction.
TEST(PgRestart, TheFirstStatementsAfterARestartSucceed) {
  if (!test_support::OwnPgServerAvailable()) GTEST_SKIP() << "no PostgreSQL server programs";
  test_support::TOwnPgServer server;
  TPgConnection::Open(server.Setting())
      ->ExecuteScript("CREATE TABLE \"Users\" (rowid bigint GENERATED ALWAYS AS IDENTITY, \"UserName\" text"
                      " NOT NULL PRIMARY KEY)");
  using TStopMode = test_support::TOwnPgServer::TStopMode;
  for (const TStopMode mode : {TStopMode::Fast, TStopMode::Immediate}) {
    const std::string round = mode == TStopMode::Fast ? "fast" : "immediate";
    SCOPED_TRACE(round);
    auto reader = TPgConnection::Open(server.Setting());
    auto writer = TPgConnection::Open(server.Setting());
    auto poster = TPgConnection::Open(server.Setting());
    auto transactor = TPgConnection::Open(server.Setting());
    auto ds = std::make_unique<TPgDataSet>(nullptr);
    ds->SetConnection(poster);
    ds->SetTableName("Users");
    ds->Open();
    const int before = ds->RecordCount();

    server.Restart(mode);
    EXPECT_NO_THROW(EXPECT_EQ(reader->Execute("SELECT count(*)::text FROM \"Users\"").Rows.at(0).at(0),
                              std::optional<std::string>(std::to_string(before))));
    EXPECT_NO_THROW(writer->Execute("INSERT INTO \"Users\" (\"UserName\") VALUES ($1)", {round + "-written"}));
    EXPECT_NO_THROW({
      ds->Append();
      ds->FieldByName("UserName").SetAsString(round + "-posted");
      ds->Post();
    });
    EXPECT_NO_THROW(transactor->InTransaction(
        [&] { transactor->Execute("INSERT INTO \"Users\" (\"UserName\") VALUES ($1)", {round + "-in-transaction"}); }));
    EXPECT_EQ(reader->Execute("SELECT count(*)::text FROM \"Users\"").Rows.at(0).at(0),
              std::optional<std::string>(std::to_string(before + 3)));
  }
}

TEST(PgConnection, ThePasswordShowsInNoMessageOrDescription) {
  if (!test_support::PgAvailable()) GTEST_SKIP() << "no PostgreSQL server configured";
  const std::string secret = "Sekr1t-do-not-show";
  const std::string server = *test_support::PgServerSetting();
  const std::string settings[] = {
      server + " password=" + secret + " user=nobody_here",  // refused by the server
      "host=127.0.0.1 port=1 password=" + secret,           // nothing listens
      "host=127.0.0.1 password " + secret,                  // does not parse
      "postgresql://nobody:" + secret + "@127.0.0.1:1/db",
  };
  for (const auto& s : settings) {
    try {
      OpenDatabase(s);
      ADD_FAILURE() << "connected with " << s;
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
  }
  // A working setting with the password in it.
  if (const char* password = std::getenv("QUELM_TEST_PG_PASSWORD")) {
    auto c = TPgConnection::Open(server + " password=" + password);
    EXPECT_EQ(c->Description().find(password), std::string::npos) << c->Description();
    EXPECT_NE(c->Description().find("127.0.0.1"), std::string::npos) << c->Description();
  }
}

TEST(DatabaseSetting, NamesTheStore) {
  struct Case {
    const char* Setting;
    bool PostgreSQL;
  };
  const Case cases[] = {{"postgresql://u@h/db", true}, {"postgres://h", true}, {" host=h dbname=d", true},
                        {"dbname=security", true},      {"security.db", false}, {"/var/lib/app/host=x.db", false},
                        {"./postgresql.db", false}};
  for (const auto& c : cases) EXPECT_EQ(IsPostgreSQLSetting(c.Setting), c.PostgreSQL) << c.Setting;
}

}  // namespace
}  // namespace quelm
