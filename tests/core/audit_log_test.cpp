// The audit trail: one entry for every change of the core's operations and
// every sign-in outcome, never a password or hash; an entry and its change
// are kept together or not at all; retention; paging and filters.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <quelm/core/AuditLog.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/platform/rtl/MemDS.h>
#include "tests/core/CoreTestSupport.h"

namespace quelm {
namespace {

using testing_support::SQLiteSecurityDb;

constexpr const char* kPassword = "correct horse 1";

// An SQLite dataset whose inserts and deletes can be made to fail after the
// store accepted them, as a full disk or a lost connection would.
class TFaultySQLiteDataSet : public TSQLiteDataSet {
 public:
  using TSQLiteDataSet::TSQLiteDataSet;
  bool Fail = false;

 protected:
  std::int64_t DoInsertRow(const std::vector<TVariant>& values) override {
    if (Fail) throw EDatabaseError("disk I/O error");
    return TSQLiteDataSet::DoInsertRow(values);
  }
  void DoDeleteRow(std::int64_t key) override {
    if (Fail) throw EDatabaseError("disk I/O error");
    TSQLiteDataSet::DoDeleteRow(key);
  }
};

TzelAuditFilter F(std::string from = "", std::string to = "", std::string user = "", std::string subject = "",
                  std::string action = "", std::string text = "") {
  TzelAuditFilter f;
  f.From = std::move(from);
  f.To = std::move(to);
  f.UserName = std::move(user);
  f.Subject = std::move(subject);
  f.Action = std::move(action);
  f.Text = std::move(text);
  return f;
}

class AuditTrail : public SQLiteSecurityDb {
 protected:
  std::shared_ptr<TzelSecurityServices> Services() override {
    if (!FServices) {
      TzelSecuritySettings s;
      s.FreeFailures = 1;  // the second failure in a row is throttled
      FServices = std::make_shared<TzelSecurityServices>(s);
    }
    return FServices;
  }
  void SetUp() override {
    SQLiteSecurityDb::SetUp();
    if (IsSkipped()) return;
    ASSERT_NE(M().AuditLog(), nullptr);
    Log().SetRetentionDays(0);
  }
  TzelAuditLog& Log() { return *M().AuditLog(); }
  std::vector<TzelAuditEntry> All() { return Log().ReadPage({}, 0, 1000); }
  std::int64_t Count(const std::string& table) {
    std::int64_t n = 0;
    FConnection->Query("SELECT COUNT(*) FROM \"" + table + "\"", {},
                       [&](const std::vector<TVariant>& row) { n = row[0].AsInteger(); });
    return n;
  }
  // Replaces the dataset of `source` with a faulty one on the same table.
  TFaultySQLiteDataSet& MakeFaulty(TDataSource& source) {
    auto* old = dynamic_cast<TSQLiteDataSet*>(source.DataSet());
    auto* faulty = new TFaultySQLiteDataSet(FManager.get());
    faulty->SetConnection(FConnection);
    faulty->SetTableName(old->TableName());
    source.SetDataSet(faulty);
    return *faulty;
  }
  void SignInAsAdmin() {
    ASSERT_TRUE(Users().AddUser("admin", "Admin", kPassword));
    ASSERT_TRUE(M().Login("admin", kPassword, "10.1.2.3").Succeeded());
  }

