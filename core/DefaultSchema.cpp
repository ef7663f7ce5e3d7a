#include <quelm/core/DefaultSchema.h>

#include <quelm/core/AuditLog.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/db/PgDS.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

namespace {

// Fixed program text: no outside input reaches it.
constexpr const char* kUsersTable = R"SQL(
CREATE TABLE IF NOT EXISTS "Users" (
  "UserName" VARCHAR(100) NOT NULL PRIMARY KEY CONSTRAINT "UserNameNotEmpty" CHECK ("UserName" <> ''),
  "FullName" VARCHAR(200),
  "Password" VARCHAR(255),
  "AccessCount" INTEGER,
  "CreatedDate" DATE,
  "CreatedTime" TIME,
  "Enabled" VARCHAR(5),
  "LastAccess" DATE,
  "LastAccessTime" TIME
);
)SQL";
constexpr const char* kGroupsTable = R"SQL(
CREATE TABLE IF NOT EXISTS "Groups" (
  "GroupName" VARCHAR(100) NOT NULL PRIMARY KEY CONSTRAINT "GroupNameNotEmpty" CHECK ("GroupName" <> ''),
  "GroupDescription" VARCHAR(255)
);
)SQL";
constexpr const char* kOtherTables = R"SQL(
CREATE TABLE IF NOT EXISTS "Permissions" (
  "PermissionName" VARCHAR(100) NOT NULL,
  "FormName" VARCHAR(100) NOT NULL DEFAULT '',
  "Action" VARCHAR(4000),
  PRIMARY KEY ("PermissionName", "FormName")
);
CREATE INDEX IF NOT EXISTS "PermissionsByForm" ON "Permissions" ("FormName");
CREATE TABLE IF NOT EXISTS "UserPermissions" (
  "UserName" VARCHAR(100) NOT NULL,
  "PermissionName" VARCHAR(100) NOT NULL,
  PRIMARY KEY ("UserName", "PermissionName")
);
CREATE TABLE IF NOT EXISTS "GroupPermissions" (
  "GroupName" VARCHAR(100) NOT NULL,
  "PermissionName" VARCHAR(100) NOT NULL,
  PRIMARY KEY ("GroupName", "PermissionName")
);
CREATE TABLE IF NOT EXISTS "GroupMembers" (
  "UserName" VARCHAR(100) NOT NULL,
  "GroupName" VARCHAR(100) NOT NULL,
  PRIMARY KEY ("UserName", "GroupName")
);
)SQL";

// Rebuilds `table` with the definition `createSql` (which creates `table`),
// keeping every row: the columns both versions have are copied by name. The
// copy does not apply CHECK constraints, so a row an older version accepted
// is kept as it was (and must be corrected before it can be saved again).
// REQUIRES: inside a transaction of `connection`.
void Rebuild(TSQLiteConnection& connection, const std::string& table, const std::string& createSql) {
  if (!connection.TableExists(table)) return;
  const std::string old = table + "_before_upgrade";
  connection.ExecuteScript("ALTER TABLE \"" + table + "\" RENAME TO \"" + old + "\";");
  connection.ExecuteScript(createSql);
  std::string columns;
  for (const TFieldDef& oldColumn : connection.TableColumns(old))
    for (const TFieldDef& column : connection.TableColumns(table))
      if (SameText(oldColumn.Name, column.Name))
        columns += (columns.empty() ? "\"" : ", \"") + column.Name + "\"";
  connection.ExecuteScript("PRAGMA ignore_check_constraints = ON;");
  try {
    connection.ExecuteScript("INSERT INTO \"" + table + "\" (" + columns + ") SELECT " + columns + " FROM \"" +
                             old + "\";");
  } catch (...) {
    connection.ExecuteScript("PRAGMA ignore_check_constraints = OFF;");
    throw;
  }
  connection.ExecuteScript("PRAGMA ignore_check_constraints = OFF;");
  connection.ExecuteScript("DROP TABLE \"" + old + "\";");
}

// Each step brings a database of the version before it up to its own; the
// tables a version adds are created with the others, after the steps.
// Version 1: user and group names must not be empty. Version 2: the audit
// trail.
void Upgrade(TSQLiteConnection& connection, int from) {
  if (from < 1) {
    Rebuild(connection, "Users", kUsersTable);
    Rebuild(connection, "Groups", kGroupsTable);
  }
}

