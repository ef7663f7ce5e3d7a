// The demo's pages through the test host: sign-in, the admin-only buttons
// and their second check, form policies at every render, and sign-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <quelm/core/AuditLog.h>
#include <quelm/core/FormPolicy.h>
#include "demo/DemoLoginForm.h"
#include "demo/DemoMainForm.h"
#include "DemoTestSupport.h"
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>

namespace quelm {
namespace {

using demo_testing::DemoSession;
using demo_testing::kAdminPassword;

const std::string kFailed = "Unknown user name or wrong password.";

template <class F>
F* Active(TIWTestHost& host) {
  return dynamic_cast<F*>(host.ActiveForm());
}

// What the page's messages say, and whether as an alert (a refusal) rather
// than as the status line.
std::string Said(TIWTestHost& host) {
  const TIWApplication& app = host.Application();
  return app.Alert().empty() ? app.Status() : app.Alert();
}
bool SaidAsAlert(TIWTestHost& host) { return !host.Application().Alert().empty(); }

TEST_F(DemoSession, AFailedSignInSaysOneThingWhateverWentWrong) {
  SetPassword("ben", "ben-pass-1");
  const struct {
    const char* User;
    const char* Password;
  } cases[] = {{"admin", "wrong"}, {"nobody", kAdminPassword}, {"ben", ""}, {"", ""}, {"Admin", kAdminPassword}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.User) + " / " + c.Password);
    SignIn(c.User, c.Password);
    ASSERT_NE(Active<TDemoLoginForm>(Host()), nullptr);
    EXPECT_EQ(Host().Text("lbLoginMessage"), kFailed);
    EXPECT_EQ(Host().Field("edLoginPassword"), "");
    EXPECT_FALSE(Session().Manager().SignedIn());
  }
  EXPECT_TRUE(Logged("sign-in failed for user 'admin'"));
  EXPECT_TRUE(Logged("sign-in failed for an unknown user name"));
  EXPECT_FALSE(Logged("nobody")) << "what is no account name may be a misplaced password";
  // What the browser's password manager is told the boxes hold.
  EXPECT_NE(test_support::OpeningTag(Host().LastHtml(), "edLoginUser").find(" autocomplete=\"username\""),
            std::string::npos);
  EXPECT_NE(test_support::OpeningTag(Host().LastHtml(), "edLoginPassword").find(" autocomplete=\"current-password\""),
            std::string::npos);
}

TEST_F(DemoSession, SignInShowsTheEmployeeRecordAndAsksForANewSessionId) {
  SignIn("admin", kAdminPassword);
  auto* main = Active<TDemoMainForm>(Host());
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Host().Application().UserName(), "admin");
  EXPECT_TRUE(Host().Application().TakeNewSessionIdRequest());
  EXPECT_EQ(Host().Text("lbWelcome"), "Signed in as admin");
  EXPECT_EQ(Host().Application().FormCount(), 1) << "the sign-in page is gone";
  EXPECT_TRUE(Logged("user 'admin' signed in"));
  FLog->Flush();
  for (const std::string& line : FLines) EXPECT_EQ(line.find(kAdminPassword), std::string::npos) << line;
}

TEST_F(DemoSession, RepeatedFailuresDelayTheNextSignIn) {
  const int free = FServices->Settings().FreeFailures;
  for (int i = 0; i < free; ++i) SignIn("admin", "guess");
  // Even the right password is refused now, and the page says why.
  SignIn("admin", kAdminPassword);
  ASSERT_NE(Active<TDemoLoginForm>(Host()), nullptr);
  EXPECT_NE(Host().Text("lbLoginMessage").find("Please try again in"), std::string::npos)
      << Host().Text("lbLoginMessage");
  EXPECT_TRUE(Logged("sign-in refused (throttled) for user 'admin'"));
}

TEST_F(DemoSession, FailuresFromOneAddressDelayEveryAccountSignedInFromIt) {
  Host().Application().SetClientAddress("192.0.2.7");
  const int free = FServices->Settings().FreeFailures;
  for (int i = 0; i < free; ++i) SignIn("guess" + std::to_string(i), "guess");
  SignIn("admin", kAdminPassword);
  ASSERT_NE(Active<TDemoLoginForm>(Host()), nullptr);
  EXPECT_NE(Host().Text("lbLoginMessage").find("Please try again in"), std::string::npos);
  // Another address is not held up by them.
  Host().Application().SetClientAddress("192.0.2.8");
  SignIn("admin", kAdminPassword);
  EXPECT_NE(Active<TDemoMainForm>(Host()), nullptr);
}

