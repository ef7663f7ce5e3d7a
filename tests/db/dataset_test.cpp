// One dataset suite, run against the in-memory table, the SQLite table and
// the PostgreSQL table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <quelm/platform/db/PgDS.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/MemDS.h>
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

// The users table every backend offers: UserName is required and unique.
class Store {
 public:
  virtual ~Store() = default;
  virtual TDataSet& DataSet() = 0;
  // Closes the dataset and reads the store again through a new cursor where
  // the backend allows it.
  virtual void Reopen() = 0;
  // Closes the dataset and opens it reading its rows in the order of
  // `field`, letter case aside; false where the backend has no such order.
  virtual bool OpenOrderedBy(const std::string& field) = 0;
};

class MemStore : public Store {
 public:
  MemStore() {
    FDs.AddFieldDef("UserName", TFieldType::ftString, 50, true);
    FDs.AddFieldDef("FullName", TFieldType::ftWideString, 100);
    FDs.AddFieldDef("Enabled", TFieldType::ftBoolean);
    FDs.AddFieldDef("AccessCount", TFieldType::ftInteger);
    FDs.AddFieldDef("Small", TFieldType::ftSmallint);
    FDs.AddFieldDef("Big", TFieldType::ftLargeint);
    FDs.AddFieldDef("Score", TFieldType::ftFloat);
    FDs.AddFieldDef("Created", TFieldType::ftDate);
    FDs.AddFieldDef("LastTime", TFieldType::ftTime);
    FDs.AddFieldDef("Stamp", TFieldType::ftDateTime);
    FDs.AddFieldDef("Code", TFieldType::ftFixedChar, 4);
    FDs.AddFieldDef("Notes", TFieldType::ftMemo);
    FDs.AddUniqueKey({"UserName"});
  }
  TDataSet& DataSet() override { return FDs; }
  void Reopen() override {
    FDs.Close();
    FDs.Open();
  }
  bool OpenOrderedBy(const std::string&) override { return false; }

 private:
  TMemDataSet FDs{nullptr};
};

class SQLiteStore : public Store {
 public:
  SQLiteStore() : FPath(test_support::FreshDbPath("dataset_users_")) {
    auto c = TSQLiteConnection::Open(FPath);
    c->ExecuteScript(
        "CREATE TABLE Users (UserName VARCHAR(50) NOT NULL UNIQUE, FullName NVARCHAR(100), Enabled BOOLEAN,"
        " AccessCount INTEGER, Small SMALLINT, Big BIGINT, Score FLOAT, Created DATE, LastTime TIME,"
        " Stamp DATETIME, Code CHAR(4), Notes TEXT)");
    Make();
  }
  TDataSet& DataSet() override { return *FDs; }
  void Reopen() override {
    FDs->Close();
    Make();
    FDs->Open();
  }
  bool OpenOrderedBy(const std::string& field) override {
    FDs->Close();
    FDs->SetOrderField(field);
    FDs->Open();
    return true;
  }

 private:
  void Make() {
    FDs = std::make_unique<TSQLiteDataSet>(nullptr);
    FDs->SetConnection(TSQLiteConnection::Open(FPath));
    FDs->SetTableName("Users");
  }
  std::string FPath;
  std::unique_ptr<TSQLiteDataSet> FDs;
};

// The same table on a server: a domain stands for the national-character
// type, which PostgreSQL spells no differently from varchar (unbounded here:
// PostgreSQL enforces a length that SQLite only records, and the suite writes
// long names), and the rowid gives the rows the insertion order SQLite's
// rowid gives them.
class PgStore : public Store {
 public:
  PgStore() : FDb(true, "dataset_users_") {
    FDb.OpenPg()->ExecuteScript(
        "CREATE DOMAIN nvarchar_text AS varchar;"
        "CREATE TABLE \"Users\" (rowid bigint GENERATED ALWAYS AS IDENTITY, \"UserName\" varchar(50) NOT NULL UNIQUE,"
        " \"FullName\" nvarchar_text, \"Enabled\" boolean, \"AccessCount\" integer, \"Small\" smallint,"
        " \"Big\" bigint, \"Score\" double precision, \"Created\" date, \"LastTime\" time, \"Stamp\" timestamp,"
        " \"Code\" char(4), \"Notes\" text)");
    Make();
  }
  TDataSet& DataSet() override { return *FDs; }
  void Reopen() override {
    FDs->Close();
    Make();
    FDs->Open();
  }
  bool OpenOrderedBy(const std::string& field) override {
    FDs->Close();
    FDs->SetOrderField(field);
    FDs->Open();
    return true;
  }

