// Every statement of every administration command, of sign-in, sign-out, a
// password change, a policy save and the schema's creation fails in turn, on
// the store of the program run (SQLite, and PostgreSQL in its run): nothing
// is left half-done, the failure reaches the caller with its own message,
// and the session goes on working.
//
// Each case first runs once without a fault, counting its statements (S) and
// noting the database after it. Then, for n = 1 .. S, a fresh session on the
// database as seeded runs it with statement n failing. A failure that
// reaches the caller leaves the database exactly as it was before the
// command, and the same command then succeeds on that same session with the
// outcome of the clean run; a failure the command absorbs (a check it can do
// without, a read it repeats) leaves the clean run's outcome.
//
// The administration runs without a required permission, so that no case
// needs a sign-in (a hash) per run but those that are about signing in; one
// case shows the reads a required permission adds to every command.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <quelm/core/Administration.h>
#include <quelm/core/AuditLog.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/DB.h>
#include "platform/db/internal/StatementFaults.h"
#include "tests/support/TestDatabase.h"

namespace quelm {
namespace {

constexpr const char* kAdmin = "SecurityAdmin";
constexpr const char* kRootPassword = "root-Secret-42";
const char* const kTables[] = {"Users",           "Groups",       "Permissions", "UserPermissions",
                               "GroupPermissions", "GroupMembers", "AuditLog"};

std::shared_ptr<TzelSecurityServices> Services() {
  static auto services = std::make_shared<TzelSecurityServices>();
  return services;
}

// The hash every seeded account has: one hash for the whole program.
const std::string& SeedHash() {
  static const std::string hash = Services()->HashPassword(kRootPassword);
  return hash;
}

using TRows = std::map<std::string, std::vector<std::string>>;

// One session on the database: its own connection, manager and commands.
struct TSession {
  std::shared_ptr<TDBConnection> Connection;
  TComponent Owner{nullptr};
  TzelSecurityManager* Manager = nullptr;
  std::unique_ptr<TzelAdministration> Admin;