// The same tables on PostgreSQL, each with a rowid. Fixed program text.
constexpr const char* kPgSchema = R"SQL(
CREATE TABLE IF NOT EXISTS "Users" (
  rowid bigint GENERATED ALWAYS AS IDENTITY,
  "UserName" varchar(100) NOT NULL PRIMARY KEY CONSTRAINT "UserNameNotEmpty" CHECK ("UserName" <> ''),
  "FullName" varchar(200),
  "Password" varchar(255),
  "AccessCount" integer,
  "CreatedDate" date,
  "CreatedTime" time(0),
  "Enabled" varchar(5),
  "LastAccess" date,
  "LastAccessTime" time(0)
);
CREATE TABLE IF NOT EXISTS "Groups" (
  rowid bigint GENERATED ALWAYS AS IDENTITY,
  "GroupName" varchar(100) NOT NULL PRIMARY KEY CONSTRAINT "GroupNameNotEmpty" CHECK ("GroupName" <> ''),
  "GroupDescription" varchar(255)
);
CREATE TABLE IF NOT EXISTS "Permissions" (
  rowid bigint GENERATED ALWAYS AS IDENTITY,
  "PermissionName" varchar(100) NOT NULL,
  "FormName" varchar(100) NOT NULL DEFAULT '',
  "Action" varchar(4000),
  PRIMARY KEY ("PermissionName", "FormName")
);
CREATE INDEX IF NOT EXISTS "PermissionsByForm" ON "Permissions" ("FormName");
CREATE TABLE IF NOT EXISTS "UserPermissions" (
  rowid bigint GENERATED ALWAYS AS IDENTITY,
  "UserName" varchar(100) NOT NULL,
  "PermissionName" varchar(100) NOT NULL,
  PRIMARY KEY ("UserName", "PermissionName")
);
CREATE TABLE IF NOT EXISTS "GroupPermissions" (
  rowid bigint GENERATED ALWAYS AS IDENTITY,
  "GroupName" varchar(100) NOT NULL,
  "PermissionName" varchar(100) NOT NULL,
  PRIMARY KEY ("GroupName", "PermissionName")
);
CREATE TABLE IF NOT EXISTS "GroupMembers" (
  rowid bigint GENERATED ALWAYS AS IDENTITY,
  "UserName" varchar(100) NOT NULL,
  "GroupName" varchar(100) NOT NULL,
  PRIMARY KEY ("UserName", "GroupName")
);
CREATE TABLE IF NOT EXISTS "SchemaVersion" ("Version" integer NOT NULL);
)SQL";

constexpr const char* kPgTables[] = {"Users",           "Groups",       "Permissions", "UserPermissions",
                                     "GroupPermissions", "GroupMembers", "AuditLog"};

int PgSchemaVersion(TPgConnection& pg) {
  if (!pg.TableExists("SchemaVersion")) return 0;
  const TPgConnection::TResult r = pg.Execute("SELECT max(\"Version\") FROM \"SchemaVersion\"");
  return r.Rows.empty() || !r.Rows[0][0] ? 0 : std::stoi(*r.Rows[0][0]);
}

// The PostgreSQL schema, made or brought up to date in one transaction under
// an advisory lock, so that instances starting together do it once. Its
// tables of version 0 predate the CHECK constraints: they are added without
// checking the rows already stored, as SQLite's upgrade keeps them.
void CreatePgSchema(TPgConnection& pg) {
  pg.InTransaction([&] {
    pg.ExecuteScript("SELECT pg_advisory_xact_lock(hashtext('quelm default security schema'))");
    const int version = PgSchemaVersion(pg);
    if (version > kDefaultSecuritySchemaVersion)
      throw EDatabaseError("The security database was made by a newer version of the program (schema version " +
                           std::to_string(version) + ").");
    if (version == kDefaultSecuritySchemaVersion) return;
    if (version < 1 && pg.TableExists("Users"))
      pg.ExecuteScript(
          "ALTER TABLE \"Users\" ADD CONSTRAINT \"UserNameNotEmpty\" CHECK (\"UserName\" <> '') NOT VALID;"
          "ALTER TABLE \"Groups\" ADD CONSTRAINT \"GroupNameNotEmpty\" CHECK (\"GroupName\" <> '') NOT VALID;");
    pg.ExecuteScript(kPgSchema);
    CreateDefaultAuditSchema(pg);
    for (const char* table : kPgTables) pg.TrackChanges(table);
    pg.ExecuteScript("DELETE FROM \"SchemaVersion\"; INSERT INTO \"SchemaVersion\" VALUES (" +
                     std::to_string(kDefaultSecuritySchemaVersion) + ")");
  });
}

// `order`: the column the rows are read in name order by ("" = as stored).
void Wire(TzelBindary& binding, TzelSecurityManager& manager, const std::shared_ptr<TDBConnection>& connection,
          const std::string& table, const std::string& name, const std::string& order = {}) {
  TDataSet* ds = connection->CreateTableDataSet(manager, table, order);
  ds->SetName("tbl" + name);
  auto* source = new TDataSource(&manager);
  source->SetName("ds" + name);
  source->SetDataSet(ds);
  binding.SetDataSource(source);
}

