// The connection interface on both stores: tables made from a definition,
// the program's own statements written once in the store's dialect, the
// schema version and the exclusive transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/DB.h>
#include "tests/support/TestDatabase.h"

namespace quelm {
namespace {

struct TStoreParam {
  std::string Name;
  bool PostgreSQL = false;
  friend void PrintTo(const TStoreParam& p, std::ostream* os) { *os << p.Name; }
};

// A table with every part a definition can have; its name needs quoting.
TDBTableDef Entries() {
  using F = TFieldType;
  TDBColumnDef seq("Seq", F::ftLargeint);
  seq.Generated = true;
  TDBTableDef t("Entry \"log\"",
                {seq, TDBColumnDef("Name", F::ftString, 20, true),
                 TDBColumnDef("Note", F::ftString, 0, true, TVariant("it's empty")),
                 TDBColumnDef("Count", F::ftInteger, 0, true, TVariant(std::int64_t{7})),
                 TDBColumnDef("Big", F::ftLargeint),
                 TDBColumnDef("Day", F::ftDate), TDBColumnDef("At", F::ftTime), TDBColumnDef("Score", F::ftFloat),
                 TDBColumnDef("Flag", F::ftBoolean), TDBColumnDef("Memo", F::ftMemo)},
                {"Seq"});
  t.Checks = {{"NameNotEmpty", QuoteIdentifier("Name") + " <> ''"}};
  t.Indexes = {{"EntryByName", {"Name", "Seq"}}};
  t.RefuseUpdates = "Entries stay as written.";
  return t;
}

class Connection : public ::testing::TestWithParam<TStoreParam> {
 protected:
  void SetUp() override {
    if (GetParam().PostgreSQL && !test_support::PgAvailable()) GTEST_SKIP() << "no PostgreSQL server configured";
    FDb = std::make_unique<test_support::TTestDatabase>(GetParam().PostgreSQL, "connection_");
    FConnection = FDb->Open();
  }
  std::vector<std::vector<TVariant>> Rows(const std::string& sql, const std::vector<TVariant>& params = {}) {
    std::vector<std::vector<TVariant>> rows;
    FConnection->Query(sql, params, [&](const std::vector<TVariant>& row) { rows.push_back(row); });
    return rows;
  }
  std::string P(std::size_t n) const { return FConnection->SQL().Parameter(n); }

