#include "demo/DemoMainForm.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <quelm/core/FormPolicy.h>
#include <quelm/core/SecurityManager.h>
#include "demo/DemoApp.h"
#include "demo/DemoLoginForm.h"
#include <quelm/password/uIWChangePasswordDlg.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/policy/uIWFormPolicyDlg.h>
#include <quelm/security/uIWAuditDlg.h>
#include <quelm/security/uIWSecDlg.h>

namespace quelm {

namespace {

bool IsWholeNumber(const std::string& s) {
  return !s.empty() && s.size() <= 12 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

const TClassInfo& TDemoMainForm::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TDemoMainForm>("TDemoMainForm", &TIWAppForm::StaticClassInfo()).Build();
  return info;
}

TDemoMainForm::TDemoMainForm(TIWApplication& app) : TIWAppForm(app) {
  RegisterHandler("IWAppFormCreate", &TDemoMainForm::IWAppFormCreate);
  RegisterHandler("IWAppFormRender", &TDemoMainForm::IWAppFormRender);
  RegisterHandler("btSaveEmployeeClick", &TDemoMainForm::btSaveEmployeeClick);
  RegisterHandler("btApproveLeaveClick", &TDemoMainForm::btApproveLeaveClick);
  RegisterHandler("btChangePasswordClick", &TDemoMainForm::btChangePasswordClick);
  RegisterHandler("btSecurityClick", &TDemoMainForm::btSecurityClick);
  RegisterHandler("btFormPolicyClick", &TDemoMainForm::btFormPolicyClick);
  RegisterHandler("btAuditLogClick", &TDemoMainForm::btAuditLogClick);
  RegisterHandler("btLogoutClick", &TDemoMainForm::btLogoutClick);
  LoadLayout("TDemoMainForm");
  lbWelcome = FindControl<TIWLabel>("lbWelcome");
  edEmployeeName = FindControl<TIWEdit>("edEmployeeName");
  edDepartment = FindControl<TIWEdit>("edDepartment");
  edSalary = FindControl<TIWEdit>("edSalary");
  edStartDate = FindControl<TIWEdit>("edStartDate");
  cbManager = FindControl<TIWCheckBox>("cbManager");
  cbFullTime = FindControl<TIWCheckBox>("cbFullTime");
  btSaveEmployee = FindControl<TIWButton>("btSaveEmployee");
  btApproveLeave = FindControl<TIWButton>("btApproveLeave");
  btChangePassword = FindControl<TIWButton>("btChangePassword");
  btSecurity = FindControl<TIWButton>("btSecurity");
  btFormPolicy = FindControl<TIWButton>("btFormPolicy");
  btAuditLog = FindControl<TIWButton>("btAuditLog");
  btLogout = FindControl<TIWButton>("btLogout");

  TzelSecurityManager& manager = Session().Manager();

  FormPolicy = new TzelFormPolicy(this);
  FormPolicy->SetName("FormPolicy");
  FormPolicy->SetSecurityManager(&manager);
  FormPolicy->SetOnCustomPolicy(
      [this](TObject*, TzelPolicyItem& policy, TComponent* component) { CustomPolicy(policy, component); });

  SecurityDlg = new TzelIWSecurityDlg(this);
  SecurityDlg->SetName("SecurityDlg");
  SecurityDlg->SetSecurityManager(&manager);
  // Administrators cannot lock everybody out: not by removing or disabling
  // themselves, nor by taking SecurityAdmin from its last holder.
  SecurityDlg->SetRequiredPermission(kSecurityAdminPermission);
  TDemoLog& log = Session().Log();
  // The component is the Sender of its events; the user acting is the one
  // signed in to this session.
  auto userEvent = [this, &log](const char* what) {
    return [this, &log, what](TObject*, const std::string& name) {
      log.Write("security: user '" + name + "' " + what + " by '" + Session().UserName() + "'");
    };
  };
  auto groupEvent = [this, &log](const char* what) {
    return [this, &log, what](TObject*, const std::string& name) {
      log.Write("security: group '" + name + "' " + what + " by '" + Session().UserName() + "'");
    };
  };
  SecurityDlg->SetOnUserAdded(userEvent("added"));
  SecurityDlg->SetOnUserEdited(userEvent("edited"));
  SecurityDlg->SetOnUserDeleted(userEvent("deleted"));
  SecurityDlg->SetOnGroupAdded(groupEvent("added"));
  SecurityDlg->SetOnGroupEdited(groupEvent("edited"));
  SecurityDlg->SetOnGroupDeleted(groupEvent("deleted"));

  ChangePasswordDlg = new TzelIWChangePasswordDlg(this);
  ChangePasswordDlg->SetName("ChangePasswordDlg");
  ChangePasswordDlg->SetSecurityManager(&manager);
  // Every caption of the page ends in a colon, like the employee record's.
  ChangePasswordDlg->SetConfirmPasswordCaption("Confirm password:");

  AuditDlg = new TzelIWAuditDlg(this);
  AuditDlg->SetName("AuditDlg");
  AuditDlg->SetSecurityManager(&manager);
  AuditDlg->SetRequiredPermission(kSecurityAdminPermission);

  FormPolicyDlg = new TzelIWFormPolicyDlg(this);
  FormPolicyDlg->SetName("FormPolicyDlg");
  FormPolicyDlg->SetFormPolicy(FormPolicy);
  FormPolicyDlg->SetRequiredPermission(kSecurityAdminPermission);
  // A policy must not be able to take away the way into the administration
  // pages or out of the session, so these (and the region holding them) are
  // never offered in the designer.
  for (const char* name : {"btSecurity", "btFormPolicy", "btLogout", "IWRegion3"})
    FormPolicyDlg->IgnoreList().Add()->SetComponent(FindComponent(name));

  DoCreate();
}

TDemoMainForm::~TDemoMainForm() = default;

TDemoSession& TDemoMainForm::Session() const { return TDemoSession::Of(WebApplication()); }

void TDemoMainForm::IWAppFormCreate(TObject* /*Sender*/) {
  gInternalFiles.Add("IW_GFX_user", "/files/user.gif");
  gInternalFiles.Add("IW_GFX_userpermission", "/files/userpermission.gif");
}

void TDemoMainForm::IWAppFormRender(TObject* /*Sender*/) {
  TDemoSession& session = Session();
  // One check of the signed-in account serves the admin buttons and the
  // form policy below.
  TzelSecurityManager& manager = session.Manager();
  // The checks below read in one transaction: one state of the store, and
  // one start and end of a read instead of one per check.
  TSQLiteReadSnapshot snapshot(session.Connection());
  const bool active = manager.SignedIn() && manager.CurrentUserActive();
  const std::string user = active ? manager.CurrentUser() : std::string();
  const bool admin = active && manager.UserHasPermission(user, kSecurityAdminPermission);
  btSecurity->SetVisible(admin);
  btFormPolicy->SetVisible(admin);
  btAuditLog->SetVisible(admin);
  // The admin check above ends a sign-in whose password was changed in
  // another session; say so rather than greet nobody.
  lbWelcome->SetCaption(session.UserName().empty() ? std::string("Your sign-in has ended: sign out and sign in again.")
                                                   : "Signed in as " + session.UserName());
  // Last, so that a policy has the final word over the controls it names.
  FormPolicy->ApplyPolicies(user);
}

void TDemoMainForm::CustomPolicy(TzelPolicyItem& policy, TComponent* component) {
  Session().Log().Write("form policy: custom policy '" + policy.PolicyName() + "' applies to '" +
                        (component != nullptr ? component->Name() : std::string("(no component)")) +
                        "' for user '" + Session().UserName() + "'");
}

void TDemoMainForm::btSaveEmployeeClick(TObject* /*Sender*/) {
  if (!IsWholeNumber(edSalary->Text())) {
    ShowStatus("The salary must be a whole number.", true);
    return;
  }
  ShowStatus("Employee record saved.", false);
  Session().Log().Write("employee '" + edEmployeeName->Text() + "' saved by '" + Session().UserName() + "'");
}

void TDemoMainForm::btApproveLeaveClick(TObject* /*Sender*/) {
  ShowStatus("Leave approved.", false);
  Session().Log().Write("leave of '" + edEmployeeName->Text() + "' approved by '" + Session().UserName() + "'");
}

void TDemoMainForm::ShowStatus(std::string text, bool problem) {
  // Where every page says what its last action did: a refusal, or a value
  // that was not accepted, as the page's alert.
  if (problem) WebApplication().SetAlert(std::move(text));
  else WebApplication().SetStatus(std::move(text));
}

bool TDemoMainForm::RequireAdmin(const std::string& what) {
  TDemoSession& session = Session();
  if (session.CurrentUserIsAdmin()) return true;
  session.Log().Write("refused: user '" + session.UserName() + "' may not open " + what);
  ShowStatus(kNotAllowedMessage, true);
  return false;
}

void TDemoMainForm::btChangePasswordClick(TObject* /*Sender*/) {
  if (!Session().Manager().SignedIn()) return;
  Session().Log().Write("change password opened by '" + Session().UserName() + "'");
  ChangePasswordDlg->Execute();
}

void TDemoMainForm::btSecurityClick(TObject* /*Sender*/) {
  if (!RequireAdmin("the security settings")) return;
  Session().Log().Write("security settings opened by '" + Session().UserName() + "'");
  SecurityDlg->Execute();
}

void TDemoMainForm::btAuditLogClick(TObject* /*Sender*/) {
  if (!RequireAdmin("the audit log")) return;
  Session().Log().Write("audit log opened by '" + Session().UserName() + "'");
  AuditDlg->Execute();
}

void TDemoMainForm::btFormPolicyClick(TObject* /*Sender*/) {
  if (!RequireAdmin("the form policy designer")) return;
  Session().Log().Write("form policy designer opened by '" + Session().UserName() + "'");
  FormPolicyDlg->Execute();
}

void TDemoMainForm::btLogoutClick(TObject* /*Sender*/) {
  TDemoSession& session = Session();
  TIWApplication& app = WebApplication();
  session.Log().Write("user '" + session.UserName() + "' signed out");
  session.SignOut();
  app.SetUserName("");
  app.RequestNewSessionId();
  // No page opened while signed in outlives the sign-in.
  for (TIWAppForm* form : app.Forms()) form->Release();
  (new TDemoLoginForm(app))->Show();
}

}  // namespace quelm