  // `requiredPermission`: the administration's (see TzelAdministration).
  TSession(std::shared_ptr<TDBConnection> connection, const std::string& requiredPermission)
      : Connection(std::move(connection)) {
    Manager = WireDefaultSecurityManager(Connection, Owner, Services());
    Admin = std::make_unique<TzelAdministration>(*Manager, requiredPermission);
  }
  TzelUserBindary& Users() { return Manager->UserBindary(); }
  TzelGroupBindary& Groups() { return Manager->GroupBindary(); }
  // The users (groups) dataset in the edit state on `key`.
  TDataSet& Edit(TzelBindary& binding, const std::string& key) {
    TDataSet& ds = binding.RequireDataSet();
    ds.Open();
    EXPECT_TRUE(binding.LocateKey(TVariant(key)));
    ds.Edit();
    return ds;
  }
  TDataSet& Append(TzelBindary& binding) {
    TDataSet& ds = binding.RequireDataSet();
    ds.Open();
    ds.Append();
    return ds;
  }
};

struct TCase {
  std::string Name;
  // The command; returns its answer, as text, for comparing runs.
  std::function<std::string(TSession&)> Command;
  // Before the faults are armed: what the page did before the click.
  std::function<void(TSession&)> Prepare = [](TSession&) {};
  // Root signs in before the command (outside the counted statements). A
  // hash each time, so only where the command needs it.
  bool SignedIn = false;
  // The administration requires SecurityAdmin of the signed-in user, and
  // checks that some enabled user keeps it: the reads of every command on a
  // page that requires it (shown with one command; each adds the same).
  bool RequiresAdministrator = false;
  // Never raises: what it cannot record it reports in the library's log,
  // so a failure leaves the seeded rows or the clean run's.
  bool BestEffort = false;
};

// Tests are named by their case.
void PrintTo(const TCase& c, std::ostream* out) { *out << c.Name; }

std::string Answer(bool b) { return b ? "true" : "false"; }
std::string Names(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ",") + n;
  return joined;
}

TCase Case(std::string name, std::function<std::string(TSession&)> command,
           std::function<void(TSession&)> prepare = [](TSession&) {}) {
  TCase c;
  c.Name = std::move(name);
  c.Command = std::move(command);
  c.Prepare = std::move(prepare);
  return c;
}

// A save of the users (groups) dataset's record, `original` the name it was
// read under ("" for a new one), after `prepare` changed it.
TCase SaveUser(std::string name, std::string original, std::function<void(TSession&)> prepare) {
  return Case(std::move(name), [original](TSession& s) { return s.Admin->PostUser(original), std::string(); },
              std::move(prepare));
}
TCase SaveGroup(std::string name, std::string original, std::function<void(TSession&)> prepare) {
  return Case(std::move(name), [original](TSession& s) { return s.Admin->PostGroup(original), std::string(); },
              std::move(prepare));
}

std::vector<TCase> Cases() {
  std::vector<TCase> cases{
      SaveUser("AddUser", "", [](TSession& s) { s.Append(s.Users()).FieldByName("UserName").SetAsString("carl"); }),
      SaveUser("EditUser", "anna",
               [](TSession& s) { s.Edit(s.Users(), "anna").FieldByName("FullName").SetAsString("Anna B"); }),
      SaveUser("RenameUser", "anna",
               [](TSession& s) {
                 TDataSet& ds = s.Edit(s.Users(), "anna");
                 ds.FieldByName("UserName").SetAsString("anna.b");
                 ds.FieldByName("FullName").SetAsString("Anna B");
               }),
      Case("RemoveUser", [](TSession& s) { return Answer(s.Admin->RemoveUser("anna")); }),
      SaveGroup("AddGroup", "",
                [](TSession& s) { s.Append(s.Groups()).FieldByName("GroupName").SetAsString("auditors"); }),
      SaveGroup("EditGroup", "staff",
                [](TSession& s) { s.Edit(s.Groups(), "staff").FieldByName("GroupDescription").SetAsString("All"); }),
      SaveGroup("RenameGroup", "staff",
                [](TSession& s) { s.Edit(s.Groups(), "staff").FieldByName("GroupName").SetAsString("team"); }),
      Case("RemoveGroup", [](TSession& s) { return Answer(s.Admin->RemoveGroup("staff")); }),
      Case("GrantToUser", [](TSession& s) { return Answer(s.Admin->GrantToUser("ben", "write")); }),
      Case("RevokeFromUser", [](TSession& s) { return Answer(s.Admin->RevokeFromUser("anna", "read")); }),
      Case("GrantToGroup", [](TSession& s) { return Answer(s.Admin->GrantToGroup("staff", "write")); }),
      Case("RevokeFromGroup", [](TSession& s) { return Answer(s.Admin->RevokeFromGroup("staff", "read")); }),
      Case("AddMember", [](TSession& s) { return Answer(s.Admin->AddMember("ben", "admins")); }),
      // Several at once, one of them already linked: whole or not at all.
      Case("GrantToUsers", [](TSession& s) { return Names(s.Admin->GrantToUsers({"root", "anna", "ben"}, "read")); }),
      Case("AddMembers", [](TSession& s) { return Names(s.Admin->AddMembers({"root", "anna", "ben"}, "admins")); }),
      Case("RemoveMember", [](TSession& s) { return Answer(s.Admin->RemoveMember("ben", "staff")); }),
      Case("SignIn",
           [](TSession& s) {
             return std::to_string(static_cast<int>(s.Manager->Login("root", kRootPassword, "127.0.0.1").Status));
           }),
      Case("SignOut", [](TSession& s) { return s.Manager->Logout(), Answer(s.Manager->SignedIn()); }),
      Case("ChangePassword", [](TSession& s) { return s.Manager->ModifyPassword("a new Secret-43"), std::string(); }),
      Case("SavePolicies",
           [](TSession& s) {
             TzelPermissionBindary& perms = s.Manager->PermissionBindary();
             s.Admin->ChangePolicies([&] {
               perms.StorePolicy("Clerks", "btSave,btDelete", "EmployeesForm", 1);
               perms.StorePolicy("Visitors", "", "EmployeesForm", 0);
             });
             return std::string();
           }),
  };
  TCase asAdministrator =
      Case("RemoveMemberAsAdministrator", [](TSession& s) { return Answer(s.Admin->RemoveMember("ben", "staff")); });
  asAdministrator.RequiresAdministrator = true;
  cases.push_back(asAdministrator);
  for (TCase& c : cases) {
    c.SignedIn = c.RequiresAdministrator || c.Name == "SignOut" || c.Name == "ChangePassword";
    c.BestEffort = c.Name == "SignOut";
  }
  return cases;
}

class StatementFaults : public ::testing::TestWithParam<TCase> {
 protected:
  void SetUp() override {
    RegisterSecurityCoreClasses();
    if (test_support::OnPostgreSQL() && !test_support::PgAvailable()) GTEST_SKIP() << "no PostgreSQL server configured";
    FDb = std::make_unique<test_support::TTestDatabase>("faults_");
    FObserver = FDb->Open();
    CreateDefaultSecuritySchema(*FObserver);
  }

