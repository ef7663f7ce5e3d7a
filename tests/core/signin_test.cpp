// Sign-in, passwords and throttling. Every hash here uses libsodium's
// interactive limits, so the tests keep the number of hashes small.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <quelm/core/AuditLog.h>
#include <quelm/platform/rtl/Log.h>
#include <quelm/platform/rtl/MemDS.h>
#include "tests/core/CoreTestSupport.h"

namespace quelm {
namespace {

using namespace std::chrono_literals;
using testing_support::SecurityDb;

const std::string kAnnPassword = "correct horse battery";

// A manager with its own services and a clock the test moves by hand.
class SignInTest : public SecurityDb {
 protected:
  std::shared_ptr<TzelSecurityServices> Services() override {
    if (!FServices) {
      TzelSecuritySettings s;
      s.FirstDelay = 30s;
      s.MaxDelay = 600s;
      FServices = std::make_shared<TzelSecurityServices>(s, [this] { return FNow; });
    }
    return FServices;
  }
  void SetUp() override {
    SecurityDb::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Users().AddUser("ann", "Ann Example", kAnnPassword));
  }
  std::string StoredPassword(const std::string& user) {
    TDataSet& ds = DataSetOf(Users());
    ds.Open();
    EXPECT_TRUE(Users().LocateKey(TVariant(user)));
    std::string v = ds.FieldByName("Password").AsString();
    ds.Close();
    return v;
  }
  void SetEnabled(const std::string& user, const std::string& value) {
    TDataSet& ds = DataSetOf(Users());
    ds.Open();
    ASSERT_TRUE(Users().LocateKey(TVariant(user)));
    ds.Edit();
    ds.FieldByName("Enabled").SetAsString(value);
    ds.Post();
    ds.Close();
  }

  std::chrono::steady_clock::time_point FNow{std::chrono::hours(1)};
  std::shared_ptr<TzelSecurityServices> FServices;
};

TEST_F(SignInTest, PasswordsAreStoredOnlyAsArgon2idHashes) {
  const std::string stored = StoredPassword("ann");
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << "stored form is a hash";
  EXPECT_EQ(stored.find(kAnnPassword), std::string::npos);
  EXPECT_EQ(crypto_pwhash_str_verify(stored.c_str(), kAnnPassword.data(), kAnnPassword.size()), 0);
  EXPECT_EQ(crypto_pwhash_str_needs_rehash(stored.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                           crypto_pwhash_MEMLIMIT_INTERACTIVE),
            0)
      << "made with at least the interactive limits";

  // No column of the row holds the typed text, and the defaults are filled.
  TDataSet& ds = DataSetOf(Users());
  ds.Open();
  for (int i = 0; i < ds.FieldCount(); ++i) EXPECT_EQ(ds.Fields(i).AsString().find(kAnnPassword), std::string::npos);
  EXPECT_EQ(ds.FieldByName("Enabled").AsString(), "T");
  EXPECT_EQ(ds.FieldByName("AccessCount").AsInteger(), 0);
  EXPECT_EQ(ds.FieldByName("CreatedDate").AsDateTime(), Date());

  // The edit form's path: a typed password stored through the binding.
  ASSERT_TRUE(Users().LocateKey(TVariant("ann")));
  EXPECT_THROW(Users().StorePassword("x"), Exception) << "only into a record being edited";
  ds.Edit();
  Users().StorePassword("second secret");
  ds.Post();
  const std::string changed = ds.FieldByName("Password").AsString();
  EXPECT_TRUE(changed.starts_with("$argon2id$"));
  EXPECT_NE(changed, stored);
  ds.Close();

  EXPECT_FALSE(Users().AddUser("ann", "", "x")) << "an existing user is not added again";
  EXPECT_FALSE(Users().AddUser("", "", "x"));
}

TEST_F(SignInTest, LoginChecksPasswordAndEnabledAndRecordsTheAccess) {
  EXPECT_FALSE(M().SignedIn());
  auto ok = M().Login("ann", kAnnPassword, "10.0.0.1");
  ASSERT_TRUE(ok.Succeeded());
  EXPECT_EQ(M().CurrentUser(), "ann");
  EXPECT_EQ(ok.Message(), "");

  TDataSet& ds = DataSetOf(Users());
  ds.Open();
  ASSERT_TRUE(Users().LocateKey(TVariant("ann")));
  EXPECT_EQ(ds.FieldByName("AccessCount").AsInteger(), 1);
  EXPECT_EQ(ds.FieldByName("LastAccess").AsDateTime(), Date());
  EXPECT_FALSE(ds.FieldByName("LastAccessTime").IsNull());
  ds.Close();

  // Wrong password, wrong case of the name, unknown name and disabled account
  // all get one and the same answer, and leave nobody signed in.
  const std::string same = "Unknown user name or wrong password.";
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"ann", "correct horse"}, {"Ann", kAnnPassword}, {"nobody", kAnnPassword}}) {
    auto r = M().Login(user, password, "10.0.0.1");
    EXPECT_EQ(r.Status, TzelLoginStatus::Failed) << user;
    EXPECT_EQ(r.Message(), same);
    EXPECT_FALSE(M().SignedIn());
  }
  SetEnabled("ann", "F");
  auto disabled = M().Login("ann", kAnnPassword, "10.0.0.2");
  EXPECT_EQ(disabled.Status, TzelLoginStatus::Failed);
  EXPECT_EQ(disabled.Message(), same);
  SetEnabled("ann", "true");  // as the edit form's check box writes it
  EXPECT_TRUE(M().Login("ann", kAnnPassword, "10.0.0.2").Succeeded());
  M().Logout();
  EXPECT_EQ(M().CurrentUser(), "");
}

