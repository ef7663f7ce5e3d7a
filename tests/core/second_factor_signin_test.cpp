// Sign-in with a password and then a second factor, over the factor tables
// of the test's own database: what waits between the two steps, what counts
// as a failed sign-in, RequireTwoFactor, and the factors following a user
// removed or renamed.
#include <algorithm>
#include <string>
#include <vector>

#include <quelm/core/Administration.h>
#include <quelm/core/AuditLog.h>
#include <quelm/core/SqlFactorStore.h>
#include <quelm/core/TwoFactor.h>
#include <quelm/platform/rtl/SysUtils.h>
#include "tests/core/CoreTestSupport.h"

namespace quelm {
namespace {

using namespace std::chrono_literals;
using testing_support::SecurityDb;

const std::string kPassword = "correct horse battery";

class SecondFactorSignIn : public SecurityDb {
 protected:
  std::shared_ptr<TzelSecurityServices> Services() override {
    if (!FServices) {
      TzelSecuritySettings s;
      s.MaxConcurrentHashes = 2;
      FServices = std::make_shared<TzelSecurityServices>(s, [this] { return FNow; });
    }
    return FServices;
  }
  void SetUp() override {
    SecurityDb::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Users().AddUser("ann", "Ann Example", kPassword));
    FFactors = std::make_shared<TzelSecondFactors>(
        std::make_shared<TzelSqlFactorStore>(FConnection),
        std::make_shared<TzelSecretBox>(TzelSecretBox::FromKeyText(TzelSecretBox::NewKeyText())), Services(),
        [this] { return FWall; });
    M().SetSecondFactors(FFactors);
  }

  // Enrols `user` with an authenticator app and gives its secret.
  std::string Enrol(const std::string& user) {
    const TzelTotpEnrolment e = FFactors->BeginTotp(user, "Test");
    EXPECT_TRUE(FFactors->CompleteTotp(user, e, Code(e.Secret)));
    FWall += 30s;  // the enrolment's code is spent
    return e.Secret;
  }
  std::string Code(const std::string& secret) const { return TzelTotp::CodeAt(secret, TzelTotp::StepAt(FWall)); }

  int AccessCount(const std::string& user) {
    TDataSet& ds = DataSetOf(Users());
    ds.Open();
    EXPECT_TRUE(Users().LocateKey(TVariant(user)));
    const int n = ds.FieldByName("AccessCount").AsInteger();
    ds.Close();
    return n;
  }
  std::vector<TzelAuditEntry> Trail() { return M().AuditLog()->ReadPage({}, 0, 1000); }
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const TzelAuditEntry& e : Trail()) out.insert(out.begin(), e.Action + " " + e.Details);
    return out;
  }

  std::chrono::steady_clock::time_point FNow{std::chrono::hours(1)};
  std::chrono::system_clock::time_point FWall{std::chrono::seconds(1700000000)};
  std::shared_ptr<TzelSecurityServices> FServices;
  std::shared_ptr<TzelSecondFactors> FFactors;
};