 private:
  void Make() {
    FDs = std::make_unique<TPgDataSet>(nullptr);
    FDs->SetConnection(FDb.OpenPg());
    FDs->SetTableName("Users");
  }
  test_support::TTestDatabase FDb;
  std::unique_ptr<TPgDataSet> FDs;
};

struct Backend {
  std::string Name;
  std::function<std::unique_ptr<Store>()> Make;
  bool NeedsServer = false;
  friend void PrintTo(const Backend& b, std::ostream* os) { *os << b.Name; }
};

class DataSetSuite : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().NeedsServer && !test_support::PgAvailable()) GTEST_SKIP() << "no PostgreSQL server configured";
    FStore = GetParam().Make();
    ds().Open();
  }
  TDataSet& ds() { return FStore->DataSet(); }
  TField& F(const char* name) { return ds().FieldByName(name); }
  void AddUser(const std::string& name, const std::string& full = "", std::int64_t count = 0) {
    ds().Append();
    F("UserName").SetAsString(name);
    if (!full.empty()) F("FullName").SetAsString(full);
    F("AccessCount").SetAsInteger(count);
    ds().Post();
  }
  void AddThree() {
    AddUser("alice", "Alice Smith", 1);
    AddUser("bob", "Bob Jones", 2);
    AddUser("carol", "Carol King", 3);
  }
  std::string Names() {
    std::string out;
    for (ds().First(); !ds().Eof(); ds().Next()) out += F("UserName").AsString() + ";";
    return out;
  }
  std::unique_ptr<Store> FStore;
};

TEST_P(DataSetSuite, EmptyDataSetIsAtBothEnds) {
  EXPECT_TRUE(ds().Active());
  EXPECT_EQ(ds().State(), TDataSetState::dsBrowse);
  EXPECT_TRUE(ds().Eof());
  EXPECT_TRUE(ds().Bof());
  EXPECT_TRUE(ds().IsEmpty());
  EXPECT_EQ(ds().RecNo(), -1);
  EXPECT_TRUE(F("UserName").IsNull());
  EXPECT_EQ(F("UserName").AsString(), "");
  ds().Next();
  EXPECT_TRUE(ds().Eof());
  EXPECT_THROW(ds().Delete(), EDatabaseError);
}

TEST_P(DataSetSuite, NavigatesLikeAClassicCursor) {
  AddThree();
  ds().Close();
  ds().Open();
  EXPECT_EQ(ds().RecordCount(), 3);
  EXPECT_FALSE(ds().Eof());
  EXPECT_TRUE(ds().Bof());
  EXPECT_EQ(F("UserName").AsString(), "alice");
  ds().Next();
  EXPECT_FALSE(ds().Bof());
  EXPECT_EQ(F("UserName").AsString(), "bob");
  ds().Next();
  EXPECT_FALSE(ds().Eof());
  EXPECT_EQ(ds().RecNo(), 2);
  ds().Next();  // past the last: Eof, still on the last record
  EXPECT_TRUE(ds().Eof());
  EXPECT_EQ(F("UserName").AsString(), "carol");
  ds().Prior();
  EXPECT_FALSE(ds().Eof());
  EXPECT_EQ(F("UserName").AsString(), "bob");
  ds().Prior();
  ds().Prior();
  EXPECT_TRUE(ds().Bof());
  EXPECT_EQ(F("UserName").AsString(), "alice");
  ds().Last();
  EXPECT_TRUE(ds().Eof());
  EXPECT_EQ(F("UserName").AsString(), "carol");
  ds().SetRecNo(1);
  EXPECT_EQ(F("UserName").AsString(), "bob");
  EXPECT_THROW(ds().SetRecNo(3), EDatabaseError);
  EXPECT_EQ(Names(), "alice;bob;carol;");
}