  std::shared_ptr<TzelSecurityServices> FServices;
};

TEST_F(AuditTrail, EveryCoreChangeLeavesExactlyOneMatchingEntry) {
  SignInAsAdmin();
  ASSERT_TRUE(Groups().AddGroup("Staff", "Everybody"));
  auto& up = Users().UserPermissions();
  auto& gp = Groups().GroupPermissions();
  auto& mem = Groups().GroupMembershipBindary();
  TzelFormPolicy policy(nullptr);
  policy.SetSecurityManager(FManager.get());

  struct TCase {
    const char* Name;
    std::function<void()> Change;
    std::string_view Action;
    std::string Subject;
    std::string Details;
  };
  const std::vector<TCase> cases = {
      {"add group", [&] { Groups().AddGroup("Managers", ""); }, audit_action::GroupAdded, "Managers", ""},
      {"grant to user", [&] { up.GrantPermission("anna", "EditSalary"); }, audit_action::PermissionGrantedToUser,
       "anna", "permission EditSalary"},
      {"revoke from user", [&] { up.RevokePermission("anna", "EditSalary"); },
       audit_action::PermissionRevokedFromUser, "anna", "permission EditSalary"},
      {"grant to group", [&] { gp.GrantPermission("Staff", "View"); }, audit_action::PermissionGrantedToGroup,
       "Staff", "permission View"},
      {"revoke from group", [&] { gp.RevokePermission("Staff", "View"); }, audit_action::PermissionRevokedFromGroup,
       "Staff", "permission View"},
      {"add member", [&] { mem.AddMember("anna", "Staff"); }, audit_action::MemberAdded, "anna", "group Staff"},
      {"remove member", [&] { mem.RemoveMember("anna", "Staff"); }, audit_action::MemberRemoved, "anna",
       "group Staff"},
      {"store policy", [&] { Perms().StorePolicy("HideSalary", "edSalary,lbSalary", "TPayForm", 1); },
       audit_action::PolicyStored, "HideSalary", "form TPayForm, kind 1, components edSalary,lbSalary"},
      {"delete policy", [&] { policy.DeletePolicy("TPayForm", "HideSalary"); }, audit_action::PolicyDeleted,
       "HideSalary", "form TPayForm"},
      {"change own password", [&] { M().ModifyPassword("another secret 2"); }, audit_action::PasswordChanged,
       "admin", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TzelAuditEntry> before = All();
    c.Change();
    const std::vector<TzelAuditEntry> after = All();
    ASSERT_EQ(after.size(), before.size() + 1);
    const TzelAuditEntry& e = after.front();
    EXPECT_EQ(e.Action, c.Action);
    EXPECT_EQ(e.Subject, c.Subject);
    EXPECT_EQ(e.Details, c.Details);
    EXPECT_EQ(e.UserName, "admin");
    EXPECT_EQ(e.Address, "10.1.2.3");
    EXPECT_GT(e.Sequence, before.front().Sequence);
    EXPECT_EQ(e.Time.size(), 24u);
    EXPECT_EQ(e.Time.back(), 'Z');
    // Doing it again changes nothing and records nothing (the password
    // change aside, which is a change every time).
    if (c.Action != audit_action::PasswordChanged && c.Action != audit_action::PolicyStored) {
      c.Change();
      EXPECT_EQ(All().size(), after.size());
    }
  }
}

// Each outcome with the reason the page never tells; a wrong current
// password given to change one's password counts as a failed sign-in.
TEST_F(AuditTrail, EverySignInOutcomeIsRecordedWithItsReasonAndWithoutThePassword) {
  for (const char* user : {"anna", "bob", "carl"}) ASSERT_TRUE(Users().AddUser(user, user, kPassword));
  FConnection->ExecuteScript("UPDATE \"Users\" SET \"Enabled\" = 'F' WHERE \"UserName\" = 'carl'");
  ASSERT_TRUE(M().Login("anna", kPassword, "10.0.0.1").Succeeded());
  M().Logout();
  EXPECT_EQ(M().Login("anna\nSignIn admin", "wrong password", "10.0.0.2").Status, TzelLoginStatus::Failed);
  // (From another address: a second one from the first within the minute
  // would be folded into a count, as names that are no account are.)
  EXPECT_EQ(M().Login("anna\nSignIn admin", "wrong password", "10.0.0.12").Status, TzelLoginStatus::Throttled);
  EXPECT_EQ(M().Login("bob", "wrong password", "10.0.0.3").Status, TzelLoginStatus::Failed);
  EXPECT_EQ(M().Login("carl", kPassword, "10.0.0.4").Status, TzelLoginStatus::Failed);
  EXPECT_EQ(M().Login("carl", "wrong password", "10.0.0.5").Status, TzelLoginStatus::Throttled);
  FServices->RecordSuccess("carl", "");
  EXPECT_EQ(M().Login("carl", "wrong password", "10.0.0.5").Status, TzelLoginStatus::Failed);
  ASSERT_TRUE(M().Login("anna", kPassword, "10.0.0.6").Succeeded());
  EXPECT_EQ(M().CheckCurrentPassword("wrong password").Status, TzelLoginStatus::Failed);
  EXPECT_EQ(M().CheckCurrentPassword("wrong password").Status, TzelLoginStatus::Throttled);

  std::vector<TzelAuditEntry> entries;  // the sign-ins', oldest first
  for (const TzelAuditEntry& e : All())
    if (e.Action != audit_action::UserAdded) entries.insert(entries.begin(), e);
  struct TExpected {
    std::string_view Action;
    std::string User, Address, Subject;
    std::string_view Details;
  };
  const std::vector<TExpected> expected = {
      {audit_action::SignIn, "anna", "10.0.0.1", "anna", ""},
      {audit_action::SignOut, "anna", "10.0.0.1", "anna", ""},
      {audit_action::SignInFailed, "", "10.0.0.2", "anna\\x0ASignIn admin", audit_reason::UnknownUser},
      {audit_action::SignInThrottled, "", "10.0.0.12", "anna\\x0ASignIn admin", ""},
      {audit_action::SignInFailed, "", "10.0.0.3", "bob", audit_reason::WrongPassword},
      {audit_action::SignInFailed, "", "10.0.0.4", "carl", audit_reason::AccountDisabled},
      {audit_action::SignInThrottled, "", "10.0.0.5", "carl", ""},
      {audit_action::SignInFailed, "", "10.0.0.5", "carl", audit_reason::AccountDisabledWrongPassword},
      {audit_action::SignIn, "anna", "10.0.0.6", "anna", ""},
      {audit_action::SignInFailed, "anna", "10.0.0.6", "anna", audit_reason::WrongCurrentPassword},
      {audit_action::SignInThrottled, "anna", "10.0.0.6", "anna", audit_reason::PasswordChange},
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].Action, expected[i].Action);
    EXPECT_EQ(entries[i].UserName, expected[i].User);
    EXPECT_EQ(entries[i].Address, expected[i].Address);
    EXPECT_EQ(entries[i].Subject, expected[i].Subject);
    EXPECT_EQ(entries[i].Details, expected[i].Details);
  }
  for (const TzelAuditEntry& e : entries) {
    const std::string all = e.UserName + e.Address + e.Action + e.Subject + e.Details;
    EXPECT_EQ(all.find("correct horse"), std::string::npos);
    EXPECT_EQ(all.find("wrong password"), std::string::npos);
    EXPECT_EQ(all.find("$argon2"), std::string::npos);
  }
}

// Changes and entries on one connection: a failure of either keeps neither.
TEST_F(AuditTrail, AChangeAndItsEntryAreKeptTogetherOrNotAtAll) {
  auto& up = Users().UserPermissions();
  TFaultySQLiteDataSet& faultyLog = MakeFaulty(*Log().DataSource());
  TFaultySQLiteDataSet& faultyGrants = MakeFaulty(*up.DataSource());
  faultyGrants.Open();  // as the administration pages hold it

  faultyLog.Fail = true;
  EXPECT_THROW(up.GrantPermission("anna", "EditSalary"), EDatabaseError);
  EXPECT_EQ(Count("UserPermissions"), 0);
  EXPECT_FALSE(M().UserHasPermission("anna", "EditSalary"));
  EXPECT_EQ(faultyGrants.RecordCount(), 0);  // the open rows show the store again
  EXPECT_THROW(Users().AddUser("bob", "Bob", kPassword), EDatabaseError);
  EXPECT_EQ(Count("Users"), 0);
  faultyLog.Fail = false;

  faultyGrants.Fail = true;
  EXPECT_THROW(up.GrantPermission("anna", "EditSalary"), EDatabaseError);
  EXPECT_EQ(Count("AuditLog"), 0);
  faultyGrants.Fail = false;

  ASSERT_TRUE(up.GrantPermission("anna", "EditSalary"));
  faultyLog.Fail = true;
  EXPECT_THROW(up.RevokePermission("anna", "EditSalary"), EDatabaseError);
  EXPECT_TRUE(M().UserHasPermission("anna", "EditSalary"));
  faultyLog.Fail = false;
  EXPECT_EQ(Count("AuditLog"), 1);
}

TEST_F(AuditTrail, ASignInWhoseEntryCannotBeWrittenSignsNobodyIn) {
  ASSERT_TRUE(Users().AddUser("anna", "Anna", kPassword));
  MakeFaulty(*Log().DataSource()).Fail = true;
  EXPECT_THROW(M().Login("anna", kPassword, "10.0.0.1"), EDatabaseError);
  EXPECT_FALSE(M().SignedIn());
  std::int64_t accessCount = -1;
  FConnection->Query("SELECT \"AccessCount\" FROM \"Users\"", {},
                     [&](const std::vector<TVariant>& row) { accessCount = row[0].IsNull() ? 0 : row[0].AsInteger(); });
  EXPECT_EQ(accessCount, 0);
}

TEST_F(AuditTrail, EntriesCannotBeChangedAndRetentionRemovesOnlyOldOnes) {
  FConnection->ExecuteScript(
      "INSERT INTO \"AuditLog\" (\"Time\", \"Action\") VALUES ('2020-01-01T00:00:00.000Z', 'SignIn'),"
      " ('2020-01-09T23:59:59.999Z', 'SignIn'), ('2020-01-10T00:00:00.000Z', 'SignIn');");
  EXPECT_THROW(FConnection->ExecuteScript("UPDATE \"AuditLog\" SET \"UserName\" = 'x';"), EDatabaseError);

  const auto now = std::chrono::sys_days{std::chrono::year{2020} / 1 / 20};
  EXPECT_EQ(Log().ApplyRetention(now), 0);  // keeps everything by default
  Log().SetRetentionDays(10);
  EXPECT_EQ(Log().ApplyRetention(now), 2);
  const std::vector<TzelAuditEntry> left = All();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Time, "2020-01-10T00:00:00.000Z");
  EXPECT_THROW(Log().SetRetentionDays(-1), Exception);