TEST_F(SignInTest, TheSixthWrongPasswordIsRefusedUntilTheDelayHasPassed) {
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(M().Login("ann", "guess" + std::to_string(i), "10.0.0.9").Status, TzelLoginStatus::Failed);

  // Refused without being checked: the binding may even be unwired now.
  TDataSource* source = Users().DataSource();
  Users().SetDataSource(nullptr);
  auto refused = M().Login("ann", kAnnPassword, "10.0.0.9");
  EXPECT_EQ(refused.Status, TzelLoginStatus::Throttled);
  EXPECT_EQ(refused.RetryAfter, 30s);
  EXPECT_EQ(refused.Message(), "Too many failed sign-ins. Please try again in 30 seconds.");
  Users().SetDataSource(source);
  // Another address does not lift the account's delay.
  EXPECT_EQ(M().Login("ann", kAnnPassword, "10.0.0.10").Status, TzelLoginStatus::Throttled);

  FNow += 29s;
  EXPECT_EQ(M().Login("ann", kAnnPassword, "10.0.0.9").RetryAfter, 1s);
  FNow += 1s;
  // One more wrong guess after the delay doubles it.
  EXPECT_EQ(M().Login("ann", "guess5", "10.0.0.9").Status, TzelLoginStatus::Failed);
  EXPECT_EQ(M().Login("ann", kAnnPassword, "10.0.0.9").RetryAfter, 60s);
  FNow += 60s;
  EXPECT_TRUE(M().Login("ann", kAnnPassword, "10.0.0.9").Succeeded());
  // A success starts the count again.
  EXPECT_EQ(M().Login("ann", "guess6", "10.0.0.9").Status, TzelLoginStatus::Failed);
  EXPECT_TRUE(M().Login("ann", kAnnPassword, "10.0.0.9").Succeeded());
}