TEST_P(DataSetSuite, TypedFieldsSurviveReopening) {
  ds().Append();
  F("UserName").SetAsString("alice");
  F("FullName").SetAsString("Al\xC3\xAF\x63\x65 \"Q\"");
  F("Enabled").SetAsBoolean(true);
  F("AccessCount").SetAsInteger(2147483647);
  F("Small").SetAsString("-32768");
  F("Big").SetAsInteger(9000000000LL);
  F("Score").SetAsFloat(2.5);
  F("Created").SetAsDateTime(EncodeDate(2024, 2, 29));
  F("LastTime").SetAsString("13:45:10");
  F("Stamp").SetAsString("2023-12-31 23:59:58");
  F("Code").SetAsString("AB12");
  F("Notes").SetAsString("line1\nline2");
  ds().Post();
  FStore->Reopen();
  ASSERT_EQ(ds().RecordCount(), 1);
  EXPECT_EQ(F("FullName").AsString(), "Al\xC3\xAF\x63\x65 \"Q\"");
  EXPECT_TRUE(F("Enabled").AsBoolean());
  EXPECT_EQ(F("Enabled").AsString(), "true");
  EXPECT_EQ(F("Enabled").Value().Type(), TVarType::Boolean);
  EXPECT_EQ(F("AccessCount").AsInteger(), 2147483647);
  EXPECT_EQ(F("Small").AsInteger(), -32768);
  EXPECT_EQ(F("Big").Value(), TVariant(std::int64_t{9000000000LL}));
  EXPECT_DOUBLE_EQ(F("Score").AsFloat(), 2.5);
  EXPECT_EQ(F("Score").AsString(), "2.5");
  EXPECT_EQ(F("Created").AsDateTime(), EncodeDate(2024, 2, 29));
  EXPECT_EQ(F("Created").AsString(), "2024-02-29");
  EXPECT_EQ(F("LastTime").AsString(), "13:45:10");
  EXPECT_EQ(F("Stamp").AsString(), "2023-12-31 23:59:58");
  EXPECT_EQ(F("Stamp").Value().Type(), TVarType::DateTime);
  EXPECT_EQ(F("Code").AsString(), "AB12");
  EXPECT_EQ(F("Notes").AsString(), "line1\nline2");
  EXPECT_EQ(F("Notes").DataType(), TFieldType::ftMemo);
  EXPECT_EQ(F("Code").DataType(), TFieldType::ftFixedChar);
  EXPECT_EQ(F("FullName").DataType(), TFieldType::ftWideString);
  EXPECT_EQ(F("UserName").DataType(), TFieldType::ftString);
  EXPECT_EQ(F("Small").DataType(), TFieldType::ftSmallint);
  EXPECT_EQ(F("Big").DataType(), TFieldType::ftLargeint);
  EXPECT_TRUE(F("UserName").Required());
}

TEST_P(DataSetSuite, FieldConversionsFollowTheFieldType) {
  ds().Append();
  struct Case {
    const char* Field;
    const char* Input;
    const char* Shown;
  };
  const Case ok[] = {
      {"Enabled", "T", "true"},       {"Enabled", "f", "false"},     {"Enabled", "1", "true"},
      {"Enabled", "FALSE", "false"},  {"Enabled", "True", "true"},   {"AccessCount", " 42 ", "42"},
      {"Score", "-1e3", "-1000"},     {"Created", "2020-01-02", "2020-01-02"},
      {"Stamp", "2020-01-02T03:04:05", "2020-01-02 03:04:05"},      {"AccessCount", "", ""},
  };
  for (const auto& c : ok) {
    F(c.Field).SetAsString(c.Input);
    EXPECT_EQ(F(c.Field).AsString(), c.Shown) << c.Field << " <- " << c.Input;
  }
  const Case bad[] = {{"Enabled", "yes please", ""}, {"AccessCount", "12x", ""}, {"Small", "40000", ""},
                      {"AccessCount", "3000000000", ""}, {"Score", "abc", ""},     {"Created", "2020-13-45", ""}};
  for (const auto& c : bad) EXPECT_THROW(F(c.Field).SetAsString(c.Input), EConvertError) << c.Field << " <- " << c.Input;
  // A date field keeps only the date, a time field only the time of day.
  F("Created").SetAsDateTime(TDateTime{45000.75});
  EXPECT_EQ(F("Created").AsDateTime(), TDateTime{45000.0});
  F("LastTime").SetAsDateTime(TDateTime{45000.5});
  EXPECT_EQ(F("LastTime").AsString(), "12:00:00");
  F("UserName").SetValue(TVariant(std::int64_t{7}));
  EXPECT_EQ(F("UserName").Value(), TVariant("7"));
  ds().Cancel();
}

TEST_P(DataSetSuite, FieldLookup) {
  EXPECT_EQ(&ds().FieldByName("username"), ds().FindField("USERNAME"));
  EXPECT_EQ(ds().FindField("Nope"), nullptr);
  try {
    ds().FieldByName("Nope");
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'Nope' not found");
  }
  TStringList names;
  ds().GetFieldNames(names);
  ASSERT_EQ(names.Count(), 12);
  EXPECT_EQ(names[0], "UserName");
  EXPECT_EQ(names[11], "Notes");
  ds().Close();
  names.Clear();
  ds().GetFieldNames(names);  // both stores can describe themselves while closed
  EXPECT_EQ(names.Count(), 12);
  EXPECT_EQ(ds().FindField("UserName"), nullptr);
}