void WireAll(TzelSecurityManager& m, const std::shared_ptr<TDBConnection>& connection) {
  TzelUserBindary& users = m.UserBindary();
  // Users, groups and permissions read alphabetically, as a person looks for
  // them; letter case plays no part in the order, only in the comparison.
  Wire(users, m, connection, "Users", "Users", "UserName");
  users.SetUserNameField("UserName");
  users.SetFullNameField("FullName");
  users.SetPasswordField("Password");
  users.SetAccessCountField("AccessCount");
  users.SetCreatedDateField("CreatedDate");
  users.SetCreatedTimeField("CreatedTime");
  users.SetEnabledField("Enabled");
  users.SetLastAccessField("LastAccess");
  users.SetLastAccessTimeField("LastAccessTime");

  TzelUserAccessBindary& userPerms = users.UserPermissions();
  Wire(userPerms, m, connection, "UserPermissions", "UserPermissions");
  userPerms.SetUserNameField("UserName");
  userPerms.SetPermissionField("PermissionName");

  TzelGroupBindary& groups = m.GroupBindary();
  Wire(groups, m, connection, "Groups", "Groups", "GroupName");
  groups.SetGroupNameField("GroupName");
  groups.SetGroupDescriptionField("GroupDescription");

  TzelGroupAccessBindary& groupPerms = groups.GroupPermissions();
  Wire(groupPerms, m, connection, "GroupPermissions", "GroupPermissions");
  groupPerms.SetGroupNameField("GroupName");
  groupPerms.SetPermissionField("PermissionName");

  TzelGroupMembershipBindary& members = groups.GroupMembershipBindary();
  Wire(members, m, connection, "GroupMembers", "GroupMembers");
  members.SetUserNameField("UserName");
  members.SetGroupNameField("GroupName");

  TzelPermissionBindary& perms = m.PermissionBindary();
  Wire(perms, m, connection, "Permissions", "Permissions", "PermissionName");
  perms.SetItemField("PermissionName");
  perms.SetFormNameField("FormName");
  perms.SetActionField("Action");

  m.SetAuditLog(CreateDefaultAuditLog(connection, m));
}

// The texts a user reads when a write breaks the schema's CHECK constraints;
// they live on the connection, which may be new to this schema's program
// (a pooled connection handed to a session), so every wiring sets them.
void SetCheckMessages(TDBConnection& store) {
  const auto set = [&](const std::string& constraint, const std::string& text) {
    if (auto* pg = dynamic_cast<TPgConnection*>(&store)) pg->SetCheckMessage(constraint, text);
    if (auto* lite = dynamic_cast<TSQLiteConnection*>(&store)) lite->SetCheckMessage(constraint, text);
  };
  set("UserNameNotEmpty", "The user name must not be empty.");
  set("GroupNameNotEmpty", "The group name must not be empty.");
}

}  // namespace

void CreateDefaultSecuritySchema(TDBConnection& store) {
  SetCheckMessages(store);
  if (store.Dialect() == TDBDialect::PostgreSQL) {
    CreatePgSchema(dynamic_cast<TPgConnection&>(store));
    return;
  }
  auto& connection = dynamic_cast<TSQLiteConnection&>(store);
  // A file at the current version is not written to (it may be read-only).
  if (connection.SchemaVersion() == kDefaultSecuritySchemaVersion) return;
  // Under the write lock, so that two processes opening an old file at once
  // upgrade it once.
  connection.InTransaction([&] {
    const int version = connection.SchemaVersion();
    if (version > kDefaultSecuritySchemaVersion)
      throw EDatabaseError("The security database was made by a newer version of the program (schema version " +
                           std::to_string(version) + ").");
    if (version == kDefaultSecuritySchemaVersion) return;
    Upgrade(connection, version);
    connection.ExecuteScript(std::string(kUsersTable) + kGroupsTable + kOtherTables);
    CreateDefaultAuditSchema(connection);
    connection.SetSchemaVersion(kDefaultSecuritySchemaVersion);
  });
}

TzelSecurityManager* CreateDefaultSecurityManager(const std::shared_ptr<TDBConnection>& connection,
                                                  TComponent& owner,
                                                  std::shared_ptr<TzelSecurityServices> services) {
  if (!connection) throw Exception("A database connection is needed for the security data.");
  CreateDefaultSecuritySchema(*connection);
  return WireDefaultSecurityManager(connection, owner, std::move(services));
}

TzelSecurityManager* WireDefaultSecurityManager(const std::shared_ptr<TDBConnection>& connection,
                                                TComponent& owner,
                                                std::shared_ptr<TzelSecurityServices> services) {
  if (!connection) throw Exception("A database connection is needed for the security data.");
  SetCheckMessages(*connection);
  auto* m = new TzelSecurityManager(&owner, std::move(services));
  try {
    WireAll(*m, connection);
  } catch (...) {
    delete m;  // leaves the owner as it was
    throw;
  }
  return m;
}

std::unique_ptr<TzelSecurityManager> CreateDefaultSecurityManager(const std::shared_ptr<TDBConnection>& connection,
                                                                  std::shared_ptr<TzelSecurityServices> services) {
  if (!connection) throw Exception("A database connection is needed for the security data.");
  CreateDefaultSecuritySchema(*connection);
  auto manager = std::make_unique<TzelSecurityManager>(nullptr, std::move(services));
  WireAll(*manager, connection);
  return manager;
}

}  // namespace quelm