// A guess at an account is a line of its own; refusals and names that are
// no account are one line per address per minute, so a flood cannot fill
// the log (nor, with the year's retention, the audit trail).
TEST_F(DemoSession, RefusalsAndUnknownNamesAreLoggedOnceAMinutePerAddress) {
  auto signInLines = [&] {
    FLog->Flush();
    return std::count_if(FLines.begin(), FLines.end(),
                         [](const std::string& l) { return l.find("sign-in") != std::string::npos; });
  };
  Host().Application().SetClientAddress("192.0.2.9");
  for (int i = 0; i < 3; ++i) SignIn("admin", "guess");
  EXPECT_EQ(signInLines(), 3);
  // Two more failures, then refusals: one line for all of them.
  for (int i = 0; i < 12; ++i) SignIn("nobody" + std::to_string(i), "guess");
  EXPECT_EQ(signInLines(), 4);
  Host().Application().SetClientAddress("192.0.2.10");
  SignIn("nobody", "guess");
  EXPECT_EQ(signInLines(), 5) << "another address has a line of its own";
  EXPECT_EQ(Session().Manager().AuditLog()->RetentionDays(), kDemoAuditRetentionDays);
}

// The browser that signs in keeps a device cookie, made anew each time;
// with it its owner signs in while guesses from elsewhere lock the account
// for everybody else.
TEST_F(DemoSession, ABrowserThatSignedInKeepsACookieThatLetsItsOwnerInDuringGuesses) {
  auto deviceCookie = [&] {
    std::string token;
    for (const std::string& c : Host().Application().TakeCookies())
      if (c.rfind(std::string(kDeviceCookie) + "=", 0) == 0) {
        EXPECT_NE(c.find("; HttpOnly; SameSite=Strict"), std::string::npos) << c;
        token = c.substr(std::strlen(kDeviceCookie) + 1, c.find(';') - std::strlen(kDeviceCookie) - 1);
      }
    return token;
  };
  SignIn("admin", kAdminPassword);
  ASSERT_NE(Active<TDemoMainForm>(Host()), nullptr);
  const std::string first = deviceCookie();
  ASSERT_FALSE(first.empty());
  Host().Click("btLogout");

  for (int i = 0; i < FServices->Settings().FreeFailures; ++i)
    FServices->RecordFailure("admin", "198.51.100." + std::to_string(i));
  SignIn("admin", kAdminPassword);
  EXPECT_NE(Host().Text("lbLoginMessage").find("Too many failed sign-ins"), std::string::npos) << "without the cookie";
  Host().Application().SetRequestCookies(std::string(kDeviceCookie) + "=" + first, false);
  SignIn("admin", kAdminPassword);
  ASSERT_NE(Active<TDemoMainForm>(Host()), nullptr) << Host().Text("lbLoginMessage");
  const std::string second = deviceCookie();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
}

TEST_F(DemoSession, AdministrationIsOfferedToSecurityAdminsOnly) {
  SignIn("admin", kAdminPassword);
  EXPECT_TRUE(Host().Visible("btSecurity"));
  EXPECT_TRUE(Host().Visible("btFormPolicy"));
  Host().Click("btSecurity");
  ASSERT_NE(Host().ActiveForm(), nullptr);
  EXPECT_EQ(Host().ActiveForm()->ClassName(), "TIWSecDlgForm");
  EXPECT_TRUE(Logged("security settings opened by 'admin'"));
  Host().Click("btClose");
  ASSERT_TRUE(Host().Visible("btAuditLog"));
  Host().Click("btAuditLog");
  ASSERT_NE(Host().ActiveForm(), nullptr);
  EXPECT_EQ(Host().ActiveForm()->ClassName(), "TIWAuditForm");
  EXPECT_NE(Host().Text("tblEntries").find("SignIn"), std::string::npos);
}

TEST_F(DemoSession, TheDesignerDoesNotOfferTheWayOut) {
  SignIn("admin", kAdminPassword);
  Host().Click("btFormPolicy");
  ASSERT_NE(Host().ActiveForm(), nullptr);
  ASSERT_EQ(Host().ActiveForm()->ClassName(), "TIWFormPolicyDesigner");
  const std::vector<std::string> offered = Host().TreeItems("tvComponents");
  auto has = [&](const char* name) { return std::find(offered.begin(), offered.end(), name) != offered.end(); };
  EXPECT_TRUE(has("btApproveLeave"));
  EXPECT_TRUE(has("edSalary"));
  EXPECT_TRUE(has("btChangePassword"));
  for (const char* kept : {"btSecurity", "btFormPolicy", "btLogout", "IWRegion3"}) EXPECT_FALSE(has(kept)) << kept;
}