TEST_P(DataSetSuite, EditCancelAndPostInEveryState) {
  AddThree();
  // Writing needs the edit or insert state.
  EXPECT_THROW(F("FullName").SetAsString("x"), EDatabaseError);
  EXPECT_THROW(ds().Post(), EDatabaseError);
  ds().Cancel();  // nothing pending: nothing to do
  EXPECT_EQ(ds().State(), TDataSetState::dsBrowse);

  ds().First();
  ds().Edit();
  EXPECT_EQ(ds().State(), TDataSetState::dsEdit);
  F("FullName").SetAsString("Changed");
  ds().Edit();  // already editing: the change stays
  EXPECT_EQ(F("FullName").AsString(), "Changed");
  ds().Cancel();
  EXPECT_EQ(F("FullName").AsString(), "Alice Smith");

  ds().Edit();
  F("FullName").SetAsString("Alice Cooper");
  ds().Post();
  EXPECT_EQ(ds().State(), TDataSetState::dsBrowse);

  // Leaving a record being edited posts it.
  ds().Next();
  ds().Edit();
  F("AccessCount").SetAsInteger(20);
  ds().Next();
  EXPECT_EQ(ds().State(), TDataSetState::dsBrowse);

  // Insert: Edit stays inserting; Cancel returns to where Append came from.
  ds().First();
  ds().Append();
  EXPECT_EQ(ds().State(), TDataSetState::dsInsert);
  EXPECT_FALSE(ds().Eof());
  EXPECT_TRUE(F("UserName").IsNull());
  ds().Edit();
  EXPECT_EQ(ds().State(), TDataSetState::dsInsert);
  F("UserName").SetAsString("dave");
  ds().Cancel();
  EXPECT_EQ(F("UserName").AsString(), "alice");
  EXPECT_EQ(ds().RecordCount(), 3);

  // Delete while inserting cancels the insert.
  ds().Append();
  F("UserName").SetAsString("dave");
  ds().Delete();
  EXPECT_EQ(ds().State(), TDataSetState::dsBrowse);
  EXPECT_EQ(ds().RecordCount(), 3);

  FStore->Reopen();
  EXPECT_EQ(Names(), "alice;bob;carol;");
  ds().First();
  EXPECT_EQ(F("FullName").AsString(), "Alice Cooper");
  ds().Next();
  EXPECT_EQ(F("AccessCount").AsInteger(), 20);
}

TEST_P(DataSetSuite, EditOnEmptyDataSetInserts) {
  ds().Edit();
  EXPECT_EQ(ds().State(), TDataSetState::dsInsert);
  F("UserName").SetAsString("first");
  ds().Post();
  EXPECT_EQ(ds().RecordCount(), 1);
}

TEST_P(DataSetSuite, DeleteStandsOnTheNextRecord) {
  AddThree();
  ds().First();
  ds().Next();
  ds().Delete();  // bob
  EXPECT_EQ(F("UserName").AsString(), "carol");
  EXPECT_FALSE(ds().Eof());
  ds().Delete();  // carol, the last: stands on the new last with Eof
  EXPECT_TRUE(ds().Eof());
  EXPECT_EQ(F("UserName").AsString(), "alice");
  ds().Edit();
  ds().Delete();  // deleting while editing removes the record
  EXPECT_TRUE(ds().IsEmpty());
  EXPECT_TRUE(ds().Eof());
  EXPECT_TRUE(ds().Bof());
  FStore->Reopen();
  EXPECT_TRUE(ds().IsEmpty());
}

TEST_P(DataSetSuite, DeleteWhileWalkingVisitsEveryRecord) {
  AddThree();
  AddUser("dave", "", 4);
  ds().First();
  while (!ds().Eof()) {
    if (F("AccessCount").AsInteger() % 2 == 0) ds().Delete();
    else ds().Next();
  }
  EXPECT_EQ(Names(), "alice;carol;");
}