TEST(Throttle, AddressesAreCountedAcrossAccountsAndDelaysAreCapped) {
  auto now = std::chrono::steady_clock::time_point{};
  TzelSecuritySettings s;
  s.FreeFailures = 5;
  s.FirstDelay = 10s;
  s.MaxDelay = 40s;
  s.ForgetAfter = 3600s;
  TzelSecurityServices t(s, [&] { return now; });
  for (int i = 0; i < 5; ++i) t.RecordFailure("user" + std::to_string(i), "198.51.100.7");
  EXPECT_EQ(t.RefusedFor("fresh-account", "198.51.100.7"), 10s) << "spraying from one address";
  EXPECT_EQ(t.RefusedFor("fresh-account", "198.51.100.8"), std::nullopt);
  EXPECT_EQ(t.RefusedFor("user0", ""), std::nullopt) << "one failure on that account only";

  for (int i = 0; i < 10; ++i) t.RecordFailure("target", "");
  EXPECT_EQ(t.RefusedFor("target", ""), 40s) << "capped at MaxDelay";
  now += 40s;
  EXPECT_EQ(t.RefusedFor("target", ""), std::nullopt) << "never locked for good";
  t.RecordFailure("target", "");
  now += 3600s;
  EXPECT_EQ(t.RefusedFor("target", ""), std::nullopt);
  t.RecordFailure("target", "");
  EXPECT_EQ(t.RefusedFor("target", ""), std::nullopt) << "old failures are forgotten";

  // Hostile input cannot grow the tables without bound, nor push out a
  // refusal in force.
  TzelSecuritySettings small = s;
  small.MaxTrackedKeys = 4;
  TzelSecurityServices bounded(small, [&] { return now; });
  const std::string huge(1 << 20, 'x');
  for (int i = 0; i < 5; ++i) bounded.RecordFailure(huge, "");
  for (int i = 0; i < 50; ++i) bounded.RecordFailure("spray" + std::to_string(i), "");
  EXPECT_EQ(bounded.RefusedFor(huge, ""), 10s);
  EXPECT_EQ(bounded.RefusedFor(huge + "y", ""), std::nullopt);

  for (auto bad : {[] { TzelSecuritySettings x; x.PasswordOpsLimit = 1; return x; }(),
                   [] { TzelSecuritySettings x; x.PasswordMemLimit = 8 * 1024 * 1024; return x; }(),
                   [] { TzelSecuritySettings x; x.MaxQueuedHashesPerAddress = 0; return x; }(),
                   [] { TzelSecuritySettings x; x.MaxConcurrentHashes = 1 << 30; return x; }(),
                   [] { TzelSecuritySettings x; x.MaxDelay = 1s; return x; }()})
    EXPECT_THROW(TzelSecurityServices{bad}, Exception);
}

TEST_F(SignInTest, ChangingThePasswordVerifiesAgainstTheHashAndNeedsASignIn) {
  EXPECT_FALSE(M().VerifyCurrentPassword(kAnnPassword)) << "nobody signed in";
  try {
    M().ModifyPassword("new one");
    ADD_FAILURE() << "ModifyPassword without a sign-in";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Nobody is signed in.");
  }

  ASSERT_TRUE(M().Login("ann", kAnnPassword, "10.0.0.3").Succeeded());
  EXPECT_TRUE(M().VerifyCurrentPassword(kAnnPassword));
  EXPECT_FALSE(M().VerifyCurrentPassword("correct horse"));
  M().ModifyPassword("a new secret");
  EXPECT_FALSE(M().VerifyCurrentPassword(kAnnPassword));
  EXPECT_TRUE(M().VerifyCurrentPassword("a new secret"));

  auto other = OtherSession();
  EXPECT_FALSE(other->Login("ann", kAnnPassword, "10.0.0.4").Succeeded());
  EXPECT_TRUE(other->Login("ann", "a new secret", "10.0.0.4").Succeeded());
}