  void Insert(const std::string& table, const std::vector<std::string>& columns,
              const std::vector<std::string>& values) {
    std::string names, params;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      names += (i ? ", " : "") + QuoteIdentifier(columns[i]);
      params += (i ? ", " : "") + FObserver->SQL().Parameter(i + 1);
    }
    std::vector<TVariant> row(values.begin(), values.end());
    FObserver->Query("INSERT INTO " + QuoteIdentifier(table) + " (" + names + ") VALUES (" + params + ")", row);
  }

  // The database as every run begins (before root signs in): root holds SecurityAdmin through
  // owners; anna (read) is in staff and admins, ben in staff; staff has
  // read; one policy of EmployeesForm.
  void Seed() {
    FObserver->InTransaction([&] {
      for (const char* table : kTables) FObserver->Query("DELETE FROM " + QuoteIdentifier(table), {});
      for (const char* user : {"root", "anna", "ben"})
        Insert("Users", {"UserName", "FullName", "Password", "AccessCount", "Enabled"},
               {user, user, SeedHash(), "0", "T"});
      for (const char* group : {"owners", "staff", "admins"}) Insert("Groups", {"GroupName"}, {group});
      for (const auto& [user, group] : {std::pair{"root", "owners"}, {"anna", "staff"}, {"anna", "admins"},
                                         {"ben", "staff"}})
        Insert("GroupMembers", {"UserName", "GroupName"}, {user, group});
      Insert("GroupPermissions", {"GroupName", "PermissionName"}, {"owners", kAdmin});
      Insert("GroupPermissions", {"GroupName", "PermissionName"}, {"staff", "read"});
      Insert("UserPermissions", {"UserName", "PermissionName"}, {"anna", "read"});
      Insert("Permissions", {"PermissionName", "FormName", "Action"}, {"Clerks", "EmployeesForm", "2:btSave"});
    });
  }

  // Every row of the seven tables, read afresh, each as its fields' text:
  // times and dates as whether they are set, hashes as the seeded one or
  // another, audit entries without their number and time (a number a failed
  // insert used is not given again on PostgreSQL).
  TRows Rows() {
    TRows all;
    TComponent owner(nullptr);
    for (const char* table : kTables) {
      TDataSet* ds = FObserver->CreateTableDataSet(owner, table, "");
      ds->Open();
      for (ds->First(); !ds->Eof(); ds->Next()) {
        std::string row;
        for (int i = 0; i < ds->FieldCount(); ++i) {
          const TField& f = ds->Fields(i);
          if (std::string(table) == "AuditLog" && (f.FieldName() == "Seq" || f.FieldName() == "Time")) continue;
          std::string text = f.AsString();
          const bool moment = f.DataType() == TFieldType::ftDate || f.DataType() == TFieldType::ftTime;
          if (moment) text = f.IsNull() ? "" : "(set)";
          if (f.FieldName() == "Password" && !text.empty()) text = text == SeedHash() ? "(seeded)" : "(new)";
          row += (i ? "|" : "") + text;
        }
        all[table].push_back(row);
      }
      std::sort(all[table].begin(), all[table].end());
    }
    return all;
  }

  // A session on the seeded database, ready for the command.
  std::unique_ptr<TSession> Ready(const TCase& c) {
    Seed();
    auto session = std::make_unique<TSession>(FDb->Open(), c.RequiresAdministrator ? kAdmin : "");
    if (c.SignedIn) {
      EXPECT_TRUE(session->Manager->Login("root", kRootPassword, "127.0.0.1").Succeeded());
    }
    c.Prepare(*session);
    return session;
  }

