#include <quelm/core/DefaultSchema.h>

#include <quelm/core/AuditLog.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/DB.h>

namespace quelm {

namespace {

// Fixed program text: no outside input reaches it.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS "Users" (
  "UserName" VARCHAR(100) NOT NULL PRIMARY KEY,
  "FullName" VARCHAR(200),
  "Password" VARCHAR(255),
  "AccessCount" INTEGER,
  "CreatedDate" DATE,
  "CreatedTime" TIME,
  "Enabled" VARCHAR(5),
  "LastAccess" DATE,
  "LastAccessTime" TIME
);
CREATE TABLE IF NOT EXISTS "Groups" (
  "GroupName" VARCHAR(100) NOT NULL PRIMARY KEY,
  "GroupDescription" VARCHAR(255)
);
CREATE TABLE IF NOT EXISTS "Permissions" (
  "PermissionName" VARCHAR(100) NOT NULL,
  "FormName" VARCHAR(100) NOT NULL DEFAULT '',
  "Action" VARCHAR(4000),
  PRIMARY KEY ("PermissionName", "FormName")
);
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

// `order`: the column the rows are read in name order by ("" = as stored).
void Wire(TzelBindary& binding, TzelSecurityManager& manager, const std::shared_ptr<TSQLiteConnection>& connection,
          const std::string& table, const std::string& name, const std::string& order = {}) {
  auto* ds = new TSQLiteDataSet(&manager);
  ds->SetName("tbl" + name);
  ds->SetConnection(connection);
  ds->SetTableName(table);
  ds->SetOrderField(order);
  auto* source = new TDataSource(&manager);
  source->SetName("ds" + name);
  source->SetDataSet(ds);
  binding.SetDataSource(source);
}

void WireAll(TzelSecurityManager& m, const std::shared_ptr<TSQLiteConnection>& connection) {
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

}  // namespace

void CreateDefaultSecuritySchema(TSQLiteConnection& connection) {
  connection.ExecuteScript(kSchema);
  CreateDefaultAuditSchema(connection);
}

TzelSecurityManager* CreateDefaultSecurityManager(const std::shared_ptr<TSQLiteConnection>& connection,
                                                  TComponent& owner,
                                                  std::shared_ptr<TzelSecurityServices> services) {
  if (!connection) throw Exception("A database connection is needed for the security data.");
  CreateDefaultSecuritySchema(*connection);
  auto* m = new TzelSecurityManager(&owner, std::move(services));
  try {
    WireAll(*m, connection);
  } catch (...) {
    delete m;  // leaves the owner as it was
    throw;
  }
  return m;
}

std::unique_ptr<TzelSecurityManager> CreateDefaultSecurityManager(const std::shared_ptr<TSQLiteConnection>& connection,
                                                                  std::shared_ptr<TzelSecurityServices> services) {
  if (!connection) throw Exception("A database connection is needed for the security data.");
  CreateDefaultSecuritySchema(*connection);
  auto manager = std::make_unique<TzelSecurityManager>(nullptr, std::move(services));
  WireAll(*manager, connection);
  return manager;
}

}  // namespace quelm