// A sign-in that finds no turn is told the server is busy, not that it
// failed too often, and nothing is counted against it.
TEST_F(SignInTest, ASignInWithNoTurnSaysTheServerIsBusyAndCountsNothing) {
  TzelSecuritySettings s;
  s.FreeFailures = 1;
  s.MaxTurnWait = 500ms;
  auto services = std::make_shared<TzelSecurityServices>(s, [this] { return FNow; });
  M().SetServices(services);
  std::optional<TzelSignInAttempt> underWay(std::in_place, *services, "ann", "10.9.0.1");
  ASSERT_TRUE(underWay->Begun());
  const TzelLoginResult busy = M().Login("ann", kAnnPassword, "10.9.0.2");
  EXPECT_EQ(busy.Status, TzelLoginStatus::Busy);
  EXPECT_EQ(busy.Message(), "The server is busy. Please try again in a moment.");
  const auto entries = M().AuditLog()->ReadPage({}, 0, 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, audit_action::SignInThrottled);
  EXPECT_EQ(entries[0].Details, audit_reason::ServerBusy);
  underWay->End();
  underWay.reset();
  const auto after = M().Login("ann", kAnnPassword, "10.9.0.2");
  EXPECT_TRUE(after.Succeeded()) << after.Message();
}

TEST_F(SignInTest, WrongGuessesAtTheCurrentPasswordCountTowardThrottling) {
  ASSERT_TRUE(M().Login("ann", kAnnPassword, "10.0.0.5").Succeeded());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(M().VerifyCurrentPassword("guess" + std::to_string(i)));
  EXPECT_FALSE(M().VerifyCurrentPassword(kAnnPassword)) << "refused while throttled";
  auto other = OtherSession();
  EXPECT_EQ(other->Login("ann", kAnnPassword, "10.0.0.6").Status, TzelLoginStatus::Throttled)
      << "counts are shared by every session";
  FNow += 30s;
  EXPECT_TRUE(M().VerifyCurrentPassword(kAnnPassword));
}

TEST_F(SignInTest, SessionsOnManyThreadsShareOneCount) {
  std::vector<std::unique_ptr<TzelSecurityManager>> sessions;
  for (int i = 0; i < 5; ++i) sessions.push_back(OtherSession());
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 5; ++i)
    threads.emplace_back([&, i] {
      const auto r = sessions[i]->Login("ann", "guess" + std::to_string(i), "10.1.0." + std::to_string(i));
      if (r.Status == TzelLoginStatus::Failed) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 5);
  EXPECT_EQ(M().Login("ann", kAnnPassword, "10.2.0.1").Status, TzelLoginStatus::Throttled);
}

// Sign-ins of one account at the same moment, each through its own
// connection, all succeed and are all counted.
TEST_F(SignInTest, SimultaneousSignInsOfOneAccountAllSucceedAndAllCount) {
  constexpr int kSessions = 5;
  std::vector<std::unique_ptr<TzelSecurityManager>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(OtherSession());
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i)
    threads.emplace_back([&, i] {
      if (sessions[i]->Login("ann", kAnnPassword, "10.4.0." + std::to_string(i)).Succeeded()) ++succeeded;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, kSessions);
  TDataSet& ds = DataSetOf(Users());
  ds.Open();
  ASSERT_TRUE(Users().LocateKey(TVariant("ann")));
  EXPECT_EQ(ds.FieldByName("AccessCount").AsInteger(), kSessions);
  ds.Close();
}

