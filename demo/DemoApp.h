// The demo application's process-wide pieces: its settings, its log, the
// preparation of its database, and the per-session objects.
//
// The demo keeps its security data in one SQLite file with the core's
// default schema. Every web session gets its own security manager (so no
// dataset is shared between threads) over a connection of a small pool that
// all sessions share; all managers share one TzelSecurityServices, so failed
// sign-ins are throttled across sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/Classes.h>
#include <quelm/platform/rtl/Log.h>
#include <quelm/platform/rtl/RepeatTally.h>

namespace quelm {

class TIWApplication;
class TDBConnection;
class TSQLiteConnectionPool;
class TzelSecurityManager;
class TzelSecurityServices;
class TzelSecretBox;

// The permission that opens the security pages and the form policy designer.
inline constexpr const char* kSecurityAdminPermission = "SecurityAdmin";
inline constexpr const char* kAdminUserName = "admin";
inline constexpr const char* kAdminPasswordEnv = "QUELM_DEMO_ADMIN_PASSWORD";
// The Name of the employee form: the form name its policies are stored under.
inline constexpr const char* kDemoMainFormName = "DemoMainForm";
// Days the audit trail keeps its entries.
inline constexpr int kDemoAuditRetentionDays = 365;
// The cookie in which a browser keeps its device token after a sign-in.
inline constexpr const char* kDeviceCookie = "quelm_device";

// The settings of one run. A plain value.
struct TDemoSettings {
  std::string Address = "127.0.0.1";
  std::uint16_t Port = 8080;  // 0 = any free port
  std::string DatabasePath = "quelm-demo.db";
  // From --admin-password, else from QUELM_DEMO_ADMIN_PASSWORD; empty = none.
  std::optional<std::string> AdminPassword;
  // From --trusted-proxy: the proxies in front of the demo (addresses or
  // CIDR ranges), whose X-Forwarded-For names the client.
  std::vector<std::string> TrustedProxies;
  // From --server-key-file: the file of the server key that device tokens
  // are made with, made when missing. Empty: for an SQLite database the file
  // beside it (its path and ".key"), for PostgreSQL none, which gives the
  // process a key of its own.
  std::string ServerKeyFile;
  // From --two-factor-key-file: the server key's file; empty = beside an
  // SQLite database (its path with ".factors.key"), none for PostgreSQL.
  std::string TwoFactorKeyFile;
  // From --require-two-factor: the permission whose holders must sign in
  // with a second factor; "" = nobody.
  std::string RequireTwoFactor = kSecurityAdminPermission;
  bool ShowHelp = false;
};

// Reads the command line (without the program name). `envAdminPassword` is
// the value of QUELM_DEMO_ADMIN_PASSWORD, or null when it is not set; the
// command line wins over it. Raises Exception with a one-line message for an
// unknown setting, a missing value, a bad port or an empty password.
TDemoSettings ParseDemoArguments(const std::vector<std::string>& args, const char* envAdminPassword);
// The --help text: every setting, with its default.
std::string DemoUsage();

// The demo writes its lines through the library's log type.
using TDemoLog = TLog;

// What PrepareDemoDatabase did. A plain value.
struct TDemoDatabaseReport {
  bool Seeded = false;             // the database was empty and got the demo data
  bool AdminPasswordReset = false; // an existing admin got the given password
  // The admin password made up for a new database when none was given; shown
  // once by the caller and stored only as its hash.
  std::string GeneratedAdminPassword;
  // Some account has a second factor: a start without the key that opens
  // them must not sign those accounts in by their password alone.
  bool AnySecondFactor = false;
  // Names the database for the log: never a password.
  std::string Database;
};

// Creates the schema where it is missing. A database without any user gets
// the demo data: the account "admin" holding SecurityAdmin (password as
// given, else a random one), some users, groups, permissions, grants and
// memberships. A database that has users is left as it is, except that a
// given admin password replaces the admin's (and an admin account that is
// gone is made again). Raises EDatabaseError/Exception when the file cannot
// be used.
TDemoDatabaseReport PrepareDemoDatabase(const std::string& path, const std::optional<std::string>& adminPassword,
                                        const std::shared_ptr<TzelSecurityServices>& services);

// The services of the demo's process: on a PostgreSQL database their throttle
// counts live in it (TzelSharedThrottleStore, over a connection of its own),
// so every instance on that database counts the same failed sign-ins; on an
// SQLite file, in memory. Their server key comes from the settings' key file
// (made when missing) or, without one, is the process's own, which `log`
// says. Raises EDatabaseError when the server cannot be reached, Exception
// when the key file cannot be used.
std::shared_ptr<TzelSecurityServices> MakeDemoServices(const TDemoSettings& settings, TDemoLog& log);

// The key the second factors are sealed under, from the key file of the settings
// (made 0600 when missing); null, second factors off, for a PostgreSQL
// database without one, which RequireTwoFactor refuses (Exception). Raises
// Exception when the file is unusable (readable by others, say).
std::shared_ptr<const TzelSecretBox> DemoFactorKey(const TDemoSettings& settings);

// A random password of 16 letters and digits (libsodium's generator).
std::string GenerateDemoPassword();

// What all sessions of the running demo share.
// Thread safety: immutable after construction, except the log, the folded
// log lines and the services (all thread-safe). Lifetime: outlives the
// server.
class TDemoContext {
 public:
  // `serverKey` null: no second factors, and then `requireTwoFactor` must be
  // "" (Exception otherwise).
  TDemoContext(std::string databasePath, std::shared_ptr<TzelSecurityServices> services, TDemoLog& log,
               std::shared_ptr<const TzelSecretBox> serverKey = nullptr, std::string requireTwoFactor = "");
  ~TDemoContext();
  const std::string& DatabasePath() const { return FDatabasePath; }
  // A connection for a session: one of a small pool shared by the sessions
  // for an SQLite file; the one connection they all share for PostgreSQL,
  // which serialises their statements.
  std::shared_ptr<TDBConnection> Connection() const;
  const std::shared_ptr<TzelSecurityServices>& Services() const { return FServices; }
  const std::shared_ptr<const TzelSecretBox>& ServerKey() const { return FServerKey; }
  const std::string& RequireTwoFactor() const { return FRequireTwoFactor; }
  TDemoLog& Log() const { return FLog; }
  // Writes `line`, a sign-in refused or failed for a name that is no
  // account, folded per client address: the first of a minute is written,
  // the others are counted and their number written once the minute is
  // over (TRepeatTally, on the services' clock).
  void LogRepeated(const std::string& clientAddress, const std::string& line);