TEST_F(DemoSession, APlainUserGetsNoSecurityPageEvenByAForgedEvent) {
  SetPassword("ben", "ben-pass-1");
  SignIn("ben", "ben-pass-1");
  auto* main = Active<TDemoMainForm>(Host());
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(Host().Visible("btSecurity"));
  EXPECT_FALSE(Host().Visible("btFormPolicy"));
  EXPECT_FALSE(Host().Visible("btAuditLog"));
  EXPECT_TRUE(Host().Visible("btChangePassword"));

  for (const char* button : {"btSecurity", "btFormPolicy", "btAuditLog"}) {
    SCOPED_TRACE(button);
    // Posted by hand, as a browser never would: the web layer refuses it.
    TIWRequest forged;
    forged.Kind = TIWRequest::TKind::Submit;
    forged.Fields = Host().PageFields();
    forged.Fields.emplace_back("__event", button);
    forged.Fields.emplace_back("__type", "click");
    forged.Fields.emplace_back("__param", "");
    EXPECT_EQ(Host().Send(forged).Outcome, TIWResponse::TOutcome::Refused);
    EXPECT_EQ(Host().ActiveForm(), main);
    EXPECT_EQ(Host().Application().FormCount(), 1);
  }
  // And the handlers themselves refuse, should an event get through.
  main->btSecurityClick(nullptr);
  main->btFormPolicyClick(nullptr);
  main->btAuditLogClick(nullptr);
  Host().Application().FreeReleasedForms();
  EXPECT_EQ(Host().ActiveForm(), main);
  EXPECT_EQ(Host().Application().FormCount(), 1);
  EXPECT_TRUE(Logged("refused: user 'ben' may not open the security settings"));
}

TEST_F(DemoSession, TheChangePasswordPageLabelsItsBoxesAlike) {
  SetPassword("ben", "ben-pass-1");
  SignIn("ben", "ben-pass-1");
  Host().Click("btChangePassword");
  ASSERT_EQ(Active<TDemoMainForm>(Host()), nullptr) << "the change-password page is open";
  for (const char* label : {"lbCurrentPassword", "lbNewPassword", "lbConfirmPassword"}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(Host().Text(label).ends_with(":"));
  }
}

TEST_F(DemoSession, APermissionRevokedAfterTheRenderIsCheckedAgainOnClick) {
  SignIn("admin", kAdminPassword);
  ASSERT_TRUE(Host().Visible("btSecurity"));
  // Another administrator takes SecurityAdmin away while the page is open.
  ASSERT_TRUE(Data().UserBindary().UserPermissions().RevokePermission("admin", kSecurityAdminPermission));
  Host().Click("btSecurity");
  ASSERT_NE(Active<TDemoMainForm>(Host()), nullptr);
  EXPECT_EQ(Said(Host()), TDemoMainForm::kNotAllowedMessage);
  EXPECT_TRUE(SaidAsAlert(Host())) << "a refusal does not read like a success";
  EXPECT_FALSE(Host().Visible("btSecurity")) << "the next render hides it";
}

TEST_F(DemoSession, PoliciesApplyAtEveryRenderUnlessTheUserHoldsThePermission) {
  // ben is in Staff only; anna is in Managers, which holds ApproveLeave and
  // EditSalary.
  SetPassword("ben", "ben-pass-1");
  SetPassword("anna", "anna-pass-1");
  Data().PermissionBindary().StorePolicy("ApproveLeave", "btApproveLeave", kDemoMainFormName,
                                         TzelPolicyItem::KindDisable);

  SignIn("ben", "ben-pass-1");
  auto* main = Active<TDemoMainForm>(Host());
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(Host().Enabled("btApproveLeave"));
  EXPECT_TRUE(main->edSalary->ReadOnly()) << "the seeded EditSalary policy";
  EXPECT_TRUE(Host().Enabled("btSaveEmployee"));

  // Granted elsewhere: counts at the next render, without signing in again.
  ASSERT_TRUE(Data().UserBindary().UserPermissions().GrantPermission("ben", "ApproveLeave"));
  Host().Render();
  EXPECT_TRUE(Host().Enabled("btApproveLeave"));
  // A policy stored now takes effect at the next render too.
  Data().PermissionBindary().StorePolicy("EditEmployees", "cbManager,edDepartment", kDemoMainFormName,
                                         TzelPolicyItem::KindHide);
  Host().Render();
  EXPECT_FALSE(Host().Visible("cbManager"));
  EXPECT_FALSE(Host().Visible("edDepartment"));
  EXPECT_TRUE(Host().Visible("edEmployeeName"));

  Host().Click("btLogout");
  SignIn("anna", "anna-pass-1");
  main = Active<TDemoMainForm>(Host());
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(Host().Enabled("btApproveLeave")) << "held through Managers";
  EXPECT_FALSE(main->edSalary->ReadOnly());
  EXPECT_FALSE(Host().Visible("cbManager"));
}

