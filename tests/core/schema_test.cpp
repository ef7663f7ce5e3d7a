// The default schema's rules on names and its versions: a new file is made at
// the current version, an older one is upgraded keeping every row, a newer
// one is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreTestSupport.h"

namespace quelm::testing_support {
namespace {

// The schema as files made before names were checked have it.
constexpr const char* kUncheckedSchema = R"SQL(
CREATE TABLE "Users" ("UserName" VARCHAR(100) NOT NULL PRIMARY KEY, "FullName" VARCHAR(200),
  "Password" VARCHAR(255), "AccessCount" INTEGER, "CreatedDate" DATE, "CreatedTime" TIME, "Enabled" VARCHAR(5),
  "LastAccess" DATE, "LastAccessTime" TIME);
CREATE TABLE "Groups" ("GroupName" VARCHAR(100) NOT NULL PRIMARY KEY, "GroupDescription" VARCHAR(255));
CREATE TABLE "UserPermissions" ("UserName" VARCHAR(100) NOT NULL, "PermissionName" VARCHAR(100) NOT NULL,
  PRIMARY KEY ("UserName", "PermissionName"));
INSERT INTO "Users" ("UserName", "FullName", "Enabled") VALUES ('anna', 'Anna', 'T'), ('', 'nameless', 'T');
INSERT INTO "Groups" ("GroupName", "GroupDescription") VALUES ('staff', 'Staff');
INSERT INTO "UserPermissions" VALUES ('anna', 'read');
)SQL";

// "field1|field2|..." per row of the table, in table order.
std::vector<std::string> Rows(const std::shared_ptr<TSQLiteConnection>& c, const std::string& table) {
  TSQLiteDataSet ds(nullptr);
  ds.SetConnection(c);
  ds.SetTableName(table);
  ds.Open();
  std::vector<std::string> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::string row;
    for (int i = 0; i < ds.FieldCount(); ++i) row += (i ? "|" : "") + ds.Fields(i).AsString();
    rows.push_back(row);
  }
  return rows;
}

// The user text of the refusal of one insert into `table`.
std::string RefusalOf(const std::shared_ptr<TSQLiteConnection>& c, const std::string& table, const std::string& field,
                      const std::string& value) {
  TSQLiteDataSet ds(nullptr);
  ds.SetConnection(c);
  ds.SetTableName(table);
  ds.Open();
  ds.Append();
  ds.FieldByName(field).SetAsString(value);
  try {
    ds.Post();
  } catch (const EDatabaseConstraintError& e) {
    ds.Cancel();
    return e.UserMessage();
  }
  return "(accepted)";
}

class DefaultSchema : public ::testing::Test {
 protected:
  void SetUp() override { FPath = test_support::FreshDbPath("schema_"); }
  std::string FPath;
};

TEST_F(DefaultSchema, ANewFileRefusesEmptyNamesWithTheFormsTexts) {
  auto c = TSQLiteConnection::Open(FPath);
  CreateDefaultSecuritySchema(*c);
  EXPECT_EQ(c->SchemaVersion(), kDefaultSecuritySchemaVersion);
  EXPECT_EQ(RefusalOf(c, "Users", "UserName", ""), "The user name must not be empty.");
  EXPECT_EQ(RefusalOf(c, "Groups", "GroupName", ""), "The group name must not be empty.");
  EXPECT_EQ(RefusalOf(c, "Users", "UserName", " "), "(accepted)") << "only the empty name is refused";
}

// A web session wires its manager over a connection that never made the
// schema (a pooled one, say): the refusals still read as the form's texts.
TEST_F(DefaultSchema, AConnectionOnlyWiredRefusesEmptyNamesWithTheFormsTexts) {
  CreateDefaultSecuritySchema(*TSQLiteConnection::Open(FPath));
  auto c = TSQLiteConnection::Open(FPath);
  TComponent owner(nullptr);
  WireDefaultSecurityManager(c, owner);
  EXPECT_EQ(RefusalOf(c, "Users", "UserName", ""), "The user name must not be empty.");
  EXPECT_EQ(RefusalOf(c, "Groups", "GroupName", ""), "The group name must not be empty.");
}