  std::unique_ptr<test_support::TTestDatabase> FDb;
  std::shared_ptr<TDBConnection> FObserver;
};

TEST_P(StatementFaults, EachStatementFailingLeavesNothingHalfDone) {
  const TCase& c = GetParam();
  auto clean = Ready(c);
  // As every run finds it: seeded, and signed in where the case is.
  const TRows before = Rows();
  db_detail::TStatementFaults& counter = db_detail::StatementFaults(*clean->Connection);
  counter.Arm(0);
  const std::string answer = c.Command(*clean);
  const int statements = counter.Disarm();
  const TRows done = Rows();
  ASSERT_NE(done, before) << "the command changes the database";
  ASSERT_GT(statements, 0);
  clean.reset();

  for (int n = 1; n <= statements; ++n) {
    SCOPED_TRACE(c.Name + ", statement " + std::to_string(n) + " of " + std::to_string(statements));
    auto session = Ready(c);
    db_detail::TStatementFaults& faults = db_detail::StatementFaults(*session->Connection);
    faults.Arm(n);
    std::optional<std::string> failure;
    std::string got;
    try {
      got = c.Command(*session);
    } catch (const EDatabaseError& e) {
      failure = e.what();
    }
    faults.Disarm();
    ASSERT_TRUE(faults.Fired()) << "the run sent fewer statements than the clean one";
    if (!failure) {
      EXPECT_EQ(got, answer);
      const TRows rows = Rows();
      if (c.BestEffort && rows == before) continue;
      EXPECT_EQ(rows, done) << "an absorbed failure leaves the whole change";
      continue;
    }
    EXPECT_FALSE(c.BestEffort) << *failure;
    EXPECT_NE(failure->find(db_detail::TStatementFaults::kMessage), std::string::npos)
        << "the failure's own message reaches the caller: " << *failure;
    EXPECT_EQ(Rows(), before) << "nothing of the change is kept";
    // The same session, as the person at the page would try again.
    EXPECT_EQ(c.Command(*session), answer);
    EXPECT_EQ(Rows(), done);
    if (HasFailure()) return;
  }
  RecordProperty("statements", statements);
  std::cout << c.Name << ": " << statements << " statements failed in turn\n";
}

INSTANTIATE_TEST_SUITE_P(Commands, StatementFaults, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase>& info) { return info.param.Name; });

// Making the schema on an empty database: each statement failing leaves it
// empty, and the schema is made on the next try.
TEST(StatementFaultsOfTheSchema, EachStatementFailingLeavesTheDatabaseEmpty) {
  if (test_support::OnPostgreSQL() && !test_support::PgAvailable()) GTEST_SKIP() << "no PostgreSQL server configured";
  auto count = std::make_unique<test_support::TTestDatabase>("faults_schema_");
  auto connection = count->Open();
  db_detail::StatementFaults(*connection).Arm(0);
  CreateDefaultSecuritySchema(*connection);
  const int statements = db_detail::StatementFaults(*connection).Disarm();
  ASSERT_GT(statements, 0);
  for (int n = 1; n <= statements; ++n) {
    SCOPED_TRACE("statement " + std::to_string(n) + " of " + std::to_string(statements));
    test_support::TTestDatabase db("faults_schema_");
    auto c = db.Open();
    db_detail::TStatementFaults& faults = db_detail::StatementFaults(*c);
    faults.Arm(n);
    try {
      CreateDefaultSecuritySchema(*c);
      ADD_FAILURE() << "the schema was made with a statement failing";
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(db_detail::TStatementFaults::kMessage), std::string::npos) << e.what();
    }
    faults.Disarm();
    ASSERT_TRUE(faults.Fired());
    auto other = db.Open();
    EXPECT_EQ(other->SchemaVersion(), 0);
    for (const char* table : kTables) EXPECT_FALSE(other->TableExists(table)) << table;
    CreateDefaultSecuritySchema(*c);
    EXPECT_EQ(other->SchemaVersion(), kDefaultSecuritySchemaVersion);
    for (const char* table : kTables) EXPECT_TRUE(other->TableExists(table)) << table;
    if (::testing::Test::HasFailure()) return;
  }
  std::cout << "CreateDefaultSecuritySchema: " << statements << " statements failed in turn\n";
}

}  // namespace
}  // namespace quelm
