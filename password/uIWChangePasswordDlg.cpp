#include <quelm/password/uIWChangePasswordDlg.h>

#include <mutex>

#include <quelm/core/SecurityManager.h>
#include <quelm/password/uIWChangePasswordForm.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>

namespace quelm {

void RegisterChangePasswordClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterClass(TzelIWChangePasswordDlg::StaticClassInfo());
    RegisterClass(TIWChangePasswordForm::StaticClassInfo());
  });
}

const TClassInfo& TzelIWChangePasswordDlg::StaticClassInfo() {
  using D = TzelIWChangePasswordDlg;
  static const TClassInfo info =
      TClassBuilder<D>("TzelIWChangePasswordDlg", &TComponent::StaticClassInfo())
          .Reference<TzelSecurityManager>("SecurityManager", &D::SecurityManager, &D::SetSecurityManager)
          .String("TitleCaption", &D::TitleCaption, &D::SetTitleCaption)
          .String("CurrentPasswordCaption", &D::CurrentPasswordCaption, &D::SetCurrentPasswordCaption)
          .String("NewPasswordCaption", &D::NewPasswordCaption, &D::SetNewPasswordCaption)
          .String("ConfirmPasswordCaption", &D::ConfirmPasswordCaption, &D::SetConfirmPasswordCaption)
          .String("OKButtonCaption", &D::OKButtonCaption, &D::SetOKButtonCaption)
          .String("CancelButtonCaption", &D::CancelButtonCaption, &D::SetCancelButtonCaption)
          .Boolean("ShowStatus", &D::ShowStatus, &D::SetShowStatus, true)
          .Reference<TIWContainerLayout>("LayoutMgr", &D::LayoutMgr, &D::SetLayoutMgr)
          .Creatable()
          .Build();
  return info;
}

TzelIWChangePasswordDlg::TzelIWChangePasswordDlg(TComponent* AOwner)
    : TComponent(AOwner),
      FTitleCaption("Change Password"),
      FCurrPasswordCaption("Current password:"),
      FNewPasswordCaption("New password:"),
      FConfirmPasswordCaption("Confirm password"),
      FOkButtonCaption("OK"),
      FCancelButtonCaption("Cancel") {}

TzelIWChangePasswordDlg::~TzelIWChangePasswordDlg() = default;

void TzelIWChangePasswordDlg::SetSecurityManager(TzelSecurityManager* value) {
  FSecurityManager = value;
  if (value != nullptr) value->FreeNotification(this);
}

void TzelIWChangePasswordDlg::SetLayoutMgr(TIWContainerLayout* value) {
  FLayoutMgr = value;
  if (value != nullptr) value->FreeNotification(this);
}

bool TzelIWChangePasswordDlg::Execute() {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a Security Controller");
  TIWApplication* app = FindWebApplication(this);
  if (app == nullptr) throw EUserError("You must specify a web form as the owner of the dialog.");

  auto* form = new TIWChangePasswordForm(*app);  // owned by the application from here on
  FChangePasswordForm = form;
  form->FreeNotification(this);
  form->lbCurrentPassword->SetCaption(FCurrPasswordCaption);
  form->lbNewPassword->SetCaption(FNewPasswordCaption);
  form->lbConfirmPassword->SetCaption(FConfirmPasswordCaption);
  form->ShowStatus = FShowStatus;
  form->edCurrentPassword->SetText("");
  form->edNewPassword->SetText("");
  form->edConfirmPassword->SetText("");
  form->btOK->SetCaption(FOkButtonCaption);
  form->btCancel->SetCaption(FCancelButtonCaption);
  form->SetTitle(FTitleCaption);
  form->SetSecurityManager(FSecurityManager);
  form->SetLayoutMgr(FLayoutMgr);
  form->Show();
  return false;
}

void TzelIWChangePasswordDlg::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation != TOperation::opRemove) return;
  if (AComponent == FSecurityManager) FSecurityManager = nullptr;
  if (AComponent == FLayoutMgr) FLayoutMgr = nullptr;
  if (AComponent == FChangePasswordForm) FChangePasswordForm = nullptr;
}

}  // namespace quelm

// The library's classes are known to streaming before main runs; the anchor
// keeps this initialiser when the library is linked statically.
extern "C" const bool quelm_classes_quelm_password = (quelm::RegisterChangePasswordClasses(), true);