// A policy lifted gives its component back to the page: the admin-only
// button it hid stays hidden for a user who is no longer an administrator.
TEST_F(DemoSession, ALiftedPolicyLeavesWhatThePageDecidedSince) {
  SetPassword("anna", "anna-pass-1");
  ASSERT_TRUE(Data().UserBindary().UserPermissions().GrantPermission("anna", kSecurityAdminPermission));
  Data().PermissionBindary().StorePolicy("SeeAuditLog", "btAuditLog", kDemoMainFormName, TzelPolicyItem::KindHide);
  SignIn("anna", "anna-pass-1");
  ASSERT_NE(Active<TDemoMainForm>(Host()), nullptr);
  EXPECT_TRUE(Host().Visible("btSecurity"));
  EXPECT_FALSE(Host().Visible("btAuditLog")) << "hidden by the policy";

  // Another administrator takes SecurityAdmin away, then deletes the policy.
  ASSERT_TRUE(Data().UserBindary().UserPermissions().RevokePermission("anna", kSecurityAdminPermission));
  Host().Render();
  EXPECT_FALSE(Host().Visible("btSecurity"));
  EXPECT_FALSE(Host().Visible("btAuditLog"));
  TzelFormPolicy remover(nullptr);
  remover.SetSecurityManager(&Data());
  remover.DeletePolicy(kDemoMainFormName, "SeeAuditLog");
  for (int render = 0; render < 2; ++render) {
    Host().Render();
    EXPECT_FALSE(Host().Visible("btAuditLog")) << "anna is no administrator: the page keeps it hidden";
  }

  // Made an administrator again, she sees it: nothing holds it back now.
  ASSERT_TRUE(Data().UserBindary().UserPermissions().GrantPermission("anna", kSecurityAdminPermission));
  Host().Render();
  EXPECT_TRUE(Host().Visible("btAuditLog"));
}

TEST_F(DemoSession, ACustomPolicyIsLogged) {
  Data().PermissionBindary().StorePolicy("EditEmployees", "btSaveEmployee", kDemoMainFormName,
                                         TzelPolicyItem::KindCustom);
  SignIn("admin", kAdminPassword);
  EXPECT_TRUE(Logged("custom policy 'EditEmployees' applies to 'btSaveEmployee' for user 'admin'"));
  EXPECT_TRUE(Host().Enabled("btSaveEmployee")) << "a custom policy is the application's to carry out";
}

TEST_F(DemoSession, SignOutDropsEveryPageOfTheSignIn) {
  SignIn("admin", kAdminPassword);
  Host().Click("btSecurity");
  ASSERT_EQ(Host().Application().FormCount(), 2);
  // A page left open below the security page must not survive the sign-out.
  auto* main = dynamic_cast<TDemoMainForm*>(Host().Application().Forms().front());
  ASSERT_NE(main, nullptr);
  main->btLogoutClick(nullptr);
  Host().Render();
  ASSERT_NE(Active<TDemoLoginForm>(Host()), nullptr);
  EXPECT_EQ(Host().Application().FormCount(), 1);
  EXPECT_FALSE(Session().Manager().SignedIn());
  EXPECT_EQ(Host().Application().UserName(), "");
  EXPECT_TRUE(Logged("user 'admin' signed out"));
}

TEST_F(DemoSession, SaveChecksTheSalary) {
  SetPassword("anna", "anna-pass-1");  // holds EditSalary through Managers
  SignIn("anna", "anna-pass-1");
  Host().Type("edSalary", "12x");
  Host().Click("btSaveEmployee");
  EXPECT_EQ(Said(Host()), "The salary must be a whole number.");
  EXPECT_TRUE(SaidAsAlert(Host()));
  EXPECT_FALSE(Logged("saved by"));
  Host().Type("edEmployeeName", "Dana <Evans>");
  Host().Type("edSalary", "61000");
  Host().Click("btSaveEmployee");
  EXPECT_EQ(Said(Host()), "Employee record saved.");
  EXPECT_FALSE(SaidAsAlert(Host())) << "the latest message is the one shown";
  EXPECT_TRUE(Logged("employee 'Dana <Evans>' saved by 'anna'"));
}

TEST_F(DemoSession, APasswordChangedElsewhereEndsTheSignIn) {
  SetPassword("ben", "ben-pass-1");
  SignIn("ben", "ben-pass-1");
  ASSERT_NE(Active<TDemoMainForm>(Host()), nullptr);
  EXPECT_EQ(Host().Text("lbWelcome"), "Signed in as ben");
  SetPassword("ben", "ben-pass-2");  // by an administrator
  Host().Render();
  EXPECT_EQ(Host().Text("lbWelcome"), "Your sign-in has ended: sign out and sign in again.");
  EXPECT_FALSE(Session().Manager().SignedIn());
}

}  // namespace
}  // namespace quelm