// Guesses made at the same time cannot outrun the count: attempts under way
// are counted against the free failures before their answers are in.
TEST_F(SignInTest, GuessesMadeAtOnceGetNoMoreThanTheFreeFailures) {
  constexpr int kSessions = 12;
  std::vector<std::unique_ptr<TzelSecurityManager>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(OtherSession());
  std::atomic<int> checked{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i)
    threads.emplace_back([&, i] {
      const auto r = sessions[i]->Login("ann", "guess" + std::to_string(i), "10.3.0." + std::to_string(i));
      ++(r.Status == TzelLoginStatus::Throttled ? refused : checked);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked, 5);
  EXPECT_EQ(refused, kSessions - 5);

  // Services used one attempt at a time behave as before.
  TzelSecuritySettings s;
  s.FreeFailures = 2;
  TzelSecurityServices t(s, [this] { return FNow; });
  EXPECT_EQ(t.BeginAttempt("bob", "192.0.2.1"), std::nullopt);
  EXPECT_EQ(t.BeginAttempt("bob", "192.0.2.2"), std::nullopt);
  EXPECT_EQ(t.BeginAttempt("bob", "192.0.2.3"), 1s) << "two under way use up the free failures";
  EXPECT_EQ(t.RefusedFor("bob", ""), 1s);
  t.RecordSuccess("bob", "192.0.2.1");
  t.EndAttempt("bob", "192.0.2.1");
  EXPECT_EQ(t.RefusedFor("bob", ""), std::nullopt) << "one is left under way";
  t.RecordFailure("bob", "192.0.2.2");
  t.EndAttempt("bob", "192.0.2.2");
  EXPECT_EQ(t.RefusedFor("bob", ""), std::nullopt) << "one failure of two";
  t.EndAttempt("bob", "192.0.2.2");  // an unmatched end changes nothing
  t.RecordFailure("bob", "");
  EXPECT_EQ(t.RefusedFor("bob", ""), 30s);
}

// Disabling or removing an account takes its rights from the sessions that
// are already signed in with it, at their next check.
TEST_F(SignInTest, ASignedInUserWhoIsDisabledOrRemovedHoldsNothing) {
  ASSERT_TRUE(Users().UserPermissions().GrantPermission("ann", "read"));
  ASSERT_TRUE(M().Login("ann", kAnnPassword).Succeeded());
  EXPECT_TRUE(M().CurrentUserActive());
  EXPECT_TRUE(M().CurrentUserHasPermission("read"));

  auto admin = OtherSession();
  TDataSet& users = admin->UserBindary().RequireDataSet();
  users.Open();
  ASSERT_TRUE(admin->UserBindary().LocateKey(TVariant("ann")));
  users.Edit();
  users.FieldByName("Enabled").SetAsString("F");
  users.Post();
  EXPECT_FALSE(M().CurrentUserActive());
  EXPECT_FALSE(M().CurrentUserHasPermission("read")) << "disabled";
  EXPECT_TRUE(M().UserHasPermission("ann", "read")) << "the grant itself stays";

  users.Edit();
  users.FieldByName("Enabled").SetAsString("T");
  users.Post();
  EXPECT_TRUE(M().CurrentUserHasPermission("read")) << "enabled again";
  TDataSet& own = DataSetOf(Users());  // this session's own pending edit
  own.Open();
  own.Edit();
  EXPECT_FALSE(M().CurrentUserActive()) << "cannot be confirmed now";
  EXPECT_EQ(own.State(), TDataSetState::dsEdit) << "and the edit is kept";
  own.Cancel();
  own.Close();
  users.Delete();
  users.Close();
  EXPECT_FALSE(M().CurrentUserHasPermission("read")) << "removed";
  M().Logout();
  EXPECT_FALSE(M().CurrentUserActive());
}

TEST_F(SignInTest, AHashMadeWithOtherLimitsIsRenewedAtSignIn) {
  const std::string before = StoredPassword("ann");
  TzelSecuritySettings stronger;
  stronger.PasswordOpsLimit = 3;
  M().SetServices(std::make_shared<TzelSecurityServices>(stronger));
  // Only a successful sign-in renews it: not a wrong password, nor the right
  // one of a disabled account.
  EXPECT_FALSE(M().Login("ann", "wrong").Succeeded());
  SetEnabled("ann", "F");
  EXPECT_FALSE(M().Login("ann", kAnnPassword).Succeeded());
  SetEnabled("ann", "T");
  EXPECT_EQ(StoredPassword("ann"), before);
  ASSERT_TRUE(M().Login("ann", kAnnPassword).Succeeded());
  const std::string after = StoredPassword("ann");
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("t=3"), std::string::npos) << after.substr(0, 40);
  M().Logout();
  EXPECT_TRUE(M().Login("ann", kAnnPassword).Succeeded());
  EXPECT_EQ(StoredPassword("ann"), after) << "no rehash when the limits fit";
}

