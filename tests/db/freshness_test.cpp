// Whether an open dataset's rows still show its store (RefreshIfStale), and
// the index behind exact look-ups: the same first match as a scan, through
// every kind of change of the rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/MemDS.h>
#include "tests/support/CountingDataSet.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

std::string FreshDbPath() { return test_support::FreshDbPath("fresh_"); }

// Count the reads of the whole table.
using TCountingSQLiteDataSet = test_support::TCountingDataSet<TSQLiteDataSet>;
using TCountingMemDataSet = test_support::TCountingDataSet<TMemDataSet>;

std::vector<std::string> Column(TDataSet& ds, const std::string& field) {
  std::vector<std::string> out;
  for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName(field).AsString());
  return out;
}

void AddRow(TDataSet& ds, const std::string& a, const std::string& b) {
  ds.Append();
  ds.FieldByName("A").SetAsString(a);
  ds.FieldByName("B").SetAsString(b);
  ds.Post();
}

// ---------------------------------------------------------------- staleness

class SQLiteFreshness : public ::testing::Test {
 public:
  void SetUp() override {
    FPath = FreshDbPath();
    FConn = TSQLiteConnection::Open(FPath);
    FConn->ExecuteScript(
        "CREATE TABLE T (Id INTEGER PRIMARY KEY, A VARCHAR(20), B VARCHAR(20));"
        "CREATE TABLE U (Id INTEGER PRIMARY KEY, A VARCHAR(20), B VARCHAR(20));"
        "INSERT INTO T (A, B) VALUES ('x', '1'), ('y', '2');");
    FDs = Open(FConn, "T");
  }

  static std::unique_ptr<TCountingSQLiteDataSet> Open(std::shared_ptr<TSQLiteConnection> c, const std::string& table) {
    auto ds = std::make_unique<TCountingSQLiteDataSet>(nullptr);
    ds->SetConnection(std::move(c));
    ds->SetTableName(table);
    ds->Open();
    return ds;
  }

  std::string FPath;
  std::shared_ptr<TSQLiteConnection> FConn;
  std::unique_ptr<TCountingSQLiteDataSet> FDs;
};

