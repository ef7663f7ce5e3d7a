// The default security schema: six tables and the audit trail's, in SQLite or
// PostgreSQL, and a security manager wired to them, so that an application
// has working security data with one call on either database.
//
//   Users            UserName VARCHAR(100) primary key, FullName VARCHAR(200),
//                    Password VARCHAR(255) (argon2id string), AccessCount INTEGER,
//                    CreatedDate DATE, CreatedTime TIME,
//                    Enabled VARCHAR(5) ("T"/"F"; "true"/"false" as a check box
//                    writes them), LastAccess DATE, LastAccessTime TIME
//   Groups           GroupName VARCHAR(100) primary key, GroupDescription VARCHAR(255)
//   Permissions      PermissionName VARCHAR(100), FormName VARCHAR(100) ('' for a
//                    plain permission), Action VARCHAR(4000); primary key
//                    (PermissionName, FormName)
//   UserPermissions  UserName, PermissionName; primary key (UserName, PermissionName)
//   GroupPermissions GroupName, PermissionName; primary key (GroupName, PermissionName)
//   GroupMembers     UserName, GroupName; primary key (UserName, GroupName)
//   AuditLog         the audit trail (core/AuditLog.h)
//
// User and group names must not be empty (CHECK constraints, refused with
// "The user name must not be empty." / "The group name must not be empty.").
// No foreign keys: the administration pages remove and rename the links of a
// user or group themselves, in the same transaction.
//
// The tables are described as data (TDBTableDef) and each store writes
// their SQL (TDBConnection::CreateTable), so the schema is the same on
// either. The database carries its schema version (SchemaVersion: SQLite's
// user_version, a table "SchemaVersion" on PostgreSQL). Opening an older
// database brings it up to date in one transaction, keeping every row, under
// a lock that every instance takes (InExclusiveTransaction), so instances
// starting together do it once; a database of a newer version is refused.
// On PostgreSQL every table the datasets use also has what they rely on
// there (a rowid, counted changes; see TDBTableDef::ForDataSets).
//
// Thread safety: as the connection's. Lifetime: see each function.
#pragma once

#include <memory>

namespace quelm {

class TComponent;
class TDBConnection;
class TzelSecurityManager;
class TzelSecurityServices;

// Creates the seven tables where they do not exist yet and upgrades an older
// schema, and tells the connection the texts of the schema's CHECK
// constraints. Raises EDatabaseError.
void CreateDefaultSecuritySchema(TDBConnection& connection);
// The schema version CreateDefaultSecuritySchema brings a database to.
// Version 3 added the index a form's policies are read by, version 4 those
// the holders of a permission and the members of a group are read by.
inline constexpr int kDefaultSecuritySchemaVersion = 4;

// Creates the schema (as above) and a security manager owned by `owner`,
// which also owns, through the manager, the six datasets (closed) and data
// sources wired to the tables, and an audit log (TzelAuditLog) on its table
// that the manager writes to. The returned pointer lives as long as the
// owner keeps it.
TzelSecurityManager* CreateDefaultSecurityManager(const std::shared_ptr<TDBConnection>& connection,
                                                  TComponent& owner,
                                                  std::shared_ptr<TzelSecurityServices> services = nullptr);
// The same, with no owner: the caller holds the manager.
std::unique_ptr<TzelSecurityManager> CreateDefaultSecurityManager(
    const std::shared_ptr<TDBConnection>& connection, std::shared_ptr<TzelSecurityServices> services = nullptr);
// A manager wired as above, over a database whose schema was made already
// (at start-up, say): nothing is written, so a manager per web session takes
// no write lock on a connection the sessions share.
TzelSecurityManager* WireDefaultSecurityManager(const std::shared_ptr<TDBConnection>& connection,
                                                TComponent& owner,
                                                std::shared_ptr<TzelSecurityServices> services = nullptr);

}  // namespace quelm