TEST(Enabled, EachFieldTypeHasItsRule) {
  struct Case {
    TFieldType Type;
    TVariant Value;
    bool Enabled;
  };
  const std::vector<Case> cases = {
      {TFieldType::ftString, TVariant("T"), true},      {TFieldType::ftString, TVariant(" true "), true},
      {TFieldType::ftString, TVariant("1"), true},      {TFieldType::ftString, TVariant("F"), false},
      {TFieldType::ftString, TVariant("yes"), false},   {TFieldType::ftString, TVariant(), false},
      {TFieldType::ftWideString, TVariant("t"), true},  {TFieldType::ftInteger, TVariant(1), true},
      {TFieldType::ftInteger, TVariant(-3), true},      {TFieldType::ftInteger, TVariant(0), false},
      {TFieldType::ftSmallint, TVariant(2), true},      {TFieldType::ftBoolean, TVariant(true), true},
      {TFieldType::ftBoolean, TVariant(false), false},  {TFieldType::ftDate, TVariant(Date()), false},
      {TFieldType::ftFixedChar, TVariant("T"), true},   {TFieldType::ftMemo, TVariant("F"), false},
      {TFieldType::ftLargeint, TVariant(0), false},
  };
  for (const Case& c : cases) {
    TComponent root(nullptr);
    auto* manager = new TzelSecurityManager(&root, testing_support::SharedServices());
    auto* ds = new TMemDataSet(&root);
    ds->AddFieldDef("Name", TFieldType::ftString);
    ds->AddFieldDef("On", c.Type);
    auto* src = new TDataSource(&root);
    src->SetDataSet(ds);
    manager->UserBindary().SetDataSource(src);
    manager->UserBindary().SetUserNameField("Name");
    ds->Open();
    ds->Append();
    ds->FieldByName("On").SetValue(c.Value);
    EXPECT_TRUE(manager->UserBindary().CurrentUserEnabled()) << "no EnabledField: everybody";
    manager->UserBindary().SetEnabledField("On");
    EXPECT_EQ(manager->UserBindary().CurrentUserEnabled(), c.Enabled)
        << FieldTypeName(c.Type) << " " << c.Value.AsString();
    // A new user's default is enabled wherever the type has a default.
    manager->UserBindary().FillNewUserDefaults();
    const bool hasDefault = c.Type == TFieldType::ftString || c.Type == TFieldType::ftWideString ||
                            c.Type == TFieldType::ftInteger || c.Type == TFieldType::ftBoolean;
    if (hasDefault) {
      EXPECT_TRUE(manager->UserBindary().CurrentUserEnabled()) << FieldTypeName(c.Type);
    }
    ds->Cancel();
  }
}

// The throttle's store going away in the middle of attempts, as a database
// that restarts does: the listed updates (counted from 1) raise what a lost
// connection raises; the others reach a store in memory.
class TFailingThrottleStore : public TzelThrottleStore {
 public:
  explicit TFailingThrottleStore(const TzelSecuritySettings& settings) : FMemory(settings) {}
  std::set<int> Failing;
  int Updates = 0;
  void Update(const std::vector<std::string>& keys, std::chrono::steady_clock::time_point now,
              const std::function<void(std::vector<TzelThrottleCount>&)>& change) override {
    if (Failing.count(++Updates) != 0)
      throw EDatabaseConstraintError("PostgreSQL connection lost", "The database cannot be reached at the moment.");
    FMemory.Update(keys, now, change);
  }
  // Attempts under way for `key` ("account:" + name).
  int Pending(const std::string& key) {
    int pending = 0;
    FMemory.Update({key}, {}, [&](std::vector<TzelThrottleCount>& c) { pending = c[0].Pending; });
    return pending;
  }