TEST_P(DataSetSuite, LocateOnOneAndSeveralFields) {
  AddThree();
  AddUser("Bobby", "Bob Jones", 9);
  ds().First();
  EXPECT_TRUE(ds().Locate("UserName", TVariant("carol")));
  EXPECT_EQ(ds().RecNo(), 2);
  EXPECT_FALSE(ds().Locate("UserName", TVariant("CAROL")));
  EXPECT_EQ(ds().RecNo(), 2);  // not found: stays
  EXPECT_TRUE(ds().Locate("UserName", TVariant("CAROL"), {.CaseInsensitive = true}));
  EXPECT_FALSE(ds().Locate("UserName", TVariant("bobb"), {.PartialKey = true}));
  EXPECT_TRUE(ds().Locate("UserName", TVariant("bobb"), {.CaseInsensitive = true, .PartialKey = true}));
  EXPECT_EQ(F("UserName").AsString(), "Bobby");
  EXPECT_TRUE(ds().Locate("FullName;AccessCount", TVariant({TVariant("Bob Jones"), TVariant(9)})));
  EXPECT_EQ(F("UserName").AsString(), "Bobby");
  EXPECT_TRUE(ds().Locate(" FullName ; AccessCount ", TVariant({TVariant("Bob Jones"), TVariant("2")})));
  EXPECT_EQ(F("UserName").AsString(), "bob");
  EXPECT_FALSE(ds().Locate("FullName;AccessCount", TVariant({TVariant("Bob Jones"), TVariant(5)})));
  EXPECT_FALSE(ds().Locate("AccessCount", TVariant("not a number")));
  EXPECT_TRUE(ds().Locate("Enabled", TVariant()));  // null matches null
  EXPECT_THROW(ds().Locate("Nope", TVariant("x")), EDatabaseError);
  EXPECT_THROW(ds().Locate("UserName;FullName", TVariant("x")), EDatabaseError);
}

// Rows read in a field's order stay in it after the dataset's own writes:
// each posted row goes where a read would put it (letter case aside, equal
// names in the order they were added, nulls where the store puts them), the
// cursor stays on it, and look-ups still find every row.
TEST_P(DataSetSuite, WrittenRowsStandWhereAReadPutsThem) {
  if (!FStore->OpenOrderedBy("FullName")) GTEST_SKIP() << "no read order";
  auto held = [&] { return Names(); };
  auto read = [&] {
    ds().Refresh();
    return Names();
  };
  auto expectPosted = [&](const char* user) {
    EXPECT_EQ(ds().State(), TDataSetState::dsBrowse);
    EXPECT_EQ(F("UserName").AsString(), user) << "the cursor stays on the row posted";
  };
  const struct {
    const char* User;
    const char* Full;  // null: left null
  } added[] = {{"u1", "bob"}, {"u2", "Carl"}, {"u3", "anna"}, {"u4", nullptr}, {"u5", "Anna"}, {"u6", "_x"}};
  for (const auto& a : added) {
    ds().Append();
    F("UserName").SetAsString(a.User);
    if (a.Full != nullptr) F("FullName").SetAsString(a.Full);
    ds().Post();
    expectPosted(a.User);
  }
  const std::string afterAdds = held();
  EXPECT_EQ(afterAdds, read());
  // Look-ups repeated often enough to be answered from an index, which the
  // moves below must keep in step.
  for (int i = 0; i < 3; ++i)
    for (const auto& a : added) ASSERT_TRUE(ds().Locate("UserName", TVariant(a.User)));

  const struct {
    const char* User;
    const char* Full;
  } renamed[] = {{"u1", "Abe"}, {"u4", "zed"}, {"u2", nullptr}, {"u3", "ANNA"}, {"u6", "_x"}};
  for (const auto& r : renamed) {
    ASSERT_TRUE(ds().Locate("UserName", TVariant(r.User)));
    ds().Edit();
    if (r.Full != nullptr) F("FullName").SetAsString(r.Full);
    else F("FullName").Clear();
    ds().Post();
    expectPosted(r.User);
  }
  const std::string afterRenames = held();
  for (const auto& a : added) {
    ASSERT_TRUE(ds().Locate("UserName", TVariant(a.User)));
    EXPECT_EQ(F("UserName").AsString(), a.User);
  }
  EXPECT_TRUE(ds().Locate("FullName", TVariant("zed")));
  EXPECT_EQ(F("UserName").AsString(), "u4");
  EXPECT_EQ(afterRenames, read());
  // Wherever the store puts a null, the rest reads _x, Abe, ANNA and Anna
  // (u3 before u5, as added), zed: '_' comes before the letters, as before
  // lower-case ones.
  std::string named = afterRenames;
  named.erase(named.find("u2;"), 3);
  EXPECT_EQ(named, "u6;u1;u3;u5;u4;");
}

TEST_P(DataSetSuite, LocatePostsAPendingEdit) {
  AddThree();
  ds().First();
  ds().Edit();
  F("FullName").SetAsString("Posted");
  EXPECT_TRUE(ds().Locate("UserName", TVariant("carol")));
  EXPECT_EQ(ds().State(), TDataSetState::dsBrowse);
  EXPECT_TRUE(ds().Locate("FullName", TVariant("Posted")));
}

