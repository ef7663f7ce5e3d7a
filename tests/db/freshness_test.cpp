// Whether an open dataset's rows still show its store (RefreshIfStale), and
// the index behind exact look-ups: the same first match as a scan, through
// every kind of change of the rows.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/MemDS.h>
#include "tests/support/CountingDataSet.h"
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