 private:
  TzelMemoryThrottleStore FMemory;
};

class ThrottleStoreFaultTest : public SecurityDb {
 protected:
  std::shared_ptr<TzelSecurityServices> Services() override {
    if (!FServices) {
      TzelSecuritySettings s;
      FStore = std::make_shared<TFailingThrottleStore>(s);
      FServices = std::make_shared<TzelSecurityServices>(s, TzelClock{}, FStore);
    }
    return FServices;
  }
  void SetUp() override {
    SecurityDb::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Users().AddUser("ann", "Ann Example", kAnnPassword));
    LibraryLog().SetSink([this](const std::string& line) { FLogged.push_back(line); });
  }
  void TearDown() override { LibraryLog().SetSink({}); }

  std::shared_ptr<TFailingThrottleStore> FStore;
  std::shared_ptr<TzelSecurityServices> FServices;
  std::vector<std::string> FLogged;
};

// An attempt is begun, its outcome counted and the attempt ended: updates
// n, n+1 and n+2 of the store. Whichever of them fails, the request fails
// with the store's error (the page shows it), the process lives, and an
// attempt that an exception cut short is still ended where the store allows,
// or else logged.
TEST_F(ThrottleStoreFaultTest, AStoreThatFailsMidAttemptFailsTheRequestNotTheProcess) {
  struct TCase {
    const char* Name;
    bool CurrentPassword;  // the change-password check rather than a sign-in
    std::set<int> Failing;  // relative to the attempt's first update
    bool Logged;            // the attempt could not be ended
    bool LeftUnderWay;
  };
  const std::vector<TCase> cases = {
      {"sign-in: ending fails", false, {2}, false, true},
      {"sign-in: counting fails, ending does not", false, {1}, false, false},
      {"sign-in: counting and ending fail", false, {1, 2}, true, true},
      {"current password: ending fails", true, {2}, false, true},
      {"current password: counting and ending fail", true, {1, 2}, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string address = "10.9.0." + std::to_string(&c - cases.data() + 1);
    if (c.CurrentPassword) {
      ASSERT_TRUE(M().Login("ann", kAnnPassword, address).Succeeded());
    }
    for (int n : c.Failing) FStore->Failing.insert(FStore->Updates + 1 + n);
    LibraryLog().Flush();
    FLogged.clear();
    try {
      if (c.CurrentPassword) {
        M().CheckCurrentPassword("a wrong guess");
      } else {
        M().Login("ann", "a wrong guess", address);
      }
      ADD_FAILURE() << "the store's failure reaches the caller";
    } catch (const EDatabaseConstraintError& e) {
      EXPECT_EQ(e.UserMessage(), "The database cannot be reached at the moment.");
    }
    LibraryLog().Flush();
    const bool logged = std::any_of(FLogged.begin(), FLogged.end(), [](const std::string& line) {
      return line.find("A sign-in attempt cut short could not be ended in the throttle: PostgreSQL connection lost") !=
             std::string::npos;
    });
    EXPECT_EQ(logged, c.Logged);
    FStore->Failing.clear();
    EXPECT_EQ(FStore->Pending("account:ann"), c.LeftUnderWay ? 1 : 0);
    // What a store that forgets stale attempts would do in time; and the
    // next case starts with no failures of the account.
    FServices->EndAttempt("ann", address);
    FServices->RecordSuccess("ann", address);
    M().Logout();
  }
}

TEST(HashLimiter, UnusableStoredValuesNeverMatchEvenUnderConcurrency) {
  // Verifications of an unusable stored value still do the full work, so the
  // bound also covers unknown users.
  TzelSecuritySettings s;
  s.MaxConcurrentHashes = 1;
  TzelSecurityServices services(s);
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] { matched += services.VerifyPassword("not a hash", "x") ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(matched, 0);
  EXPECT_TRUE(services.NeedsRehash("plain text"));
}

}  // namespace
}  // namespace quelm
