// A database connection as the layers above the stores see it: SQLite's file
// or a PostgreSQL server, behind one small interface, so that a schema, a
// transaction and a dataset over a table are made the same way on either.
//
// A database setting names the store: a PostgreSQL connection string in
// libpq's forms ("postgresql://user@host:5432/db", "postgres://...", or
// key=value pairs such as "host=127.0.0.1 dbname=security"), anything else an
// SQLite file path. The password of a PostgreSQL setting is never part of
// Description(), nor of any error message; it may also come from PGPASSWORD or
// a password file, as libpq reads them.
//
// Thread safety: a connection serialises its own use (one statement at a time,
// from any thread); see each store's header. Lifetime: a connection is shared
// (std::shared_ptr) by every dataset made over it and lives while any holds it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/DB.h>

namespace quelm {

class TComponent;

enum class TDBDialect { SQLite, PostgreSQL };

class TDBConnection : public TDataStore {
 public:
  virtual ~TDBConnection() = default;
  virtual TDBDialect Dialect() const = 0;
  // Names the database for logs and pages (a file path; host, port, database
  // and user): never a password.
  virtual std::string Description() const = 0;
  // Runs trusted SQL written by the program (schema statements); never pass
  // outside input here. Raises EDatabaseError.
  virtual void ExecuteScript(const std::string& sql) = 0;
  // Runs `fn` as one transaction: everything it writes through this
  // connection is committed together, or rolled back and the exception
  // rethrown when `fn` throws. Nested calls join the outer transaction, which
  // alone commits or rolls back.
  void InTransaction(const std::function<void()>& fn) override = 0;
  // Table names are matched as SQLite matches them, ignoring ASCII case.
  virtual bool TableExists(std::string_view table) = 0;
  // The columns of a table as field definitions, in table order.
  virtual std::vector<TFieldDef> TableColumns(std::string_view table) = 0;
  // A closed dataset over all rows of `table` on this connection, owned (and
  // freed) by `owner`; with `orderField`, its rows are read in that column's
  // order ignoring ASCII letter case (rows of equal value as stored), else as
  // stored.
  virtual TDataSet* CreateTableDataSet(TComponent& owner, const std::string& table, const std::string& orderField) = 0;
};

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
// ("password = ...") is refused rather than taken for a file path. Raises EDatabaseError, whose message never holds the
// password (nor, for such an address, the setting).
std::shared_ptr<TDBConnection> OpenDatabase(const std::string& setting, TOpenDatabaseOptions options = {});

}  // namespace quelm
