#include <quelm/core/DefaultSchema.h>

#include <optional>
#include <string>
#include <vector>

#include <quelm/core/AuditLog.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

namespace {

TDBColumnDef Text(std::string name, int size, bool required = false) {
  return TDBColumnDef(std::move(name), TFieldType::ftString, size, required);
}

TDBColumnDef Typed(std::string name, TFieldType type) { return TDBColumnDef(std::move(name), type); }

// A table whose name column `column` must not be empty, checked by the
// constraint `check`.
TDBTableDef Named(std::string name, std::vector<TDBColumnDef> columns, const std::string& column,
                  const std::string& check) {
  TDBTableDef t(std::move(name), std::move(columns), {column});
  t.Checks.push_back({check, QuoteIdentifier(column) + " <> ''"});
  return t;
}

// The tables of the schema, each store writing them in its own SQL.
const TDBTableDef& UsersTable() {
  static const TDBTableDef t = Named(
      "Users",
      {Text("UserName", 100, true), Text("FullName", 200), Text("Password", 255),
       Typed("AccessCount", TFieldType::ftInteger), Typed("CreatedDate", TFieldType::ftDate),
       Typed("CreatedTime", TFieldType::ftTime), Text("Enabled", 5), Typed("LastAccess", TFieldType::ftDate),
       Typed("LastAccessTime", TFieldType::ftTime)},
      "UserName", "UserNameNotEmpty");
  return t;
}

const TDBTableDef& GroupsTable() {
  static const TDBTableDef t =
      Named("Groups", {Text("GroupName", 100, true), Text("GroupDescription", 255)}, "GroupName", "GroupNameNotEmpty");
  return t;
}

// A link table: two names, together its key, which serves the reads by the
// first; the reads by the second (the holders of a permission, the members
// of a group) have the index `bySecond`.
TDBTableDef LinkTable(std::string name, const std::string& first, const std::string& second,
                      const std::string& bySecond) {
  TDBTableDef t(std::move(name), {Text(first, 100, true), Text(second, 100, true)}, {first, second});
  t.Indexes.push_back({bySecond, {second}});
  return t;
}

const std::vector<TDBTableDef>& OtherTables() {
  static const std::vector<TDBTableDef> tables = [] {
    TDBTableDef permissions(
        "Permissions",
        {Text("PermissionName", 100, true), TDBColumnDef("FormName", TFieldType::ftString, 100, true, TVariant("")),
         Text("Action", 4000)},
        {"PermissionName", "FormName"});
    permissions.Indexes.push_back({"PermissionsByForm", {"FormName"}});
    return std::vector<TDBTableDef>{
        permissions, LinkTable("UserPermissions", "UserName", "PermissionName", "UserPermissionsByPermission"),
        LinkTable("GroupPermissions", "GroupName", "PermissionName", "GroupPermissionsByPermission"),
        LinkTable("GroupMembers", "UserName", "GroupName", "GroupMembersByGroup")};
  }();
  return tables;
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
  store.SetCheckMessage("UserNameNotEmpty", "The user name must not be empty.");
  store.SetCheckMessage("GroupNameNotEmpty", "The group name must not be empty.");
}

}  // namespace

void CreateDefaultSecuritySchema(TDBConnection& store) {
  SetCheckMessages(store);
  // A database at the current version is not written to (it may be
  // read-only).
  if (store.SchemaVersion() == kDefaultSecuritySchemaVersion) return;
  // Under a lock every instance takes, so that instances starting together
  // on an old or empty database bring it up to date once.
  store.InExclusiveTransaction("quelm default security schema", [&] {
    const int version = store.SchemaVersion();
    if (version > kDefaultSecuritySchemaVersion)
      throw EDatabaseError("The security database was made by a newer version of the program (schema version " +
                           std::to_string(version) + ").");
    if (version == kDefaultSecuritySchemaVersion) return;
    // Each step brings a database of the version before it up to its own;
    // the tables a version adds are made with the others, after the steps.
    // Version 1: user and group names must not be empty. Version 2: the
    // audit trail. Version 3: the index a form's policies are read by.
    // Version 4: the indexes the holders of a permission and the members of
    // a group are read by.
    if (version < 1)
      for (const TDBTableDef* table : {&UsersTable(), &GroupsTable()})
        if (store.TableExists(table->Name)) store.AddChecks(*table);
    store.CreateTable(UsersTable());
    store.CreateTable(GroupsTable());
    for (const TDBTableDef& table : OtherTables()) store.CreateTable(table);
    CreateDefaultAuditSchema(store);
    store.SetSchemaVersion(kDefaultSecuritySchemaVersion);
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