TEST_F(SecondFactorSignIn, ThePasswordAloneWaitsAndTheCodeSignsInOnce) {
  const std::string secret = Enrol("ann");
  ASSERT_EQ(M().Login("ann", kPassword, "10.0.0.1").Status, TzelLoginStatus::SecondFactorNeeded);
  EXPECT_FALSE(M().SignedIn());
  EXPECT_EQ(M().PendingSignIn(), TzelPendingSignIn::SecondFactor);
  EXPECT_EQ(M().PendingUser(), "ann");
  EXPECT_FALSE(M().CurrentUserHasPermission("anything"));
  EXPECT_EQ(AccessCount("ann"), 0) << "the bookkeeping waits for the second step";

  EXPECT_EQ(M().SignInWithTotp("000000" == Code(secret) ? "111111" : "000000").Status, TzelLoginStatus::Failed);
  EXPECT_FALSE(M().SignedIn());
  const std::string code = Code(secret);
  ASSERT_TRUE(M().SignInWithTotp(code).Succeeded());
  EXPECT_TRUE(M().SignedIn());
  EXPECT_EQ(M().CurrentUser(), "ann");
  EXPECT_EQ(M().PendingSignIn(), TzelPendingSignIn::None);
  EXPECT_EQ(AccessCount("ann"), 1);

  // The same code again, in the same step, signs in no second session.
  auto other = OtherSession();
  other->SetSecondFactors(FFactors);
  ASSERT_EQ(other->Login("ann", kPassword, "10.0.0.2").Status, TzelLoginStatus::SecondFactorNeeded);
  EXPECT_EQ(other->SignInWithTotp(code).Status, TzelLoginStatus::Failed);
  EXPECT_FALSE(other->SignedIn());

  const std::vector<std::string> actions = Actions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "SecondFactorFailed authenticator app: the code does not match"),
            actions.end());
  EXPECT_NE(std::find(actions.begin(), actions.end(), "SecondFactorUsed authenticator app"), actions.end());
  EXPECT_NE(std::find(actions.begin(), actions.end(), "SignIn authenticator app"), actions.end());
  for (const TzelAuditEntry& e : Trail())
    EXPECT_EQ((e.Subject + e.Details).find(code), std::string::npos) << "no code in the trail: " << e.Action;
}

TEST_F(SecondFactorSignIn, WrongCodesAreFailedSignInsThatTheRightPasswordDoesNotClear) {
  const std::string secret = Enrol("ann");
  const std::string wrong = Code(secret) == "123456" ? "654321" : "123456";
  // Five free failures, spread over sign-ins with the right password.
  for (int i = 0; i < 5; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(M().Login("ann", kPassword, "10.0.0.1").Status, TzelLoginStatus::SecondFactorNeeded);
    }
    ASSERT_EQ(M().SignInWithTotp(wrong).Status, TzelLoginStatus::Failed) << i;
  }
  // Refused now without looking, even with the right code.
  const TzelLoginResult refused = M().SignInWithTotp(Code(secret));
  EXPECT_EQ(refused.Status, TzelLoginStatus::Throttled);
  EXPECT_GT(refused.RetryAfter.count(), 0);
  EXPECT_FALSE(M().SignedIn());
}

TEST_F(SecondFactorSignIn, APendingSignInEndsAfterItsLifetimeAndWithTheAccountChanged) {
  const std::string secret = Enrol("ann");
  ASSERT_EQ(M().Login("ann", kPassword, "10.0.0.1").Status, TzelLoginStatus::SecondFactorNeeded);
  FNow += TzelSecurityManager::kPendingSignInLifetime + 1s;
  EXPECT_EQ(M().PendingSignIn(), TzelPendingSignIn::None);
  EXPECT_EQ(M().SignInWithTotp(Code(secret)).Status, TzelLoginStatus::Failed);
  EXPECT_FALSE(M().SignedIn());

  // The password changed by an administrator in another session between the
  // steps: the right code signs in nobody.
  FWall += 30s;
  ASSERT_EQ(M().Login("ann", kPassword, "10.0.0.1").Status, TzelLoginStatus::SecondFactorNeeded);
  {
    auto admin = OtherSession();
    TDataSet& ds = admin->UserBindary().RequireDataSet();
    ds.Open();
    ASSERT_TRUE(admin->UserBindary().LocateKey(TVariant(std::string("ann"))));
    ds.Edit();
    admin->UserBindary().StorePassword("another password entirely");
    ds.Post();
    ds.Close();
  }
  EXPECT_EQ(M().SignInWithTotp(Code(secret)).Status, TzelLoginStatus::Failed);
  EXPECT_FALSE(M().SignedIn());
  EXPECT_EQ(M().PendingSignIn(), TzelPendingSignIn::None);
  EXPECT_EQ(Trail().front().Details, audit_reason::AccountChangedDuringSignIn);
}

