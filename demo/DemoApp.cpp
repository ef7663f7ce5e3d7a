#include "demo/DemoApp.h"

#include <sodium.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include <quelm/core/AuditLog.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/core/SharedThrottle.h>
#include <quelm/core/SqlFactorStore.h>
#include <quelm/core/TwoFactor.h>
#include "demo/DemoLoginForm.h"
#include <quelm/password/uIWChangePasswordDlg.h>
#include <quelm/platform/db/OpenDatabase.h>
#include <quelm/platform/db/PgDS.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/db/SQLitePool.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/SysUtils.h>
#include <quelm/policy/uIWFormPolicyDlg.h>
#include "platform/rtl/internal/ClientAddress.h"

namespace quelm {

namespace {

// Connections the sessions share: enough for the server's threads to read in
// parallel (writes take turns in SQLite anyway).
constexpr std::size_t kConnections = 8;
// Client addresses whose refused sign-ins are folded into counts at once.
constexpr std::size_t kRepeatAddresses = 100000;

const char* const kUsage =
    "Usage: quelm-demo [settings]\n"
    "\n"
    "The Quelm IW Security demo: an employee record guarded by form policies,\n"
    "with the security, change-password and form policy pages.\n"
    "\n"
    "Settings:\n"
    "  --address ADDRESS         address to listen on (default 127.0.0.1)\n"
    "  --port PORT               port to listen on, 0 for any free port (default 8080)\n"
    "  --db FILE|CONNECTION      the SQLite database file (default quelm-demo.db in\n"
    "                            the current directory), or a PostgreSQL connection\n"
    "                            string (postgresql://user@host:5432/db or\n"
    "                            \"host=... dbname=... user=...\"; the password is\n"
    "                            best kept in PGPASSWORD or a password file); the\n"
    "                            tables are made where missing and filled with demo\n"
    "                            data when there are no users yet\n"
    "  --admin-password PASSWORD password of the account \"admin\"; also taken from\n"
    "                            the environment variable QUELM_DEMO_ADMIN_PASSWORD\n"
    "                            (better: a command line is visible to every user\n"
    "                            of the machine).\n"
    "                            For a new database without it a random password is\n"
    "                            made up and printed once. Given for an existing\n"
    "                            database, it replaces admin's password (and gives\n"
    "                            admin back its account and SecurityAdmin).\n"
    "  --server-key-file FILE    the file of the key that signs the cookie by which\n"
    "                            a browser that signed in to an account is known\n"
    "                            (made when missing; default: the database's path\n"
    "                            with \".key\" for SQLite, none for PostgreSQL, where\n"
    "                            each process then has a key of its own: give every\n"
    "                            instance the same file)\n"
    "  --trusted-proxy ADDRESS   a proxy in front of the demo (an address or a CIDR\n"
    "                            range; repeat it, or give a comma-separated list):\n"
    "                            its X-Forwarded-For names the client whose\n"
    "                            sign-ins are throttled and audited, and its\n"
    "                            X-Forwarded-Proto whether it came over TLS\n"
    "  --two-factor-key-file FILE\n"
    "                            the server key that the authenticator apps' keys\n"
    "                            are stored under (sealed); made, readable by its\n"
    "                            owner only, when missing (default: the database\n"
    "                            file's name with .factors.key appended; a PostgreSQL\n"
    "                            database has no default: give every instance the\n"
    "                            same file, or two-step sign-in is off)\n"
    "  --require-two-factor PERMISSION\n"
    "                            holders of PERMISSION sign in only with a second\n"
    "                            factor, and set one up right after the password if\n"
    "                            they have none (default SecurityAdmin; \"\" for\n"
    "                            nobody)\n"
    "  --help                    show this text\n"
    "\n"
    "Settings may also be written --name=value.\n";

std::uint16_t ParsePort(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535)
    throw Exception("--port needs a number from 0 to 65535, not '" + TDemoLog::Clean(text) + "'.");
  return static_cast<std::uint16_t>(value);
}

// The plain permissions, groups and users of a new demo database.
struct TSeedUser {
  const char* Name;
  const char* FullName;
};
constexpr const char* kSeedPermissions[] = {kSecurityAdminPermission, "EditSalary", "ViewReports", "ApproveLeave",
                                            "EditEmployees"};
constexpr TSeedUser kSeedUsers[] = {{"anna", "Anna Berg"}, {"ben", "Ben Carter"}, {"carla", "Carla Diaz"}};
struct TSeedGroup {
  const char* Name;
  const char* Description;
};
constexpr TSeedGroup kSeedGroups[] = {
    {"Staff", "Everybody on the payroll"}, {"Managers", "Line managers"}, {"HR", "Human resources"}};
struct TSeedLink {
  const char* Owner;
  const char* Item;
};
constexpr TSeedLink kSeedUserGrants[] = {{kAdminUserName, kSecurityAdminPermission}, {"anna", "ViewReports"}};
constexpr TSeedLink kSeedGroupGrants[] = {{"Staff", "ViewReports"},    {"Managers", "ApproveLeave"},
                                          {"Managers", "EditSalary"},  {"HR", "EditEmployees"},
                                          {"HR", "EditSalary"}};
constexpr TSeedLink kSeedMembers[] = {
    {"anna", "Staff"}, {"anna", "Managers"}, {"ben", "Staff"}, {"carla", "Staff"}, {"carla", "HR"}};

bool HasAnyUser(TzelSecurityManager& manager) {
  TDataSet& users = manager.UserBindary().RequireDataSet();
  users.Open();
  const bool any = !users.IsEmpty();
  users.Close();
  return any;
}

void AddAdmin(TzelSecurityManager& manager, const std::string& password) {
  manager.UserBindary().AddUser(kAdminUserName, "Administrator", password);
  manager.PermissionBindary().AddPermission(kSecurityAdminPermission);
  manager.UserBindary().UserPermissions().GrantPermission(kAdminUserName, kSecurityAdminPermission);
}

void Seed(TzelSecurityManager& manager, const std::string& adminPassword) {
  for (const char* p : kSeedPermissions) manager.PermissionBindary().AddPermission(p);
  AddAdmin(manager, adminPassword);
  // The other accounts get passwords nobody knows: an administrator sets
  // real ones on the Users page before anybody can sign in with them.
  for (const TSeedUser& u : kSeedUsers) manager.UserBindary().AddUser(u.Name, u.FullName, GenerateDemoPassword());
  for (const TSeedGroup& g : kSeedGroups) manager.GroupBindary().AddGroup(g.Name, g.Description);
  for (const TSeedLink& l : kSeedUserGrants) manager.UserBindary().UserPermissions().GrantPermission(l.Owner, l.Item);
  for (const TSeedLink& l : kSeedGroupGrants)
    manager.GroupBindary().GroupPermissions().GrantPermission(l.Owner, l.Item);
  for (const TSeedLink& l : kSeedMembers) manager.GroupBindary().GroupMembershipBindary().AddMember(l.Owner, l.Item);
  // One stored policy, so that the employee record shows a guarded field
  // from the start: the salary is read-only without EditSalary.
  manager.PermissionBindary().StorePolicy("EditSalary", "edSalary", kDemoMainFormName, TzelPolicyItem::KindReadOnly);
}

void ResetAdmin(TzelSecurityManager& manager, const std::string& password) {
  TzelUserBindary& users = manager.UserBindary();
  TDataSet& ds = users.RequireDataSet();
  ds.Open();
  if (users.LocateKey(TVariant(std::string(kAdminUserName)))) {
    ds.Edit();
    users.StorePassword(password);
    ds.Post();
    ds.Close();
    manager.PermissionBindary().AddPermission(kSecurityAdminPermission);
    users.UserPermissions().GrantPermission(kAdminUserName, kSecurityAdminPermission);
  } else {
    ds.Close();
    AddAdmin(manager, password);
  }
}

}  // namespace