TEST_P(DataSetSuite, RefusedInsertLosesNothing) {
  AddThree();
  ds().SetRecNo(1);
  ds().Append();
  F("UserName").SetAsString("bob");  // duplicate key
  F("FullName").SetAsString("Second Bob");
  try {
    ds().Post();
    ADD_FAILURE() << "a duplicate key was posted";
  } catch (const EDatabaseConstraintError& e) {
    EXPECT_EQ(e.UserMessage(), "A record with this UserName already exists.");
  }
  EXPECT_EQ(ds().State(), TDataSetState::dsInsert);
  EXPECT_EQ(F("UserName").AsString(), "bob");
  EXPECT_EQ(F("FullName").AsString(), "Second Bob");
  EXPECT_EQ(ds().RecordCount(), 3);
  F("UserName").SetAsString("bob2");  // corrected: posts
  ds().Post();
  EXPECT_EQ(ds().RecordCount(), 4);

  ds().Append();
  F("FullName").SetAsString("Nameless");  // required field left empty
  try {
    ds().Post();
    ADD_FAILURE() << "an empty required field was posted";
  } catch (const EDatabaseConstraintError& e) {
    EXPECT_EQ(e.UserMessage(), "UserName must have a value.");
  }
  EXPECT_EQ(ds().State(), TDataSetState::dsInsert);
  EXPECT_EQ(F("FullName").AsString(), "Nameless");
  ds().Cancel();
  EXPECT_EQ(F("UserName").AsString(), "bob2");
  FStore->Reopen();
  EXPECT_EQ(Names(), "alice;bob;carol;bob2;");
}

TEST_P(DataSetSuite, RefusedEditLosesNothing) {
  AddThree();
  ds().First();
  ds().Edit();
  F("UserName").SetAsString("carol");
  F("AccessCount").SetAsInteger(77);
  EXPECT_THROW(ds().Post(), EDatabaseError);
  EXPECT_EQ(ds().State(), TDataSetState::dsEdit);
  EXPECT_EQ(ds().RecNo(), 0);
  EXPECT_EQ(F("AccessCount").AsInteger(), 77);
  // Navigation would post: it is refused too, and the cursor stays.
  EXPECT_THROW(ds().Next(), EDatabaseError);
  EXPECT_EQ(ds().RecNo(), 0);
  ds().Cancel();
  EXPECT_EQ(F("UserName").AsString(), "alice");
  EXPECT_EQ(F("AccessCount").AsInteger(), 1);
  FStore->Reopen();
  EXPECT_EQ(Names(), "alice;bob;carol;");
  ds().First();
  EXPECT_EQ(F("AccessCount").AsInteger(), 1);
}

TEST_P(DataSetSuite, CloseCancelsAndOpenIsIdempotent) {
  AddThree();
  ds().Open();  // already open: nothing changes
  EXPECT_EQ(ds().RecordCount(), 3);
  ds().Append();
  F("UserName").SetAsString("pending");
  ds().Close();
  ds().Close();
  EXPECT_FALSE(ds().Active());
  EXPECT_THROW(ds().First(), EDatabaseError);
  ds().Open();
  EXPECT_EQ(ds().RecordCount(), 3);
  ds().Refresh();
  EXPECT_EQ(ds().RecordCount(), 3);
}

// Rows live in one byte buffer that is rewritten once replaced and deleted
// rows outweigh the live ones: a long run of edits and deletes must leave
// every value and every look-up as it was written.
TEST_P(DataSetSuite, ALongRunOfEditsKeepsEveryValue) {
  for (int i = 0; i < 6; ++i) AddUser("user" + std::to_string(i), std::string(300, 'a'), i);
  for (int round = 0; round < 40; ++round) {
    ds().SetRecNo(round % ds().RecordCount());
    ds().Edit();
    F("FullName").SetAsString(std::string(200 + round, static_cast<char>('b' + round % 20)));
    F("AccessCount").SetAsInteger(1000 + round);
    ds().Post();
    if (round == 20) {
      ASSERT_TRUE(ds().Locate("UserName", TVariant("user3")));
      ds().Delete();
    }
  }
  EXPECT_EQ(Names(), "user0;user1;user2;user4;user5;");
  for (int round = 35; round < 40; ++round) {
    SCOPED_TRACE(round);
    ds().SetRecNo(round % 5);
    EXPECT_EQ(F("FullName").AsString(), std::string(200 + round, static_cast<char>('b' + round % 20)));
    EXPECT_EQ(F("AccessCount").AsInteger(), 1000 + round);
  }
  ASSERT_TRUE(ds().Locate("UserName", TVariant("user5")));
  EXPECT_EQ(ds().RecNo(), 4);
  FStore->Reopen();
  ds().SetRecNo(4);
  EXPECT_EQ(F("AccessCount").AsInteger(), 1039) << "and the store holds the same";
}