TEST_F(SecondFactorSignIn, ARecoveryCodeSignsInOnce) {
  Enrol("ann");
  const std::vector<std::string> codes = FFactors->NewRecoveryCodes("ann");
  ASSERT_EQ(M().Login("ann", kPassword, "10.0.0.1").Status, TzelLoginStatus::SecondFactorNeeded);
  ASSERT_TRUE(M().SignInWithRecoveryCode(codes[3]).Succeeded());
  M().Logout();
  ASSERT_EQ(M().Login("ann", kPassword, "10.0.0.1").Status, TzelLoginStatus::SecondFactorNeeded);
  EXPECT_EQ(M().SignInWithRecoveryCode(codes[3]).Status, TzelLoginStatus::Failed);
  EXPECT_EQ(FFactors->RecoveryCodesLeft("ann"), TzelSecondFactors::kRecoveryCodes - 1);
  for (const TzelAuditEntry& e : Trail()) EXPECT_EQ((e.Subject + e.Details).find(codes[3]), std::string::npos);
}

TEST_F(SecondFactorSignIn, AHolderOfTheRequiredPermissionSignsInOnlyOnceEnrolled) {
  ASSERT_TRUE(Users().AddUser("ben", "Ben Example", kPassword));
  Perms().AddPermission("SecurityAdmin");
  Users().UserPermissions().GrantPermission("ann", "SecurityAdmin");
  M().SetRequireTwoFactor("SecurityAdmin");

  EXPECT_TRUE(M().Login("ben", kPassword).Succeeded()) << "not a holder: the password is enough";
  ASSERT_EQ(M().Login("ann", kPassword, "10.0.0.1").Status, TzelLoginStatus::EnrolmentNeeded);
  EXPECT_FALSE(M().SignedIn());
  EXPECT_EQ(M().SecondFactorAccount(), "ann");
  const TzelTotpEnrolment e = FFactors->BeginTotp("ann", "Test");
  const std::string code = TzelTotp::CodeAt(e.Secret, TzelTotp::StepAt(FWall));
  EXPECT_FALSE(M().EnrolTotp(e, code == "000000" ? "111111" : "000000"));
  EXPECT_FALSE(M().SignedIn());
  ASSERT_TRUE(M().EnrolTotp(e, code));
  EXPECT_TRUE(M().SignedIn());
  EXPECT_EQ(M().CurrentUser(), "ann");
  EXPECT_EQ(M().NewRecoveryCodes().size(), std::size_t(TzelSecondFactors::kRecoveryCodes));

  // Without second factors the requirement cannot be met: an error, never
  // a sign-in without one.
  auto bare = OtherSession();
  bare->SetRequireTwoFactor("SecurityAdmin");
  Users().UserPermissions().GrantPermission("ben", "SecurityAdmin");
  EXPECT_THROW(bare->Login("ben", kPassword), Exception);
  EXPECT_FALSE(bare->SignedIn());
}

TEST_F(SecondFactorSignIn, TheFactorsGoWithAUserRemovedOrRenamed) {
  Enrol("ann");
  ASSERT_TRUE(Users().AddUser("cleo", "Cleo", kPassword));
  Enrol("cleo");
  TDataSet& ds = DataSetOf(Users());
  ds.Open();
  ASSERT_TRUE(Users().LocateKey(TVariant(std::string("ann"))));
  ds.Edit();
  ds.FieldByName("UserName").SetAsString("ann.b");
  TzelAdministration(M()).PostUser("ann");
  ds.Close();
  EXPECT_FALSE(FFactors->HasSecondFactor("ann"));
  EXPECT_TRUE(FFactors->HasSecondFactor("ann.b"));

  EXPECT_TRUE(TzelAdministration(M()).RemoveUser("cleo"));
  EXPECT_FALSE(FFactors->HasSecondFactor("cleo"));
  // An account made again under the name inherits nothing.
  ASSERT_TRUE(Users().AddUser("cleo", "Cleo Again", kPassword));
  EXPECT_TRUE(M().Login("cleo", kPassword).Succeeded());

  M().RemoveSecondFactors("ann.b");
  EXPECT_FALSE(FFactors->HasSecondFactor("ann.b"));
  EXPECT_EQ(Trail().front().Action, audit_action::SecondFactorRemoved);
}

}  // namespace
}  // namespace quelm
