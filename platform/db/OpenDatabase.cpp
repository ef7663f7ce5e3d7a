#include <quelm/platform/db/OpenDatabase.h>

#include <filesystem>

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

namespace {

// An address of some scheme, or text that passes a password: no file path
// anyone means, and a setting that may carry a secret ("user:secret@",
// "password = secret"), so it must not be echoed as a path.
bool LooksLikeMistypedConnection(std::string_view setting) {
  if (setting.find("://") != std::string_view::npos) return true;
  const std::string s = LowerCase(setting);
  for (auto at = s.find("password"); at != std::string::npos; at = s.find("password", at + 1)) {
    auto next = s.find_first_not_of(" \t", at + 8);
    if (next != std::string::npos && s[next] == '=') return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<TDBConnection> OpenDatabase(const std::string& setting, TOpenDatabaseOptions options) {
  if (IsPostgreSQLSetting(setting)) return TPgConnection::Open(Trim(setting));
  if (LooksLikeMistypedConnection(setting))
    throw EDatabaseError(
        "The database setting is neither an SQLite file path nor a PostgreSQL connection string "
        "(postgresql://user@host:5432/db or key=value pairs such as host=... dbname=...)");
  if (!options.CreateIfMissing && !std::filesystem::exists(setting))
    throw EDatabaseError(setting + ": no such database file");
  TSQLiteOptions sqlite;
  sqlite.CreateIfMissing = options.CreateIfMissing;
  return TSQLiteConnection::Open(setting, sqlite);
}

}  // namespace quelm