  std::unique_ptr<test_support::TTestDatabase> FDb;
  std::shared_ptr<TDBConnection> FConnection;
};

TEST_P(Connection, ATableMadeFromItsDefinitionBehavesAsDefined) {
  const TDBTableDef def = Entries();
  FConnection->CreateTable(def);
  FConnection->CreateTable(def);  // already there: nothing happens
  FConnection->SetCheckMessage("NameNotEmpty", "A name is needed.");
  const std::vector<TFieldDef> columns = FConnection->TableColumns(def.Name);
  ASSERT_EQ(columns.size(), def.Columns.size()) << "no column of the store's own among the fields";
  EXPECT_EQ(columns[1].DataType, TFieldType::ftString);
  EXPECT_EQ(columns[1].Size, 20);
  EXPECT_TRUE(columns[1].Required);
  EXPECT_FALSE(columns[2].Required) << "a default fills it";
  for (std::size_t i : {4u, 5u, 6u, 7u, 8u, 9u}) EXPECT_EQ(columns[i].DataType, def.Columns[i].DataType) << i;

  TComponent owner(nullptr);
  TDataSet* ds = FConnection->CreateTableDataSet(owner, def.Name, "");
  ds->Open();
  for (const char* name : {"first", "second"}) {
    ds->Append();
    ds->FieldByName("Name").SetAsString(name);
    ds->Post();
  }
  ds->First();
  const std::int64_t first = ds->FieldByName("Seq").AsInteger();
  EXPECT_EQ(ds->FieldByName("Note").AsString(), "it's empty");
  EXPECT_EQ(ds->FieldByName("Count").AsInteger(), 7);
  ds->Next();
  EXPECT_GT(ds->FieldByName("Seq").AsInteger(), first) << "the store numbers rows in order";

  ds->Edit();
  ds->FieldByName("Note").SetAsString("changed");
  try {
    ds->Post();
    ADD_FAILURE() << "an update was let through";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Entries stay as written."), std::string::npos) << e.what();
  }
  ds->Cancel();
  ds->Append();
  ds->FieldByName("Name").SetAsString("");
  try {
    ds->Post();
    ADD_FAILURE() << "an empty name was stored";
  } catch (const EDatabaseConstraintError& e) {
    EXPECT_EQ(e.UserMessage(), "A name is needed.");
  }
  ds->Cancel();
  ds->Last();
  ds->Delete();  // rows may still be removed
  EXPECT_EQ(ds->RecordCount(), 1);
}

TEST_P(Connection, StatementsAreWrittenOnceForBothStores) {
  using F = TFieldType;
  TDBTableDef def("Counts",
                  {TDBColumnDef("Key", F::ftString, 40, true), TDBColumnDef("N", F::ftInteger),
                   TDBColumnDef("Score", F::ftFloat), TDBColumnDef("Flag", F::ftBoolean)},
                  {"Key"});
  def.ForDataSets = false;
  FConnection->CreateTable(def);
  const TSQLDialect& sql = FConnection->SQL();
  const std::string insert = "INSERT INTO \"Counts\" (\"Key\", \"N\", \"Score\", \"Flag\") VALUES (" + P(1) + ", " +
                             P(2) + ", " + P(3) + ", " + P(4) + ")";
  EXPECT_EQ(FConnection->Query(insert, {TVariant("Alpha"), TVariant(std::int64_t{2}), TVariant(0.5), TVariant(true)}),
            1);
  // A value is bound, never read as SQL.
  const std::string hostile = "x'); DROP TABLE \"Counts\"; --";
  FConnection->Query(insert, {TVariant(hostile), TVariant(), TVariant(), TVariant(false)});
  EXPECT_EQ(FConnection->Query(sql.InsertIgnoringTakenKey("Counts", {"Key", "N"}),
                               {TVariant("Alpha"), TVariant(std::int64_t{99})}),
            0)
      << "a taken key is left alone";

  const auto rows = Rows("SELECT \"Key\", \"N\", \"Score\", \"Flag\", " + std::string(sql.NowMicroseconds) +
                         " FROM \"Counts\" WHERE \"Key\" " + std::string(sql.CaseInsensitiveLike) + " " + P(1) +
                         " ORDER BY \"Key\"" + std::string(sql.LockRows),
                         {TVariant("ALPHA")});
  ASSERT_EQ(rows.size(), 1u) << "LIKE ignoring letter case";
  EXPECT_EQ(rows[0][0].AsString(), "Alpha");
  EXPECT_EQ(rows[0][1].Type(), TVarType::Integer);
  EXPECT_EQ(rows[0][1].AsInteger(), 2);
  EXPECT_EQ(rows[0][2].Type(), TVarType::Float);
  EXPECT_DOUBLE_EQ(rows[0][2].AsFloat(), 0.5);
  EXPECT_TRUE(rows[0][3].AsBoolean()) << "a boolean, or the integer SQLite keeps";
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LT(std::abs(rows[0][4].AsInteger() - now), std::int64_t{60} * 1000000) << "the store's clock, in us";

  const auto hostileRow = Rows("SELECT \"N\" FROM \"Counts\" WHERE \"Key\" = " + P(1), {TVariant(hostile)});
  ASSERT_EQ(hostileRow.size(), 1u);
  EXPECT_TRUE(hostileRow[0][0].IsNull());
  EXPECT_EQ(FConnection->Query("DELETE FROM \"Counts\" WHERE \"N\" IS NULL", {}), 1);
}

TEST_P(Connection, TheSchemaVersionChangesOnlyWithItsTransaction) {
  EXPECT_EQ(FConnection->SchemaVersion(), 0);
  EXPECT_THROW(FConnection->InExclusiveTransaction("connection test",
                                                   [&] {
                                                     FConnection->SetSchemaVersion(2);
                                                     throw EDatabaseError("stop");
                                                   }),
               EDatabaseError);
  EXPECT_EQ(FConnection->SchemaVersion(), 0);
  FConnection->InExclusiveTransaction("connection test", [&] { FConnection->SetSchemaVersion(2); });
  EXPECT_EQ(FDb->Open()->SchemaVersion(), 2);
}

TEST_P(Connection, ChecksAddedToAnOldTableKeepItsRows) {
  TDBTableDef def("People",
                  {TDBColumnDef("Name", TFieldType::ftString, 20, true), TDBColumnDef("Age", TFieldType::ftInteger)},
                  {"Name"});
  FConnection->CreateTable(def);
  for (const char* name : {"", "ann"})
    FConnection->Query("INSERT INTO \"People\" (\"Name\", \"Age\") VALUES (" + P(1) + ", 30)", {TVariant(name)});
  def.Checks = {{"PersonNamed", QuoteIdentifier("Name") + " <> ''"}};
  FConnection->InTransaction([&] { FConnection->AddChecks(def); });
  FConnection->SetCheckMessage("PersonNamed", "Name them.");
  EXPECT_EQ(Rows("SELECT \"Name\" FROM \"People\" ORDER BY \"Name\"").size(), 2u) << "the rows as they were";
  try {
    FConnection->Query("INSERT INTO \"People\" (\"Name\") VALUES (" + P(1) + ")", {TVariant("")});
    ADD_FAILURE() << "the check was not added";
  } catch (const EDatabaseConstraintError& e) {
    EXPECT_EQ(e.UserMessage(), "Name them.");
  }
}

// A logged table records each committed change once, in commit order, with
// the key values a changed or removed row had; a change of a column nobody
// watches, or one its transaction undid, leaves nothing.
TEST_P(Connection, AChangeLogRecordsEachCommittedChangeWithTheKeysItHad) {
  FConnection->CreateChangeLog("Changes");
  using F = TFieldType;
  TDBTableDef def("Pairs",
                  {TDBColumnDef("A", F::ftString, 20, true), TDBColumnDef("B", F::ftString, 20, true),
                   TDBColumnDef("Shown", F::ftString), TDBColumnDef("Count", F::ftInteger)},
                  {"A", "B"});
  def.ChangeLog = {"Changes", {"A", "B"}, {"Shown"}};
  FConnection->CreateTable(def);
  FConnection->CreateTable(def);  // again: the triggers are not doubled
  FConnection->CreateChangeLog("Changes");
  const std::string insert = "INSERT INTO \"Pairs\" (\"A\", \"B\", \"Count\") VALUES (" + P(1) + ", " + P(2) + ", 0)";
  const auto rowid = [&](const char* a) {
    return Rows("SELECT rowid FROM \"Pairs\" WHERE \"A\" = " + P(1), {TVariant(a)}).at(0).at(0).AsInteger();
  };
  FConnection->InTransaction([&] {
    FConnection->Query(insert, {TVariant("ann"), TVariant("read")});
    FConnection->Query(insert, {TVariant("bob"), TVariant("read")});
  });
  const std::int64_t ann = rowid("ann"), bob = rowid("bob");
  FConnection->Query("UPDATE \"Pairs\" SET \"Shown\" = 'yes' WHERE \"A\" = 'ann'", {});
  FConnection->Query("UPDATE \"Pairs\" SET \"Count\" = 5", {});  // watched by nobody
  FConnection->Query("UPDATE \"Pairs\" SET \"A\" = 'bea' WHERE \"A\" = 'bob'", {});
  EXPECT_THROW(FConnection->InTransaction([&] {
                 FConnection->Query(insert, {TVariant("cid"), TVariant("read")});
                 throw EDatabaseError("undone");
               }),
               EDatabaseError);
  FConnection->Query("DELETE FROM \"Pairs\" WHERE \"A\" = 'ann'", {});
  FDb->Open()->Query(insert, {TVariant("dan"), TVariant("write")});  // another connection's

  const auto log = Rows("SELECT \"Version\", \"TableName\", \"RowKey\", \"Old1\", \"Old2\" FROM \"Changes\" ORDER BY "
                        "\"Version\"");
  const auto text = [](const TVariant& v) { return v.IsNull() ? std::string("-") : v.AsString(); };
  std::vector<std::string> seen;
  std::int64_t last = 0;
  for (const auto& row : log) {
    EXPECT_GT(row[0].AsInteger(), last);
    last = row[0].AsInteger();
    seen.push_back(text(row[1]) + " " + std::to_string(row[2].AsInteger()) + " " + text(row[3]) + " " + text(row[4]));
  }
  const std::string a = std::to_string(ann), b = std::to_string(bob), d = std::to_string(rowid("dan"));
  EXPECT_EQ(seen, (std::vector<std::string>{"Pairs " + a + " - -", "Pairs " + b + " - -", "Pairs " + a + " ann read",
                                            "Pairs " + b + " bob read", "Pairs " + a + " ann read",
                                            "Pairs " + d + " - -"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, Connection,
                         ::testing::Values(TStoreParam{"SQLite", false}, TStoreParam{"PostgreSQL", true}),
                         [](const ::testing::TestParamInfo<TStoreParam>& info) { return info.param.Name; });

}  // namespace
}  // namespace quelm