TEST_F(SQLiteFreshness, OwnWritesAndReadsKeepTheRowsWithoutRereading) {
  ASSERT_EQ(FDs->Loads, 1);
  ASSERT_TRUE(FDs->Locate("A", TVariant(std::string("y"))));
  EXPECT_FALSE(FDs->RefreshIfStale());
  EXPECT_EQ(FDs->RecNo(), 1);  // not re-read: the record stays
  AddRow(*FDs, "z", "3");
  FDs->First();
  FDs->Edit();
  FDs->FieldByName("B").SetAsString("10");
  FDs->Post();
  ASSERT_TRUE(FDs->Locate("A", TVariant(std::string("y"))));
  FDs->Delete();
  EXPECT_FALSE(FDs->RefreshIfStale());
  EXPECT_EQ(FDs->Loads, 1);
  EXPECT_EQ(Column(*FDs, "A"), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(Column(*FDs, "B"), (std::vector<std::string>{"10", "3"}));
}

TEST_F(SQLiteFreshness, ChangesMadeElsewhereAreSeenOnce) {
  struct TCase {
    const char* Name;
    std::function<void(SQLiteFreshness&)> Change;
    std::vector<std::string> Expected;  // column A after the refresh
  };
  const std::vector<TCase> cases = {
      {"another connection commits",
       [](SQLiteFreshness& f) {
         auto other = Open(TSQLiteConnection::Open(f.FPath), "T");
         AddRow(*other, "w", "9");
       },
       {"x", "y", "w"}},
      {"another dataset on the same connection writes the table",
       [](SQLiteFreshness& f) {
         auto other = Open(f.FConn, "T");
         ASSERT_TRUE(other->Locate("A", TVariant(std::string("x"))));
         other->Delete();
       },
       {"y"}},
      {"a script on the same connection",
       [](SQLiteFreshness& f) { f.FConn->ExecuteScript("UPDATE T SET A = 'q' WHERE A = 'y'"); },
       {"x", "q"}},
      {"an outer transaction rolls back this dataset's own write",
       [](SQLiteFreshness& f) {
         EXPECT_THROW(f.FConn->InTransaction([&] {
           AddRow(*f.FDs, "gone", "0");
           throw EDatabaseError("abandoned");
         }),
                      EDatabaseError);
       },
       {"x", "y"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh database per case; the old connection is closed first, as it
    // removes its write-ahead log by name.
    FDs.reset();
    FConn.reset();
    SetUp();
    c.Change(*this);
    const int loads = FDs->Loads;
    EXPECT_TRUE(FDs->RefreshIfStale());
    EXPECT_EQ(FDs->Loads, loads + 1);
    EXPECT_EQ(FDs->RecNo(), 0);  // a re-read stands on the first record
    EXPECT_EQ(Column(*FDs, "A"), c.Expected);
    EXPECT_FALSE(FDs->RefreshIfStale());
    EXPECT_EQ(FDs->Loads, loads + 1);
  }
}

// A keyed read asks the store, so another connection's commit counts at
// once, while the rows held open stay as read and still report being stale.
TEST_F(SQLiteFreshness, KeyedReadsSeeOtherConnectionsAtOnce) {
  auto other = Open(TSQLiteConnection::Open(FPath), "T");
  AddRow(*other, "w", "9");
  ASSERT_TRUE(FDs->Locate("A", TVariant(std::string("y"))));
  const TRowSet rows = FDs->ReadKeyed("A", TVariant("w"));
  ASSERT_EQ(rows.RecordCount(), 1);
  EXPECT_EQ(rows.AsString(0, rows.FieldByName("B")), "9");
  EXPECT_EQ(FDs->RecordCount(), 2);
  EXPECT_EQ(FDs->RecNo(), 1);
  EXPECT_EQ(FDs->Loads, 1);
  EXPECT_TRUE(FDs->RefreshIfStale()) << "the read left the open rows' mark alone";

  FDs->Close();
  FDs->OpenKeyed("B", TVariant("9"));
  EXPECT_FALSE(FDs->RefreshIfStale());
  other->Edit();  // stands on the row it added
  other->FieldByName("A").SetAsString("v");
  other->Post();
  EXPECT_TRUE(FDs->RefreshIfStale());
  EXPECT_EQ(Column(*FDs, "A"), (std::vector<std::string>{"v"}));
  EXPECT_EQ(FDs->Loads, 2) << "the keyed open and its refresh read no whole table";
}

// The rows held that are a key's rows in the store, found by key: while the
// rows held show the store, their record numbers (none for a key no row
// has); once another connection wrote, or where a matching row is not held,
// nothing, so that the caller reads afresh.
TEST_F(SQLiteFreshness, HeldRecordsOfAKeyAreAnsweredOnlyWhileTheRowsShowTheStore) {
  AddRow(*FDs, "y", "3");
  AddRow(*FDs, "z", "4");
  ASSERT_TRUE(FDs->Locate("A", TVariant(std::string("z"))));
  EXPECT_EQ(FDs->HeldRecordsKeyed("A", TVariant("y")), (std::vector<int>{1, 2}));
  EXPECT_EQ(FDs->HeldRecordsKeyed("A;B", TVariant(std::vector<TVariant>{TVariant("y"), TVariant("3")})),
            (std::vector<int>{2}));
  EXPECT_EQ(FDs->HeldRecordsKeyed("A", TVariant("w")), std::vector<int>{});
  EXPECT_EQ(FDs->RecNo(), 3);
  EXPECT_EQ(FDs->Loads, 1);

  auto other = Open(TSQLiteConnection::Open(FPath), "T");
  AddRow(*other, "w", "9");
  EXPECT_EQ(FDs->HeldRecordsKeyed("A", TVariant("x")), std::nullopt);
  ASSERT_TRUE(FDs->RefreshIfStale());
  EXPECT_EQ(FDs->HeldRecordsKeyed("A", TVariant("w")), (std::vector<int>{4}));

  FDs->Close();
  FDs->OpenKeyed("B", TVariant("9"));
  EXPECT_EQ(FDs->HeldRecordsKeyed("A", TVariant("w")), (std::vector<int>{0}));
  EXPECT_EQ(FDs->HeldRecordsKeyed("A", TVariant("y")), std::nullopt) << "the store's rows of y are not held";
  FDs->Edit();
  EXPECT_THROW(FDs->HeldRecordsKeyed("A", TVariant("w")), EDatabaseError);
}

// ---------------------------------------------------------------- keyed reads held for reuse

// B of the row whose A is `a`, by a keyed read; "-" when there is none.
std::string KeyedB(TDataSet& ds, const std::string& a) {
  const TRowSet rows = ds.ReadKeyed("A", TVariant(a));
  return rows.IsEmpty() ? "-" : rows.AsString(0, rows.FieldByName("B"));
}

// A keyed read answered from memory is still what the store holds: every
// kind of commit, from wherever it comes, is seen by the very next read,
// within read snapshots (one per request) as without them.
TEST_F(SQLiteFreshness, ReusedKeyedReadsSeeEveryCommitAtOnce) {
  const std::string change =
      "UPDATE T SET B = CAST(B AS INTEGER) + 1 WHERE A = 'y'; INSERT INTO T (A, B) VALUES ('nobody', 'new')";
  struct TCase {
    const char* Name;
    std::function<void(SQLiteFreshness&, const std::string&)> Write;
  };
  const std::vector<TCase> cases = {
      {"another connection of this process",
       [](SQLiteFreshness& f, const std::string& sql) { TSQLiteConnection::Open(f.FPath)->ExecuteScript(sql); }},
      {"a connection of SQLite's own, outside the store",
       [](SQLiteFreshness& f, const std::string& sql) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(f.FPath.c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
       }},
      {"another process", [](SQLiteFreshness& f, const std::string& sql) { test_support::WriteFromAnotherProcess(f.FPath, sql); }},
      {"a script on the same connection",
       [](SQLiteFreshness& f, const std::string& sql) { f.FConn->ExecuteScript(sql); }},
      {"statements on the same connection",
       [](SQLiteFreshness& f, const std::string&) {
         f.FConn->Query("UPDATE T SET B = CAST(B AS INTEGER) + 1 WHERE A = 'y'", {});
         f.FConn->Query("INSERT INTO T (A, B) VALUES ('nobody', 'new')", {});
       }},
      {"other datasets on the same connection",
       [](SQLiteFreshness& f, const std::string&) {
         auto other = Open(f.FConn, "T");
         ASSERT_TRUE(other->Locate("A", TVariant(std::string("y"))));
         other->Edit();
         other->FieldByName("B").SetAsInteger(other->FieldByName("B").AsInteger() + 1);
         other->Post();
         AddRow(*other, "nobody", "new");
       }},
  };
  for (const bool snapshots : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (snapshots ? ", in snapshots" : ""));
      auto reader = Open(FConn, "T");
      reader->Close();  // keyed reads need no open dataset
      const std::string before = KeyedB(*reader, "y");
      std::optional<TDataSetReadStamp> stamp;
      {
        std::unique_ptr<TSQLiteReadSnapshot> snapshot;
        if (snapshots) snapshot = std::make_unique<TSQLiteReadSnapshot>(FConn.get());
        stamp = reader->ReadStamp();
        ASSERT_TRUE(stamp.has_value());
        EXPECT_EQ(KeyedB(*reader, "y"), before);
        EXPECT_EQ(KeyedB(*reader, "nobody"), "-");
        ASSERT_EQ(reader->CachedReadCount(), 2u) << "the answers are held for reuse";
        EXPECT_EQ(reader->ReadStamp(), stamp);
      }
      EXPECT_EQ(reader->ReadStamp(), stamp) << "nothing changed";
      c.Write(*this, change);
      {
        std::unique_ptr<TSQLiteReadSnapshot> snapshot;
        if (snapshots) snapshot = std::make_unique<TSQLiteReadSnapshot>(FConn.get());
        const std::optional<TDataSetReadStamp> now = reader->ReadStamp();
        ASSERT_TRUE(now.has_value());
        EXPECT_NE(now, stamp) << "the stamp moves with the change";
        EXPECT_EQ(KeyedB(*reader, "y"), std::to_string(std::stoi(before) + 1));
        EXPECT_EQ(KeyedB(*reader, "nobody"), "new");
      }
      FConn->ExecuteScript("DELETE FROM T WHERE A = 'nobody'");
    }
  }
}

// A read stamp tells apart everything a keyed read could answer differently
// for: another dataset, table or store, a dataset opened or closed since.
// Inside a write transaction, whose changes no stamp shows, there is none.
TEST_F(SQLiteFreshness, ReadStampsAreEqualOnlyForOneStateOfOneDataSet) {
  auto reader = Open(FConn, "T");
  const std::optional<TDataSetReadStamp> first = reader->ReadStamp();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(reader->ReadStamp(), first);
  EXPECT_NE(FDs->ReadStamp(), first) << "another dataset over the same table";
  EXPECT_EQ(FDs->ReadStamp()->Store, first->Store) << "the same store in the same state";
  auto elsewhere = Open(TSQLiteConnection::Open(FPath), "T");
  EXPECT_NE(elsewhere->ReadStamp()->Store, first->Store) << "stamps of two connections never meet";

  struct TCase {
    const char* Name;
    std::function<void(TSQLiteDataSet&)> Change;
  };
  const std::vector<TCase> cases = {
      {"closed", [](TSQLiteDataSet& ds) { ds.Close(); }},
      {"opened", [](TSQLiteDataSet& ds) { ds.Open(); }},
      {"refreshed", [](TSQLiteDataSet& ds) { ds.Refresh(); }},
      {"another table",
       [](TSQLiteDataSet& ds) {
         ds.Close();
         ds.SetTableName("U");
       }},
      {"another connection", [this](TSQLiteDataSet& ds) { ds.SetConnection(TSQLiteConnection::Open(FPath)); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::optional<TDataSetReadStamp> before = reader->ReadStamp();
    c.Change(*reader);
    EXPECT_NE(reader->ReadStamp(), before);
  }

  FConn->InTransaction([&] {
    EXPECT_FALSE(FDs->ReadStamp().has_value());
    EXPECT_FALSE(FConn->ChangeStamp().has_value());
  });
  FConn->ExecuteScript("BEGIN");
  EXPECT_TRUE(FConn->ChangeStamp().has_value()) << "reading only";
  FConn->Query("UPDATE T SET B = '7' WHERE A = 'x'", {});
  EXPECT_FALSE(FConn->ChangeStamp().has_value()) << "writing";
  FConn->ExecuteScript("ROLLBACK");
  EXPECT_TRUE(FConn->ChangeStamp().has_value());

  TSQLiteDataSet unconnected(nullptr);
  EXPECT_FALSE(unconnected.ReadStamp().has_value());
  TMemDataSet memory(nullptr);
  EXPECT_FALSE(memory.ReadStamp().has_value()) << "a backend that cannot tell gives none";
}

// Inside a write transaction the reads see what it has not yet committed,
// and after a rollback what the store holds again.
TEST_F(SQLiteFreshness, ReusedKeyedReadsSeeTheOpenTransaction) {
  auto writer = Open(FConn, "T");
  ASSERT_EQ(KeyedB(*FDs, "x"), "1");
  auto bump = [&](const std::string& value) {
    ASSERT_TRUE(writer->Locate("A", TVariant(std::string("x"))));
    writer->Edit();
    writer->FieldByName("B").SetAsString(value);
    writer->Post();
  };
  FConn->InTransaction([&] {
    bump("2");
    EXPECT_EQ(KeyedB(*FDs, "x"), "2");
    bump("3");
    EXPECT_EQ(KeyedB(*FDs, "x"), "3");
  });
  EXPECT_EQ(KeyedB(*FDs, "x"), "3");
  EXPECT_THROW(FConn->InTransaction([&] {
    bump("4");
    EXPECT_EQ(KeyedB(*FDs, "x"), "4");
    throw EDatabaseError("abandoned");
  }),
               EDatabaseError);
  writer->Refresh();
  EXPECT_EQ(KeyedB(*FDs, "x"), "3");
  // A transaction the program began itself, by script.
  FConn->ExecuteScript("BEGIN");
  EXPECT_EQ(KeyedB(*FDs, "x"), "3");
  FConn->Query("UPDATE T SET B = '5' WHERE A = 'x'", {});
  EXPECT_EQ(KeyedB(*FDs, "x"), "5");
  FConn->ExecuteScript("ROLLBACK");
  EXPECT_EQ(KeyedB(*FDs, "x"), "3");
}

// The answers held stay within their bound, and each is still right.
TEST_F(SQLiteFreshness, ReusedKeyedReadsAreBounded) {
  const std::size_t keys = TSQLiteDataSet::kMaxCachedReads * 2 + 5;
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < keys; ++i) {
      const std::string a = i == 0 ? "x" : i == 1 ? "y" : "k" + std::to_string(i);
      EXPECT_EQ(KeyedB(*FDs, a), i == 0 ? "1" : i == 1 ? "2" : "-");
      EXPECT_LE(FDs->CachedReadCount(), TSQLiteDataSet::kMaxCachedReads);
    }
  EXPECT_GT(FDs->CachedReadCount(), 0u);
  // So are the rows they hold: a large answer is read each time.
  FConn->ExecuteScript(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(TSQLiteDataSet::kMaxCachedRows + 1) + ") INSERT INTO T (A, B) SELECT 'many', i FROM n");
  const int many = static_cast<int>(TSQLiteDataSet::kMaxCachedRows) + 1;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(FDs->ReadKeyed("A", TVariant("many")).RecordCount(), many);
    EXPECT_EQ(FDs->CachedReadCount(), 0u);
  }
  FConn->ExecuteScript("DELETE FROM T WHERE A = 'many' AND B = '1'");
  EXPECT_EQ(FDs->ReadKeyed("A", TVariant("many")).RecordCount(), many - 1);
  EXPECT_EQ(FDs->CachedReadCount(), 1u) << "an answer within the bound is held";
  EXPECT_EQ(KeyedB(*FDs, "x"), "1");
  EXPECT_EQ(FDs->CachedReadCount(), 1u) << "the rows held stay within their bound";
  // The table, the order and the connection decide the rows: changing any
  // forgets what was held.
  FDs->Close();
  FDs->SetTableName("U");
  EXPECT_EQ(FDs->CachedReadCount(), 0u);
  EXPECT_EQ(KeyedB(*FDs, "x"), "-");
}

// Columns are read once per table and connection; a script on the
// connection may change them, so it makes them be read again.
TEST_F(SQLiteFreshness, ColumnsAreReadAgainAfterAScript) {
  auto second = Open(FConn, "T");
  EXPECT_EQ(second->FieldCount(), 3);
  FDs->Close();
  second->Close();
  FConn->ExecuteScript("ALTER TABLE T ADD COLUMN C VARCHAR(5)");
  second->Open();
  EXPECT_NE(second->FindField("C"), nullptr);
  EXPECT_EQ(FDs->ReadKeyed("C", TVariant()).RecordCount(), 2);
}

TEST_F(SQLiteFreshness, WritesToOtherTablesLeaveTheRowsAlone) {
  auto other = Open(FConn, "U");
  AddRow(*other, "u", "1");
  other->Edit();
  other->FieldByName("B").SetAsString("2");
  other->Post();
  other->Delete();
  EXPECT_FALSE(FDs->RefreshIfStale());
  EXPECT_EQ(FDs->Loads, 1);
}

TEST_F(SQLiteFreshness, ChangesMadeByATriggerAreSeen) {
  FConn->ExecuteScript(
      "CREATE TRIGGER Copy AFTER INSERT ON U BEGIN INSERT "
      "INTO T (A, B) VALUES (NEW.A, 'copy'); END;");
  auto u = Open(FConn, "U");
  FDs->RefreshIfStale();  // the script that made the trigger counts as a change
  const int loads = FDs->Loads;
  AddRow(*u, "t", "1");
  EXPECT_TRUE(FDs->RefreshIfStale());
  EXPECT_EQ(FDs->Loads, loads + 1);
  EXPECT_EQ(Column(*FDs, "A"), (std::vector<std::string>{"x", "y", "t"}));
}

TEST_F(SQLiteFreshness, AWriteAfterAnotherConnectionsCommitStillReportsIt) {
  auto other = Open(TSQLiteConnection::Open(FPath), "T");
  AddRow(*other, "w", "9");
  AddRow(*FDs, "v", "8");  // its own write must not hide the other one
  EXPECT_TRUE(FDs->RefreshIfStale());
  EXPECT_EQ(Column(*FDs, "A"), (std::vector<std::string>{"x", "y", "w", "v"}));
}

TEST_F(SQLiteFreshness, RequiresTheBrowseState) {
  FDs->Edit();
  EXPECT_THROW(FDs->RefreshIfStale(), EDatabaseError);
  FDs->Cancel();
  FDs->Close();
  EXPECT_THROW(FDs->RefreshIfStale(), EDatabaseError);
}

TEST(MemFreshness, TheStoreChangesOnlyThroughTheDataSetItself) {
  TCountingMemDataSet ds(nullptr);
  ds.AddFieldDef("A", TFieldType::ftString, 20);
  ds.AddFieldDef("B", TFieldType::ftString, 20);
  ds.AddUniqueKey({"A"});
  ds.Open();
  AddRow(ds, "x", "1");
  AddRow(ds, "y", "2");
  ds.Edit();
  ds.FieldByName("B").SetAsString("3");
  ds.Post();
  ds.First();
  ds.Delete();
  ds.Append();
  ds.FieldByName("A").SetAsString("y");
  EXPECT_THROW(ds.Post(), EDatabaseError);  // refused: nothing changed
  ds.Cancel();
  EXPECT_FALSE(ds.RefreshIfStale());
  EXPECT_EQ(ds.Loads, 1);
  ds.Close();
  ds.Open();
  EXPECT_EQ(Column(ds, "B"), (std::vector<std::string>{"3"}));
  EXPECT_FALSE(ds.RefreshIfStale());
}

// ---------------------------------------------------------------- the index

// What Locate must answer: the first record, in record order, whose fields
// equal the keys exactly (a null key matches only a null field).
struct TExpected {
  std::vector<int> Records;
};

TExpected Scan(TDataSet& ds, const std::vector<std::string>& fields, const std::vector<TVariant>& keys) {
  TExpected e;
  for (int r = 0; r < ds.RecordCount(); ++r) {
    ds.SetRecNo(r);
    bool all = true;
    for (std::size_t i = 0; i < fields.size() && all; ++i) {
      const TField& f = ds.FieldByName(fields[i]);
      all = keys[i].IsNull() ? f.IsNull() : !f.IsNull() && f.AsString() == keys[i].AsString();
    }
    if (all) e.Records.push_back(r);
  }
  return e;
}

enum class TBackend { Mem, SQLite };

class IndexedLocate : public ::testing::TestWithParam<TBackend> {
 public:
  void SetUp() override {
    if (GetParam() == TBackend::Mem) {
      auto mem = std::make_unique<TMemDataSet>(nullptr);
      mem->AddFieldDef("A", TFieldType::ftString, 20);
      mem->AddFieldDef("B", TFieldType::ftString, 20);
      mem->AddFieldDef("N", TFieldType::ftInteger);
      FMem = mem.get();
      FDs = std::move(mem);
    } else {
      FConn = TSQLiteConnection::Open(FreshDbPath());
      FConn->ExecuteScript("CREATE TABLE T (A VARCHAR(20), B VARCHAR(20), N INTEGER UNIQUE)");
      auto ds = std::make_unique<TSQLiteDataSet>(nullptr);
      ds->SetConnection(FConn);
      ds->SetTableName("T");
      FDs = std::move(ds);
    }
    FDs->Open();
  }

  void Add(const TVariant& a, const TVariant& b) {
    FDs->Append();
    FDs->FieldByName("A").SetValue(a);
    FDs->FieldByName("B").SetValue(b);
    FDs->FieldByName("N").SetAsInteger(++FNext);
    FDs->Post();
  }

  // Every look-up over A, B and A;B with the keys in use agrees with a scan,
  // before and after other look-ups have built the indexes.
  void ExpectAgreesWithScan(const std::string& step) {
    SCOPED_TRACE(step);
    const std::vector<TVariant> values = {TVariant(std::string("a")), TVariant(std::string("b")),
                                          TVariant(std::string("c")), TVariant(std::string("")), TVariant()};
    struct TQuery {
      std::vector<std::string> Fields;
      std::vector<TVariant> Keys;
    };
    std::vector<TQuery> queries;
    for (const TVariant& a : values) {
      queries.push_back({{"A"}, {a}});
      queries.push_back({{"B"}, {a}});
      for (const TVariant& b : values) queries.push_back({{"A", "B"}, {a, b}});
    }
    for (const TQuery& q : queries) {
      const std::string names = q.Fields.size() == 1 ? q.Fields[0] : q.Fields[0] + ";" + q.Fields[1];
      const TVariant key = q.Keys.size() == 1 ? q.Keys[0] : TVariant(q.Keys);
      SCOPED_TRACE(names + " = " + q.Keys[0].AsString() + (q.Keys.size() > 1 ? "," + q.Keys[1].AsString() : ""));
      const TExpected expected = Scan(*FDs, q.Fields, q.Keys);
      EXPECT_EQ(FDs->MatchingRecords(names, key), expected.Records);
      FDs->Last();
      const bool found = FDs->Locate(names, key);
      ASSERT_EQ(found, !expected.Records.empty());
      if (found) {
        EXPECT_EQ(FDs->RecNo(), expected.Records.front());
        EXPECT_FALSE(FDs->Eof());
      } else {
        EXPECT_EQ(FDs->RecNo(), FDs->RecordCount() - 1);  // stays where it was
        EXPECT_TRUE(FDs->Eof());
      }
    }
  }

  std::shared_ptr<TSQLiteConnection> FConn;
  std::unique_ptr<TDataSet> FDs;
  TMemDataSet* FMem = nullptr;
  int FNext = 0;
};

TEST_P(IndexedLocate, FirstMatchThroughEveryKindOfChange) {
  using S = std::string;
  struct TStep {
    const char* Name;
    std::function<void(IndexedLocate&)> Do;
  };
  auto at = [](IndexedLocate& t, int r) { t.FDs->SetRecNo(r); };
  const std::vector<TStep> steps = {
      {"rows with duplicate, empty and null keys",
       [](IndexedLocate& t) {
         t.Add(TVariant(S("a")), TVariant(S("b")));
         t.Add(TVariant(S("b")), TVariant(S("a")));
         t.Add(TVariant(S("a")), TVariant(S("b")));
         t.Add(TVariant(S("")), TVariant());
         t.Add(TVariant(), TVariant(S("c")));
         t.Add(TVariant(S("a")), TVariant(S("c")));
       }},
      {"append a new first-match candidate at the end",
       [](IndexedLocate& t) { t.Add(TVariant(S("c")), TVariant(S("c"))); }},
      {"edit the first match away",
       [&](IndexedLocate& t) {
         at(t, 0);
         t.FDs->Edit();
         t.FDs->FieldByName("A").SetAsString("c");
         t.FDs->Post();
       }},
      {"edit a later row into an earlier key",
       [&](IndexedLocate& t) {
         at(t, 5);
         t.FDs->Edit();
         t.FDs->FieldByName("B").SetAsString("b");
         t.FDs->Post();
       }},
      {"edit a key to null and to empty",
       [&](IndexedLocate& t) {
         at(t, 1);
         t.FDs->Edit();
         t.FDs->FieldByName("A").Clear();
         t.FDs->Post();
         at(t, 4);
         t.FDs->Edit();
         t.FDs->FieldByName("A").SetAsString("");
         t.FDs->Post();
       }},
      {"edit only a field outside the keys",
       [&](IndexedLocate& t) {
         at(t, 2);
         t.FDs->Edit();
         t.FDs->FieldByName("N").SetAsInteger(1000);
         t.FDs->Post();
       }},
      {"delete the first row",
       [&](IndexedLocate& t) {
         at(t, 0);
         t.FDs->Delete();
       }},
      {"delete a middle row",
       [&](IndexedLocate& t) {
         at(t, 2);
         t.FDs->Delete();
       }},
      {"delete the last row",
       [](IndexedLocate& t) {
         t.FDs->Last();
         t.FDs->Delete();
       }},
      {"cancel an insert and an edit",
       [&](IndexedLocate& t) {
         t.FDs->Append();
         t.FDs->FieldByName("A").SetAsString("a");
         t.FDs->Cancel();
         at(t, 0);
         t.FDs->Edit();
         t.FDs->FieldByName("A").SetAsString("b");
         t.FDs->Cancel();
       }},
      {"a refused edit and a refused insert change nothing",
       [&](IndexedLocate& t) {
         at(t, 1);
         const std::int64_t taken = t.FDs->FieldByName("N").AsInteger();  // unique in the SQLite table
         at(t, 0);
         t.FDs->Edit();
         t.FDs->FieldByName("A").SetAsString("b");
         t.FDs->FieldByName("N").SetAsInteger(taken);
         if (t.FMem != nullptr) t.FMem->SetFailWrites("refused");
         EXPECT_THROW(t.FDs->Post(), EDatabaseError);
         t.FDs->Cancel();
         t.FDs->Append();
         t.FDs->FieldByName("A").SetAsString("a");
         t.FDs->FieldByName("N").SetAsInteger(taken);
         EXPECT_THROW(t.FDs->Post(), EDatabaseError);
         t.FDs->Cancel();
         if (t.FMem != nullptr) t.FMem->SetFailWrites("");
       }},
      {"close and open",
       [](IndexedLocate& t) {
         t.FDs->Close();
         t.FDs->Open();
       }},
      {"refresh, then append after it",
       [](IndexedLocate& t) {
         t.FDs->Refresh();
         t.Add(TVariant(S("b")), TVariant(S("b")));
       }},
      {"delete everything",
       [](IndexedLocate& t) {
         while (!t.FDs->IsEmpty()) t.FDs->Delete();
       }},
      {"rows again after empty", [](IndexedLocate& t) { t.Add(TVariant(S("a")), TVariant(S("a"))); }},
  };
  ExpectAgreesWithScan("empty");
  for (const TStep& s : steps) {
    s.Do(*this);
    ExpectAgreesWithScan(s.Name);
  }
}

TEST_P(IndexedLocate, ARandomRunOfChangesAgreesWithAScan) {
  std::mt19937 random(7);
  const std::vector<TVariant> keys = {TVariant(std::string("a")), TVariant(std::string("b")),
                                      TVariant(std::string("c")), TVariant()};
  auto pick = [&] { return keys[random() % keys.size()]; };
  for (int i = 0; i < 12; ++i) Add(pick(), pick());
  ExpectAgreesWithScan("start");  // builds the indexes
  for (int step = 0; step < 150; ++step) {
    const unsigned op = random() % 3;
    if (op == 0 || FDs->IsEmpty()) {
      Add(pick(), pick());
    } else {
      FDs->SetRecNo(static_cast<int>(random() % static_cast<unsigned>(FDs->RecordCount())));
      if (op == 1) {
        FDs->Edit();
        FDs->FieldByName(random() % 2 == 0 ? "A" : "B").SetValue(pick());
        FDs->Post();
      } else {
        FDs->Delete();
      }
    }
    if (step % 10 == 9) ExpectAgreesWithScan("step " + std::to_string(step));
  }
}

TEST_P(IndexedLocate, OtherOptionsAndTypesStillScan) {
  Add(TVariant(std::string("Alpha")), TVariant(std::string("x")));
  Add(TVariant(std::string("alpha")), TVariant(std::string("y")));
  ASSERT_TRUE(FDs->Locate("A", TVariant(std::string("alpha"))));  // builds the index over A
  EXPECT_EQ(FDs->RecNo(), 1);
  ASSERT_TRUE(FDs->Locate("A", TVariant(std::string("ALPHA")), {true, false}));
  EXPECT_EQ(FDs->RecNo(), 0);
  ASSERT_TRUE(FDs->Locate("A", TVariant(std::string("al")), {false, true}));
  EXPECT_EQ(FDs->RecNo(), 1);
  ASSERT_TRUE(FDs->Locate("N", TVariant(std::string("2"))));  // typed: "2" is the integer 2
  EXPECT_EQ(FDs->RecNo(), 1);
  EXPECT_FALSE(FDs->Locate("N", TVariant(std::string("two"))));
  EXPECT_EQ(FDs->MatchingRecords(
                "A;N", TVariant(std::vector<TVariant>{TVariant(std::string("Alpha")), TVariant(std::int64_t{1})})),
            std::vector<int>{0});
}

INSTANTIATE_TEST_SUITE_P(Backends, IndexedLocate, ::testing::Values(TBackend::Mem, TBackend::SQLite),
                         [](const auto& info) { return info.param == TBackend::Mem ? "Mem" : "SQLite"; });

}  // namespace
}  // namespace quelm
