#include <quelm/password/uIWChangePasswordForm.h>

#include <quelm/core/SecurityManager.h>
#include <quelm/password/uIWTwoFactorForm.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/rtl/Resources.h>

// This library's embedded layouts and images (password/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_password;

namespace quelm {

const TClassInfo& TIWChangePasswordForm::StaticClassInfo() {
  using F = TIWChangePasswordForm;
  static const TClassInfo info =
      TClassBuilder<F>("TIWChangePasswordForm", &TIWAppForm::StaticClassInfo())
          .Reference<TzelSecurityManager>("SecurityManager", &F::SecurityManager, &F::SetSecurityManager)
          .Handler("IWAppFormCreate", &F::IWAppFormCreate)
          .Handler("btOKClick", &F::btOKClick)
          .Handler("btCancelClick", &F::btCancelClick)
          .Handler("btTwoFactorClick", &F::btTwoFactorClick)
          .Build();
  return info;
}

TIWChangePasswordForm::TIWChangePasswordForm(TIWApplication& app) : TIWAppForm(app) {
  KeepResourceTable(quelm_resource_table_quelm_password);
  LoadLayout("TIWChangePasswordForm");
  IWRegion2 = FindControl<TIWRegion>("IWRegion2");
  IWImageFile1 = FindControl<TIWImageFile>("IWImageFile1");
  lbFormPolicy = FindControl<TIWLabel>("lbFormPolicy");
  IWRegion1 = FindControl<TIWRegion>("IWRegion1");
  lbCurrentPassword = FindControl<TIWLabel>("lbCurrentPassword");
  edCurrentPassword = FindControl<TIWEdit>("edCurrentPassword");
  lbNewPassword = FindControl<TIWLabel>("lbNewPassword");
  edNewPassword = FindControl<TIWEdit>("edNewPassword");
  lbConfirmPassword = FindControl<TIWLabel>("lbConfirmPassword");
  edConfirmPassword = FindControl<TIWEdit>("edConfirmPassword");
  btOK = FindControl<TIWButton>("btOK");
  btCancel = FindControl<TIWButton>("btCancel");
  btTwoFactor = FindControl<TIWButton>("btTwoFactor");
  DoCreate();
}

TIWChangePasswordForm::~TIWChangePasswordForm() = default;

void TIWChangePasswordForm::SetSecurityManager(TzelSecurityManager* value) {
  FSecurityManager = value;
  if (value != nullptr) value->FreeNotification(this);
  btTwoFactor->SetVisible(value != nullptr && value->SecondFactors() != nullptr);
}

void TIWChangePasswordForm::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FSecurityManager) FSecurityManager = nullptr;
  TIWAppForm::Notification(AComponent, Operation);
}

void TIWChangePasswordForm::IWAppFormCreate(TObject* /*Sender*/) {
  gInternalFiles.Add("IW_GFX_permission", "/files/permission.gif");
}

void TIWChangePasswordForm::ClearPasswordBoxes() {
  edCurrentPassword->SetText("");
  edNewPassword->SetText("");
  edConfirmPassword->SetText("");
}

void TIWChangePasswordForm::btOKClick(TObject* /*Sender*/) {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a Security Controller");
  // The typed texts are taken out of the boxes at once, so that no password
  // stays in the form after this request, whatever the outcome.
  const std::string current = edCurrentPassword->Text();
  const std::string typed = edNewPassword->Text();
  const std::string confirmation = edConfirmPassword->Text();
  ClearPasswordBoxes();
  // With nobody signed in the core refuses the change, and says so.
  if (!FSecurityManager->SignedIn()) FSecurityManager->ModifyPassword(typed);
  // Checked before the current password so that a slip in the confirmation
  // does not cost the user an attempt against the throttling.
  if (typed != confirmation) {
    WebApplication().SetAlert(kMismatchMessage);
    return;
  }
  const TzelLoginResult check = FSecurityManager->CheckCurrentPassword(current);
  // A sign-in that ended meanwhile (its password changed elsewhere, say).
  if (!FSecurityManager->SignedIn()) FSecurityManager->ModifyPassword(typed);
  if (check.Status == TzelLoginStatus::Throttled || check.Status == TzelLoginStatus::Busy) {
    WebApplication().SetAlert(check.Message());
    return;
  }
  if (!check.Succeeded()) {
    WebApplication().SetAlert(kWrongPasswordMessage);
    return;
  }
  FSecurityManager->ModifyPassword(typed);
  if (ShowStatus) WebApplication().SetStatus("Your password has been changed.");
  if (TIWAppForm* active = WebApplication().ActiveForm()) active->Release();
}

void TIWChangePasswordForm::btTwoFactorClick(TObject* /*Sender*/) {
  if (FSecurityManager == nullptr || !FSecurityManager->SignedIn()) return;
  auto* form = new TIWTwoFactorEnrolForm(WebApplication());  // owned by the application from here on
  form->SetSecurityManager(FSecurityManager);
  form->SetLayoutMgr(LayoutMgr());
  form->BeginEnrolment();
  form->Show();
}

void TIWChangePasswordForm::btCancelClick(TObject* /*Sender*/) {
  if (TIWAppForm* active = WebApplication().ActiveForm()) active->Release();
}

}  // namespace quelm
