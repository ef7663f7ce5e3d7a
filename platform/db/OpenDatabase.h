// Opening the database a setting names, on whichever store it is: an SQLite
// file or a PostgreSQL server. Part of quelm::db, which links both stores; a
// program that uses one store only links that store's library
// (quelm::db_sqlite or quelm::db_pg) and opens its connection directly.
//
// A database setting names the store: a PostgreSQL connection string in
// libpq's forms ("postgresql://user@host:5432/db", "postgres://...", or
// key=value pairs such as "host=127.0.0.1 dbname=security"), anything else an
// SQLite file path. The password of a PostgreSQL setting is never part of
// Description(), nor of any error message; it may also come from PGPASSWORD or
// a password file, as libpq reads them.
//
// Thread safety: both functions may be called from any thread. Lifetime: the
// connection returned is shared (see DBConnection.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <quelm/platform/db/DBConnection.h>

namespace quelm {

// Whether `setting` is a PostgreSQL connection string rather than a file path.
bool IsPostgreSQLSetting(std::string_view setting);

struct TOpenDatabaseOptions {
  // An SQLite file that does not exist is made (empty), or else refused, so
  // that a tool working on an application's database makes none by a typo.
  bool CreateIfMissing = true;
};

// Opens the database `setting` names (see above): an SQLite file or a
// connection to a PostgreSQL server. A setting that looks like an address of
// another scheme ("mysql://...", "postgresq://...") or passes a password
// ("password = ...") is refused rather than taken for a file path. Raises
// EDatabaseError, whose message never holds the password (nor, for such an
// address, the setting).
std::shared_ptr<TDBConnection> OpenDatabase(const std::string& setting, TOpenDatabaseOptions options = {});

}  // namespace quelm