TEST_F(DefaultSchema, AnOlderFileIsUpgradedKeepingEveryRow) {
  {
    auto old = TSQLiteConnection::Open(FPath);
    old->ExecuteScript(kUncheckedSchema);
  }
  auto c = TSQLiteConnection::Open(FPath);
  const std::vector<std::string> users = Rows(c, "Users");
  const std::vector<std::string> groups = Rows(c, "Groups");
  CreateDefaultSecuritySchema(*c);
  EXPECT_EQ(c->SchemaVersion(), kDefaultSecuritySchemaVersion);
  EXPECT_EQ(Rows(c, "Users"), users) << "the empty name an older version accepted is kept";
  EXPECT_EQ(Rows(c, "Groups"), groups);
  EXPECT_EQ(Rows(c, "UserPermissions"), (std::vector<std::string>{"anna|read"}));
  EXPECT_TRUE(c->TableExists("GroupMembers")) << "missing tables are created";
  EXPECT_TRUE(c->TableExists("AuditLog"));
  EXPECT_FALSE(c->TableExists("Users_before_upgrade"));
  EXPECT_EQ(RefusalOf(c, "Users", "UserName", ""), "The user name must not be empty.");
  EXPECT_EQ(RefusalOf(c, "Groups", "GroupName", ""), "The group name must not be empty.");

  // Opened again (another session, another process): nothing more to do.
  auto again = TSQLiteConnection::Open(FPath);
  CreateDefaultSecuritySchema(*again);
  EXPECT_EQ(Rows(again, "Users"), users);
}

// A form's policies are read by its name, the holders of a permission by
// its name and the members of a group by the group's: every file, new or
// upgraded from a version before, has the index each read uses (INDEXED BY
// fails without).
TEST_F(DefaultSchema, ReadsByAnythingButTheKeyGoThroughAnIndex) {
  struct {
    const char *Table, *Index, *Column;
    int Since;  // the version that added it
  } const reads[] = {{"Permissions", "PermissionsByForm", "FormName", 3},
                     {"UserPermissions", "UserPermissionsByPermission", "PermissionName", 4},
                     {"GroupPermissions", "GroupPermissionsByPermission", "PermissionName", 4},
                     {"GroupMembers", "GroupMembersByGroup", "GroupName", 4}};
  auto c = TSQLiteConnection::Open(FPath);
  CreateDefaultSecuritySchema(*c);
  for (const auto& r : reads) {
    SCOPED_TRACE(r.Index);
    const std::string read = std::string("SELECT 1 FROM \"") + r.Table + "\" INDEXED BY \"" + r.Index +
                             "\" WHERE \"" + r.Column + "\" = 'x'";
    EXPECT_NO_THROW(c->ExecuteScript(read));
    c->ExecuteScript(std::string("DROP INDEX \"") + r.Index + "\"");
    c->SetSchemaVersion(r.Since - 1);
    EXPECT_THROW(c->ExecuteScript(read), EDatabaseError);
    CreateDefaultSecuritySchema(*c);
    EXPECT_EQ(c->SchemaVersion(), kDefaultSecuritySchemaVersion);
    EXPECT_NO_THROW(c->ExecuteScript(read));
  }
}

TEST_F(DefaultSchema, AFileOfANewerVersionIsRefusedAndLeftAlone) {
  auto c = TSQLiteConnection::Open(FPath);
  CreateDefaultSecuritySchema(*c);
  c->SetSchemaVersion(kDefaultSecuritySchemaVersion + 1);
  EXPECT_THROW(CreateDefaultSecuritySchema(*c), EDatabaseError);
  EXPECT_EQ(c->SchemaVersion(), kDefaultSecuritySchemaVersion + 1);
}

}  // namespace
}  // namespace quelm::testing_support
