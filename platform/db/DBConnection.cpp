#include <quelm/platform/db/DBConnection.h>

#include <quelm/platform/db/PgDS.h>
#include <quelm/platform/db/SQLiteDS.h>

namespace quelm {

bool IsPostgreSQLSetting(std::string_view setting) {
  const std::string s = LowerCase(Trim(setting));
  if (s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0) return true;
  // libpq's key=value form: a file path holds no "keyword=" at its start.
  for (const char* key : {"host=", "hostaddr=", "dbname=", "user=", "port=", "service=", "sslmode=",
                          "password=", "passfile=", "application_name=", "connect_timeout="})
    if (s.rfind(key, 0) == 0) return true;
  return false;
}

std::shared_ptr<TDBConnection> OpenDatabase(const std::string& setting) {
  if (IsPostgreSQLSetting(setting)) return TPgConnection::Open(Trim(setting));
  return TSQLiteConnection::Open(setting);
}

// The SQLite connection's part of the common interface.
TDataSet* TSQLiteConnection::CreateTableDataSet(TComponent& owner, const std::string& table,
                                                const std::string& orderField) {
  auto* ds = new TSQLiteDataSet(&owner);
  ds->SetConnection(shared_from_this());
  ds->SetTableName(table);
  ds->SetOrderField(orderField);
  return ds;
}

}  // namespace quelm
