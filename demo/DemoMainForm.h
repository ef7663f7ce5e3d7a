// TDemoMainForm: the demo's business page, an employee record, as an
// application built on the library would write it.
//
// The page carries a TzelFormPolicy ("FormPolicy") that guards its controls:
// at every render the policies stored for this form are applied for the
// signed-in user, so a policy saved in the designer, or a permission granted
// or revoked on the security page, counts at the next render of any session.
// A custom policy is handled by logging it.
//
// The page also carries the dialog components: the security settings, the
// form policy designer and the audit log are offered only to holders of
// SecurityAdmin
// (the buttons are hidden for everybody else, and their handlers check the
// permission again, since a permission can be revoked between render and
// click); Change Password is offered to every signed-in user. Sign Out ends
// the sign-in, drops every page of the session and shows the sign-in page.
//
// Thread safety: none; the page belongs to one session. Lifetime: owned by
// its web application; it owns its controls, its form policy and its dialog
// components.
#pragma once

#include <string>

#include <quelm/platform/iw/IWForm.h>

namespace quelm {

class TIWButton;
class TIWCheckBox;
class TIWEdit;
class TIWLabel;
class TzelFormPolicy;
class TzelIWAuditDlg;
class TzelIWChangePasswordDlg;
class TzelIWFormPolicyDlg;
class TzelIWSecurityDlg;
class TzelPolicyItem;
class TDemoSession;

class TDemoMainForm : public TIWAppForm {
 public:
  static constexpr const char* kNotAllowedMessage = "Only security administrators may open that page.";

  explicit TDemoMainForm(TIWApplication& app);
  ~TDemoMainForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // The employee record.
  TIWLabel* lbWelcome = nullptr;
  TIWEdit* edEmployeeName = nullptr;
  TIWEdit* edDepartment = nullptr;
  TIWEdit* edSalary = nullptr;
  TIWEdit* edStartDate = nullptr;
  TIWCheckBox* cbManager = nullptr;
  TIWCheckBox* cbFullTime = nullptr;
  TIWButton* btSaveEmployee = nullptr;
  TIWButton* btApproveLeave = nullptr;
  // Administration.
  TIWButton* btChangePassword = nullptr;
  TIWButton* btSecurity = nullptr;
  TIWButton* btFormPolicy = nullptr;
  TIWButton* btAuditLog = nullptr;
  TIWButton* btLogout = nullptr;

  // The non-visual components, owned by the form.
  TzelFormPolicy* FormPolicy = nullptr;
  TzelIWSecurityDlg* SecurityDlg = nullptr;
  TzelIWChangePasswordDlg* ChangePasswordDlg = nullptr;
  TzelIWFormPolicyDlg* FormPolicyDlg = nullptr;
  TzelIWAuditDlg* AuditDlg = nullptr;

  void IWAppFormCreate(TObject* Sender);
  void IWAppFormRender(TObject* Sender);
  void btSaveEmployeeClick(TObject* Sender);
  void btApproveLeaveClick(TObject* Sender);
  void btChangePasswordClick(TObject* Sender);
  void btSecurityClick(TObject* Sender);
  void btAuditLogClick(TObject* Sender);
  void btFormPolicyClick(TObject* Sender);
  void btLogoutClick(TObject* Sender);

 private:
  TDemoSession& Session() const;
  // Whether the signed-in user holds SecurityAdmin; otherwise logs the
  // refusal of `what` and says so on the page.
  bool RequireAdmin(const std::string& what);
  void ShowStatus(std::string text, bool problem);
  void CustomPolicy(TzelPolicyItem& policy, TComponent* component);
};

}  // namespace quelm