TDemoSettings ParseDemoArguments(const std::vector<std::string>& args, const char* envAdminPassword) {
  TDemoSettings s;
  if (envAdminPassword != nullptr && *envAdminPassword != '\0') s.AdminPassword = std::string(envAdminPassword);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "--help" || name == "-h") {
      if (value) throw Exception("--help takes no value.");
      s.ShowHelp = true;
      continue;
    }
    if (name != "--address" && name != "--port" && name != "--db" && name != "--admin-password" &&
        name != "--trusted-proxy" && name != "--server-key-file" && name != "--two-factor-key-file" &&
        name != "--require-two-factor")
      throw Exception("Unknown setting '" + TDemoLog::Clean(name) + "' (see --help).");
    if (!value) {
      if (i + 1 >= args.size()) throw Exception(name + " needs a value (see --help).");
      value = args[++i];
    }
    if (name == "--address") {
      if (value->empty()) throw Exception("--address needs a value (see --help).");
      s.Address = *value;
    } else if (name == "--port") {
      s.Port = ParsePort(*value);
    } else if (name == "--db") {
      if (value->empty()) throw Exception("--db needs a value (see --help).");
      s.DatabasePath = *value;
    } else if (name == "--server-key-file") {
      if (value->empty()) throw Exception("--server-key-file needs a value (see --help).");
      s.ServerKeyFile = *value;
    } else if (name == "--two-factor-key-file") {
      if (value->empty()) throw Exception("--two-factor-key-file needs a value (see --help).");
      s.TwoFactorKeyFile = *value;
    } else if (name == "--require-two-factor") {
      s.RequireTwoFactor = *value;  // "" asks it of nobody
    } else if (name == "--trusted-proxy") {
      std::vector<std::string> proxies;
      for (std::string_view rest = *value; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        proxies.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      if (proxies.empty()) throw Exception("--trusted-proxy needs a value (see --help).");
      try {
        TAddressRanges check(proxies);
      } catch (const Exception& e) {
        throw Exception("--trusted-proxy: " + TDemoLog::Clean(e.Message()));
      }
      s.TrustedProxies.insert(s.TrustedProxies.end(), proxies.begin(), proxies.end());
    } else {
      if (value->empty()) throw Exception("--admin-password must not be empty.");
      s.AdminPassword = *value;
    }
  }
  return s;
}