  // The first-form factory of the web server: gives the session its objects
  // (once) and shows a sign-in form. A session that comes back here after
  // losing its last page starts over signed out.
  void StartSession(TIWApplication& app);

 private:
  std::string FDatabasePath;
  std::shared_ptr<TzelSecurityServices> FServices;
  std::shared_ptr<const TzelSecretBox> FServerKey;
  std::string FRequireTwoFactor;
  TDemoLog& FLog;
  std::unique_ptr<TSQLiteConnectionPool> FConnections;
  std::shared_ptr<TDBConnection> FServer;
  TRepeatTally FRepeats;
};

// The objects of one session: its security manager, over a connection of the
// context's pool. Lives in the application's SessionOwner under the name
// "DemoSession". The manager is made at its first use (a sign-in), so a
// visitor who only fetches the sign-in page holds no database connection.
// Thread safety: none; used by the thread serving the session's request.
// Lifetime: owned by the session owner; it owns the security manager (and,
// through it, the datasets), and holds the connection.
class TDemoSession : public TComponent {
 public:
  TDemoSession(TComponent* AOwner, TDemoContext& context);
  ~TDemoSession() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // The session objects of `app`. Raises Exception when it has none.
  static TDemoSession& Of(const TIWApplication& app);
  static TDemoSession* Find(const TIWApplication& app);

  TDemoContext& Context() const { return FContext; }
  // Opens the connection on first use; raises EDatabaseError when it cannot.
  TzelSecurityManager& Manager();
  // The session's connection; null until Manager() opened it.
  TDBConnection* Connection() const { return FConnection.get(); }
  TDemoLog& Log() const { return FContext.Log(); }
  // Ends the sign-in, if any (without opening a connection for it).
  void SignOut();
  // The signed-in user, "" for nobody.
  const std::string& UserName() const;
  bool CurrentUserIsAdmin() const;

 private:
  TDemoContext& FContext;
  std::shared_ptr<TDBConnection> FConnection;
  TzelSecurityManager* FManager = nullptr;  // owned (as a component)
};

// Registers, once, the classes of every layer that the demo's pages create
// by streaming. Safe to call from any thread, any number of times.
void RegisterDemoClasses();

}  // namespace quelm