  // A new entry after the removal gets a number never used before.
  Groups().AddGroup("Staff", "");
  EXPECT_EQ(All().front().Sequence, 4);
}

// A minute of made-up names from one address leaves a handful of entries,
// which still count every attempt; guesses at real accounts keep an entry
// each.
TEST_F(AuditTrail, AFloodOfUnknownNamesFromOneAddressIsRecordedAsAFewEntriesWithCounts) {
  ASSERT_TRUE(Users().AddUser("anna", "anna", kPassword));
  auto now = std::chrono::steady_clock::time_point{std::chrono::hours(1)};
  M().SetServices(std::make_shared<TzelSecurityServices>(TzelSecuritySettings{}, [&] { return now; }));
  const std::int64_t before = Count("AuditLog");
  constexpr int kAttempts = 1200;  // one every 50 ms for a minute
  for (int i = 0; i < kAttempts; ++i) {
    const auto r = M().Login("nobody" + std::to_string(i), "guess", "203.0.113.9");
    ASSERT_NE(r.Status, TzelLoginStatus::Success);
    now += std::chrono::milliseconds(50);
  }
  EXPECT_LT(Count("AuditLog") - before, 10);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(M().Login("anna", "guess", "198.51.100.1").Status, TzelLoginStatus::Failed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(M().Login("anna", "guess", "203.0.113.9").Status, TzelLoginStatus::Throttled);
  // The last minute's count is written by whichever sign-in comes after it.
  now += std::chrono::seconds(61);
  EXPECT_EQ(M().Login("nobody", "guess", "198.51.100.2").Status, TzelLoginStatus::Failed);

  std::int64_t recorded = 0;
  int annas = 0;
  for (const TzelAuditEntry& e : All()) {
    if (e.Subject == "anna") {
      annas += e.Action == audit_action::UserAdded ? 0 : 1;
      continue;
    }
    if (e.Address != "203.0.113.9") continue;
    if (e.Action == audit_action::SignInRepeats) {
      recorded += std::stoll(e.Subject);
      EXPECT_NE(e.Details.find("names that are no account"), std::string::npos) << e.Details;
    } else {
      ++recorded;
    }
  }
  EXPECT_EQ(recorded, kAttempts) << "every attempt counted";
  EXPECT_EQ(annas, 6) << "one entry per attempt at an account";
}

// Each session has a log of its own; the rule runs on a store once an hour
// however many logs write to it, not at every new log's first entry.
TEST_F(AuditTrail, RetentionRunsOncePerStoreNotOncePerLog) {
  const std::string old = "INSERT INTO \"AuditLog\" (\"Time\", \"Action\") VALUES ('2001-01-01T00:00:00.000Z', 'SignIn');";
  FConnection->ExecuteScript(old);
  Log().SetRetentionDays(30);
  Groups().AddGroup("Staff", "");
  EXPECT_EQ(Count("AuditLog"), 1) << "the old entry went before the new one came";
  FConnection->ExecuteScript(old);
  TComponent owner(nullptr);
  TzelAuditLog* another = CreateDefaultAuditLog(FConnection, owner);
  another->SetRetentionDays(30);
  another->Write("", "", audit_action::SignIn, "ann", "");
  EXPECT_EQ(Count("AuditLog"), 3) << "not due again within the hour";
}

// Paging and filters, answered by the SQLite query and by the plain walk of a
// dataset the log cannot query, alike.
TEST_F(AuditTrail, PagesAndFiltersAgreeOnSQLiteAndInMemory) {
  TMemDataSet memory(nullptr);
  for (const char* c : {"Seq", "Time", "UserName", "Address", "Action", "Subject", "Details"})
    memory.AddFieldDef(c, std::string(c) == "Seq" ? TFieldType::ftInteger : TFieldType::ftString);
  memory.Open();
  const std::vector<std::vector<std::string>> rows = {
      {"2026-12-01T10:00:00.000Z", "admin", "Action1", "anna", "permission EditSalary"},
      {"2026-12-02T10:00:00.000Z", "admin", "Action2", "bob", "group 50%_off"},
      {"2026-12-03T10:00:00.000Z", "root", "Action1", "anna", "PERMISSION View"},
      {"2026-12-04T10:00:00.000Z", "", "Action3", "anna", ""},
      {"2026-12-05T10:00:00.000Z", "admin", "Action1", "carl", "permission editsalary"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    FConnection->Query(
        "INSERT INTO \"AuditLog\" (\"Time\", \"UserName\", \"Action\", \"Subject\", \"Details\") VALUES (?, ?, ?, ?, ?)",
        {r[0], r[1], r[2], r[3], r[4]});
    memory.Append();
    memory.FieldByName("Seq").SetAsInteger(static_cast<std::int64_t>(i) + 1);
    memory.FieldByName("Time").SetAsString(r[0]);
    memory.FieldByName("UserName").SetAsString(r[1]);
    memory.FieldByName("Action").SetAsString(r[2]);
    memory.FieldByName("Subject").SetAsString(r[3]);
    memory.FieldByName("Details").SetAsString(r[4]);
    memory.Post();
  }
  memory.Close();
  TDataSource memorySource(nullptr);
  memorySource.SetDataSet(&memory);
  TzelAuditLog memoryLog(nullptr);
  memoryLog.SetDataSource(&memorySource);

  struct TCase {
    const char* Name;
    TzelAuditFilter Filter;
    std::int64_t Before;
    int Limit;
    std::vector<std::int64_t> Expected;
  };
  const std::vector<TCase> cases = {
      {"newest first", F(), 0, 10, {5, 4, 3, 2, 1}},
      {"first page", F(), 0, 2, {5, 4}},
      {"next page", F(), 4, 2, {3, 2}},
      {"last page", F(), 2, 2, {1}},
      {"from", F("2026-12-03"), 0, 10, {5, 4, 3}},
      {"to, exclusive", F("", "2026-12-03T10:00:00.000Z"), 0, 10, {2, 1}},
      {"acting user", F("", "", "admin"), 0, 10, {5, 2, 1}},
      {"nobody as acting user is no filter", F("", "", ""), 0, 10, {5, 4, 3, 2, 1}},
      {"subject", F("", "", "", "anna"), 0, 10, {4, 3, 1}},
      {"action", F("", "", "", "", "Action1"), 0, 10, {5, 3, 1}},
      {"text, letter case aside", F("", "", "", "", "", "EDITsalary"), 0, 10, {5, 1}},
      {"text with LIKE wildcards taken literally", F("", "", "", "", "", "50%_"), 0, 10, {2}},
      {"text finds the acting user", F("", "", "", "", "", "roo"), 0, 10, {3}},
      {"filters together, paged", F("2026-12-01", "2026-12-06", "admin", "", "Action1"), 5, 10, {1}},
      {"no match", F("", "", "nobody"), 0, 10, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (TzelAuditLog* log : {&Log(), &memoryLog}) {
      std::vector<std::int64_t> got;
      for (const TzelAuditEntry& e : log->ReadPage(c.Filter, c.Before, c.Limit)) got.push_back(e.Sequence);
      EXPECT_EQ(got, c.Expected) << (log == &memoryLog ? "in memory" : "SQLite");
    }
  }
  std::vector<std::int64_t> since;
  Log().ForEachSince("2026-12-04", [&](const TzelAuditEntry& e) { since.push_back(e.Sequence); });
  EXPECT_EQ(since, (std::vector<std::int64_t>{4, 5}));
}

// Time ranges over more entries than a page walks before asking the time
// index: the answer is the same wherever the range lies.
TEST_F(AuditTrail, TimeRangesAnswerAlikeNearAndFarFromTheNewest) {
  FConnection->ExecuteScript(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 29999)"
      " INSERT INTO AuditLog(Time, Action) SELECT"
      " strftime('%Y-%m-%dT%H:%M:%S.000Z', 1700000000 + i * 60, 'unixepoch'), 'SignIn' FROM n;");
  auto at = [](std::int64_t i) {
    return AuditTime(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + i * 60)));
  };
  struct TCase {
    const char* Name;
    std::int64_t From, To, Before;  // entry numbers (0-based) of the bounds; -1 for none
    std::vector<std::int64_t> Expected;  // sequence numbers
  };
  const std::vector<TCase> cases = {
      {"recent, wide", 100, -1, 0, {30000, 29999, 29998}},
      {"old and narrow", 10, 13, 0, {13, 12, 11}},
      {"ending long ago", -1, 5, 0, {5, 4, 3}},
      {"few near the newest, more further down", 9990, 29998, 29998, {29997, 29996, 29995}},
      {"a page that starts in the middle", 0, -1, 15000, {14999, 14998, 14997}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzelAuditFilter f;
    if (c.From >= 0) f.From = at(c.From);
    if (c.To >= 0) f.To = at(c.To);
    std::vector<std::int64_t> got;
    for (const TzelAuditEntry& e : Log().ReadPage(f, c.Before, 3)) got.push_back(e.Sequence);
    EXPECT_EQ(got, c.Expected);
  }
  TzelAuditFilter narrowOld;
  narrowOld.From = at(10);
  narrowOld.To = at(12);
  EXPECT_EQ(Log().ReadPage(narrowOld, 0, 50).size(), 2u);
  // Part of the page among the newest entries walked, the rest below them.
  TzelAuditFilter straddling;
  straddling.From = at(9995);
  straddling.To = at(10005);
  const std::vector<TzelAuditEntry> page = Log().ReadPage(straddling, 0, 10);
  ASSERT_EQ(page.size(), 10u);
  EXPECT_EQ(page.front().Sequence, 10005);
  EXPECT_EQ(page.back().Sequence, 9996);
}

}  // namespace
}  // namespace quelm