std::string DemoUsage() { return kUsage; }

std::string GenerateDemoPassword() {
  if (sodium_init() < 0) throw Exception("The cryptographic library could not be initialised.");
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (int i = 0; i < 16; ++i) out += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return out;
}

std::shared_ptr<TzelSecurityServices> MakeDemoServices(const TDemoSettings& demo, TDemoLog& log) {
  const std::string& database = demo.DatabasePath;
  const bool shared = IsPostgreSQLSetting(database);
  TzelSecuritySettings settings;
  settings.ServerKey.KeyFile = !demo.ServerKeyFile.empty() ? demo.ServerKeyFile : shared ? "" : database + ".key";
  settings.ServerKey.CreateKeyFile = true;
  if (settings.ServerKey.KeyFile.empty())
    log.Write("no --server-key-file: browsers are known by their sign-in only until this process ends, and only here");
  if (!shared) return std::make_shared<TzelSecurityServices>(settings);
  auto store = std::make_shared<TzelSharedThrottleStore>(TPgConnection::Open(database), settings);
  return std::make_shared<TzelSecurityServices>(settings, TzelClock{}, std::move(store));
}

TDemoDatabaseReport PrepareDemoDatabase(const std::string& path, const std::optional<std::string>& adminPassword,
                                        const std::shared_ptr<TzelSecurityServices>& services) {
  RegisterDemoClasses();
  TDemoDatabaseReport report;
  std::shared_ptr<TDBConnection> connection = OpenDatabase(path);
  report.Database = connection->Description();
  std::unique_ptr<TzelSecurityManager> manager = CreateDefaultSecurityManager(connection, services);
  // The second factors' tables, made once here: a session's store takes them
  // as made.
  TzelSqlFactorStore factorTables(connection, TzelSqlFactorStore::TTables::Create);
  for (const char* table : {"TwoFactorTotp", "TwoFactorPasskeys"})
    connection->Query("SELECT 1 FROM " + QuoteIdentifier(table) + " LIMIT 1", {},
                      [&](const std::vector<TVariant>&) { report.AnySecondFactor = true; });
  if (!HasAnyUser(*manager)) {
    const std::string password = adminPassword ? *adminPassword : GenerateDemoPassword();
    // All or nothing: a start that fails half-way leaves an empty database,
    // which the next start fills again.
    connection->InTransaction([&] { Seed(*manager, password); });
    report.Seeded = true;
    if (!adminPassword) report.GeneratedAdminPassword = password;
  } else if (adminPassword) {
    connection->InTransaction([&] { ResetAdmin(*manager, *adminPassword); });
    report.AdminPasswordReset = true;
  }
  return report;
}

std::shared_ptr<const TzelSecretBox> DemoFactorKey(const TDemoSettings& settings) {
  std::string file = settings.TwoFactorKeyFile;
  if (file.empty() && !IsPostgreSQLSetting(settings.DatabasePath)) file = settings.DatabasePath + ".factors.key";
  if (file.empty()) {
    if (!settings.RequireTwoFactor.empty())
      throw Exception("--require-two-factor needs --two-factor-key-file on a PostgreSQL database (every instance "
                      "must have the same key), or --require-two-factor \"\".");
    return nullptr;
  }
  TzelServerKeySettings key;
  key.KeyFile = file;
  key.CreateKeyFile = true;
  return std::make_shared<const TzelSecretBox>(TzelSecretBox::FromSettings(key));
}