// ---------------------------------------------------------------- keyed reads

// The names, in store order, of the rows a keyed open holds and of those a
// keyed read copies out; the two must agree.
std::pair<std::string, std::string> KeyedNames(TDataSet& ds, std::string_view fields, const TVariant& keys) {
  std::string read;
  const TRowSet rows = ds.ReadKeyed(fields, keys);
  const int name = rows.FieldByName("username");
  for (int r = 0; r < rows.RecordCount(); ++r) read += rows.AsString(r, name) + ";";
  const bool wasOpen = ds.Active();
  ds.Close();
  ds.OpenKeyed(fields, keys);
  std::string opened;
  for (ds.First(); !ds.Eof(); ds.Next()) opened += ds.FieldByName("UserName").AsString() + ";";
  ds.Close();
  if (wasOpen) ds.Open();
  return {opened, read};
}

TEST_P(DataSetSuite, KeyedReadsHoldExactlyTheMatchingRows) {
  AddThree();
  AddUser("Bobby", "Bob Jones", 9);
  AddUser("dave");  // no full name: null
  ASSERT_TRUE(ds().Locate("UserName", TVariant("alice")));
  ds().Edit();
  F("Enabled").SetAsBoolean(true);
  F("Created").SetAsString("2024-02-29");
  F("Score").SetAsFloat(2.5);
  ds().Post();
  struct TCase {
    const char* Fields;
    TVariant Keys;
    const char* Expected;
  };
  const TCase cases[] = {
      {"UserName", TVariant("carol"), "carol;"},
      {"UserName", TVariant("CAROL"), ""},  // letter case counts
      {"UserName", TVariant("car"), ""},    // no prefix match
      {"FullName", TVariant("Bob Jones"), "bob;Bobby;"},
      {" FullName ; AccessCount ", TVariant({TVariant("Bob Jones"), TVariant(9)}), "Bobby;"},
      {"FullName;AccessCount", TVariant({TVariant("Bob Jones"), TVariant("2")}), "bob;"},
      {"AccessCount", TVariant("not a number"), ""},  // cannot be a value of the field
      {"FullName", TVariant(), "dave;"},              // null matches null only
      {"FullName", TVariant(""), ""},
      {"Enabled", TVariant(true), "alice;"},
      {"Created", TVariant("2024-02-29"), "alice;"},
      {"Score", TVariant(2.5), "alice;"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fields);
    const auto [opened, read] = KeyedNames(ds(), c.Fields, c.Keys);
    EXPECT_EQ(opened, c.Expected);
    EXPECT_EQ(read, c.Expected);
  }
  EXPECT_THROW(ds().ReadKeyed("Nope", TVariant("x")), EDatabaseError);
  EXPECT_THROW(ds().ReadKeyed("UserName;FullName", TVariant("x")), EDatabaseError);
  EXPECT_THROW(ds().ReadKeyed("", TVariant("x")), EDatabaseError);
  EXPECT_THROW(ds().OpenKeyed("UserName", TVariant("x")), EDatabaseError) << "already open";
  EXPECT_EQ(ds().RecordCount(), 5);
}

TEST_P(DataSetSuite, AKeyedOpenIsACursorThatWritesThrough) {
  AddThree();
  ds().Close();
  ds().OpenKeyed("UserName", TVariant("bob"));
  EXPECT_TRUE(ds().KeyedOpen());
  ASSERT_EQ(ds().RecordCount(), 1);
  ds().Edit();
  F("AccessCount").SetAsInteger(7);
  ds().Post();
  AddUser("erin");  // need not match the keys
  EXPECT_EQ(Names(), "bob;erin;");
  ds().Refresh();
  EXPECT_TRUE(ds().KeyedOpen());
  EXPECT_EQ(Names(), "bob;") << "a refresh reads the same keys";
  EXPECT_EQ(F("AccessCount").AsInteger(), 7);
  ds().Delete();
  ds().Close();
  FStore->Reopen();
  EXPECT_FALSE(ds().KeyedOpen());
  EXPECT_EQ(Names(), "alice;carol;erin;");
  ds().Close();
  ds().OpenKeyed("AccessCount", TVariant("x"));
  EXPECT_TRUE(ds().IsEmpty()) << "a key no row can hold";
}

