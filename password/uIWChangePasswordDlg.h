// TzelIWChangePasswordDlg: the component an application places on one of its
// web forms to let the signed-in user change the password. Execute opens a
// TIWChangePasswordForm with the component's captions in the session of the
// form the component belongs to; the form then works on its own.
//
// Thread safety: none; the component belongs, with its form, to the thread
// serving that form's session. Lifetime: a component freed by its owner; the
// security manager, the layout manager and the latest form are references,
// cleared when the referenced component is destroyed. The forms it opens
// belong to the web application.
#pragma once

#include <string>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TIWChangePasswordForm;
class TIWContainerLayout;
class TzelSecurityManager;

// Registers the dialog's class with the class registry (for streaming), and
// its page's, once; safe to call from any thread, any number of times.
void RegisterChangePasswordClasses();

class TzelIWChangePasswordDlg : public TComponent {
 public:
  explicit TzelIWChangePasswordDlg(TComponent* AOwner);
  ~TzelIWChangePasswordDlg() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);
  const std::string& TitleCaption() const { return FTitleCaption; }
  void SetTitleCaption(const std::string& v) { FTitleCaption = v; }
  const std::string& CurrentPasswordCaption() const { return FCurrPasswordCaption; }
  void SetCurrentPasswordCaption(const std::string& v) { FCurrPasswordCaption = v; }
  const std::string& NewPasswordCaption() const { return FNewPasswordCaption; }
  void SetNewPasswordCaption(const std::string& v) { FNewPasswordCaption = v; }
  const std::string& ConfirmPasswordCaption() const { return FConfirmPasswordCaption; }
  void SetConfirmPasswordCaption(const std::string& v) { FConfirmPasswordCaption = v; }
  const std::string& OKButtonCaption() const { return FOkButtonCaption; }
  void SetOKButtonCaption(const std::string& v) { FOkButtonCaption = v; }
  const std::string& CancelButtonCaption() const { return FCancelButtonCaption; }
  void SetCancelButtonCaption(const std::string& v) { FCancelButtonCaption = v; }
  // Whether a changed password is confirmed on the next page's status line.
  bool ShowStatus() const { return FShowStatus; }
  void SetShowStatus(bool v) { FShowStatus = v; }
  // The form's layout manager; null leaves the web layer's default.
  TIWContainerLayout* LayoutMgr() const { return FLayoutMgr; }
  void SetLayoutMgr(TIWContainerLayout* value);

  // Opens a new change-password form in the session of the web form this
  // component belongs to (through its owners) and makes it the active form.
  // Always returns false: the form stays open and reports nothing back.
  // Raises Exception "You must specify a Security Controller" without a
  // security manager, and "You must specify a web form as the owner of the
  // dialog." when no owner belongs to a web application; no form is created.
  bool Execute();

  // The form opened by the latest Execute while it exists, else null.
  TIWChangePasswordForm* ChangePasswordForm() const { return FChangePasswordForm; }

  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  TzelSecurityManager* FSecurityManager = nullptr;
  std::string FTitleCaption;
  std::string FCurrPasswordCaption;
  std::string FNewPasswordCaption;
  std::string FConfirmPasswordCaption;
  std::string FOkButtonCaption;
  std::string FCancelButtonCaption;
  TIWContainerLayout* FLayoutMgr = nullptr;
  bool FShowStatus = true;
  TIWChangePasswordForm* FChangePasswordForm = nullptr;
};

}  // namespace quelm