TDemoContext::TDemoContext(std::string databasePath, std::shared_ptr<TzelSecurityServices> services, TDemoLog& log,
                           std::shared_ptr<const TzelSecretBox> serverKey, std::string requireTwoFactor)
    : FDatabasePath(std::move(databasePath)),
      FServices(std::move(services)),
      FServerKey(std::move(serverKey)),
      FRequireTwoFactor(std::move(requireTwoFactor)),
      FLog(log),
      FRepeats(std::chrono::minutes(1), kRepeatAddresses) {
  if (!FServices) throw Exception("The demo needs security services.");
  if (!FServerKey && !FRequireTwoFactor.empty()) throw Exception("RequireTwoFactor needs a server key.");
  if (IsPostgreSQLSetting(FDatabasePath)) {
    FServer = OpenDatabase(FDatabasePath);
    return;
  }
  TSQLiteOptions options;
  options.CreateIfMissing = false;  // prepared at start-up; a vanished file is an error, not a new database
  FConnections = std::make_unique<TSQLiteConnectionPool>(FDatabasePath, options, kConnections);
}

std::shared_ptr<TDBConnection> TDemoContext::Connection() const {
  return FServer != nullptr ? FServer : FConnections->Connection();
}

TDemoContext::~TDemoContext() = default;

void TDemoContext::LogRepeated(const std::string& clientAddress, const std::string& line) {
  std::vector<TRepeatTally::TFolded> due;
  const bool alone = FRepeats.Note(ClientAddressKey(clientAddress), FServices->Now(), due);
  for (const TRepeatTally::TFolded& f : due)
    FLog.Write(std::to_string(f.Count) + " more sign-in refusals and failures for unknown user names from " +
               (f.Key.empty() ? std::string("an unknown address") : TDemoLog::Clean(f.Key)) +
               " within a minute of the one logged");
  if (alone) FLog.Write(line);
}

void TDemoContext::StartSession(TIWApplication& app) {
  TDemoSession* session = TDemoSession::Find(app);
  if (session == nullptr) {
    session = new TDemoSession(&app.SessionOwner(), *this);
    session->SetName("DemoSession");
  }
  session->SignOut();
  app.SetUserName("");
  (new TDemoLoginForm(app))->Show();
}

const TClassInfo& TDemoSession::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TDemoSession>("TDemoSession", &TComponent::StaticClassInfo()).Build();
  return info;
}

TDemoSession::TDemoSession(TComponent* AOwner, TDemoContext& context) : TComponent(AOwner), FContext(context) {}

TDemoSession::~TDemoSession() = default;

TDemoSession* TDemoSession::Find(const TIWApplication& app) {
  return dynamic_cast<TDemoSession*>(app.SessionOwner().FindComponent("DemoSession"));
}

TDemoSession& TDemoSession::Of(const TIWApplication& app) {
  TDemoSession* s = Find(app);
  if (s == nullptr) throw Exception("The session has no demo objects.");
  return *s;
}

TzelSecurityManager& TDemoSession::Manager() {
  if (FManager == nullptr) {
    FConnection = FContext.Connection();
    // The schema was made at start-up; a session writes nothing to set up.
    FManager = WireDefaultSecurityManager(FConnection, *this, FContext.Services());
    FManager->SetName("SecurityManager");
    FManager->AuditLog()->SetRetentionDays(kDemoAuditRetentionDays);
    if (FContext.ServerKey() != nullptr) {
      FManager->SetSecondFactors(std::make_shared<TzelSecondFactors>(
          std::make_shared<TzelSqlFactorStore>(FConnection, TzelSqlFactorStore::TTables::Existing),
          FContext.ServerKey(), FContext.Services()));
      FManager->SetRequireTwoFactor(FContext.RequireTwoFactor());
    }
  }
  return *FManager;
}

void TDemoSession::SignOut() {
  // A sign-in waiting for its second step ends too.
  if (FManager != nullptr) FManager->Logout();
}

const std::string& TDemoSession::UserName() const {
  static const std::string nobody;
  return FManager != nullptr ? FManager->CurrentUser() : nobody;
}

bool TDemoSession::CurrentUserIsAdmin() const {
  return FManager != nullptr && FManager->SignedIn() && FManager->CurrentUserHasPermission(kSecurityAdminPermission);
}

void RegisterDemoClasses() {
  RegisterSecurityCoreClasses();
  RegisterSQLiteClasses();
  RegisterChangePasswordClasses();
  RegisterFormPolicyDialogClasses();
}

}  // namespace quelm