TEST_P(DataSetSuite, AKeyedReadLeavesTheDataSetAsItWas) {
  AddThree();
  ds().SetRecNo(1);
  ds().Edit();
  F("FullName").SetAsString("pending");
  const TRowSet rows = ds().ReadKeyed("UserName", TVariant("bob"));
  ASSERT_EQ(rows.RecordCount(), 1);
  EXPECT_EQ(rows.AsString(0, rows.FieldByName("FullName")), "Bob Jones") << "the store's row, not the edit";
  EXPECT_EQ(rows.AsInteger(0, rows.FieldByName("AccessCount")), 2);
  EXPECT_TRUE(rows.IsNull(0, rows.FieldByName("Enabled")));
  EXPECT_EQ(rows.FindField("Nope"), -1);
  EXPECT_THROW(rows.AsString(1, 0), EListError);
  EXPECT_EQ(ds().State(), TDataSetState::dsEdit);
  EXPECT_EQ(ds().RecNo(), 1);
  EXPECT_EQ(F("FullName").AsString(), "pending");
  ds().Post();

  ds().Close();
  const TRowSet closed = ds().ReadKeyed("UserName", TVariant("carol"));
  EXPECT_FALSE(ds().Active()) << "read without opening";
  ASSERT_EQ(closed.RecordCount(), 1);
  EXPECT_EQ(closed.AsString(0, closed.FieldByName("FullName")), "Carol King");
}

INSTANTIATE_TEST_SUITE_P(
    Backends, DataSetSuite,
    ::testing::Values(Backend{"Mem", [] { return std::unique_ptr<Store>(new MemStore()); }},
                      Backend{"SQLite", [] { return std::unique_ptr<Store>(new SQLiteStore()); }},
                      Backend{"PostgreSQL", [] { return std::unique_ptr<Store>(new PgStore()); }, true}),
    [](const ::testing::TestParamInfo<Backend>& info) { return info.param.Name; });

// ---------------------------------------------------------------- others

TEST(MemDataSet, InjectedWriteFailureLosesNothing) {
  TMemDataSet ds(nullptr);
  ds.AddFieldDef("Name", TFieldType::ftString);
  ds.Open();
  EXPECT_THROW(ds.AddFieldDef("Other", TFieldType::ftString), EDatabaseError);
  ds.SetFailWrites("disk full");
  ds.Append();
  ds.FieldByName("Name").SetAsString("x");
  try {
    ds.Post();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  ds.SetFailWrites("");
  ds.Post();
  ds.SetFailWrites("disk full");
  EXPECT_THROW(ds.Delete(), EDatabaseError);
  EXPECT_EQ(ds.RecordCount(), 1);
}

TEST(MemDataSet, UniqueKeysIgnoreNullsAndCoverSeveralFields) {
  TMemDataSet ds(nullptr);
  ds.AddFieldDef("A", TFieldType::ftString);
  ds.AddFieldDef("B", TFieldType::ftInteger);
  ds.AddUniqueKey({"A", "B"});
  EXPECT_THROW(ds.AddUniqueKey({"C"}), EDatabaseError);
  ds.Open();
  auto add = [&](TVariant a, TVariant b) {
    ds.Append();
    ds.FieldByName("A").SetValue(a);
    ds.FieldByName("B").SetValue(b);
    ds.Post();
  };
  add("x", 1);
  add("x", 2);
  add("x", TVariant());
  add("x", TVariant());
  EXPECT_THROW(add("x", 1), EDatabaseError);
  ds.Cancel();
  EXPECT_EQ(ds.RecordCount(), 4);
}

TEST(DataSource, ForgetsADestroyedDataSet) {
  TComponent owner(nullptr);
  auto* src = new TDataSource(&owner);
  auto* ds = new TMemDataSet(&owner);
  src->SetDataSet(ds);
  EXPECT_EQ(src->DataSet(), ds);
  delete ds;
  EXPECT_EQ(src->DataSet(), nullptr);
  // And a data source that dies first leaves nothing behind in the dataset.
  auto* ds2 = new TMemDataSet(&owner);
  src->SetDataSet(ds2);
  delete src;
  delete ds2;
}

TEST(DataSet, FieldTypeNames) {
  EXPECT_EQ(FieldTypeName(TFieldType::ftWideString), "WideString");
  EXPECT_EQ(FieldTypeName(TFieldType::ftInteger), "Integer");
  EXPECT_EQ(FieldTypeName(TFieldType::ftDateTime), "DateTime");
}

}  // namespace
}  // namespace quelm
