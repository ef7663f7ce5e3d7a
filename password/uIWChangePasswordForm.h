// TIWChangePasswordForm: the page on which the signed-in user changes the
// password.
//
// OK first checks that the new password and its confirmation agree, then asks
// the security manager whether the typed current password is the signed-in
// user's (a hash check that counts toward the sign-in throttling, so the page
// cannot be used to guess a password), and only then stores the new password,
// exactly as typed, and releases the form. A refusal leaves the password and
// the form as they were and says why as the page's alert (while the sign-in
// is throttled, with the throttle's own "Too many failed sign-ins. ..." text),
// where every page shows its messages. With nobody signed in, and when the
// core refuses the new password (its rules), the core's error goes to the
// framework's error handling, shown in the same place, and the form stays
// open. Cancel releases the form.
// The password boxes are never filled: they start empty, a password edit
// never renders its value, and the typed texts are dropped after every OK.
//
// Thread safety: none; the form belongs to one session and is used by the
// thread serving that session's request. Lifetime: owned by its web
// application, freed after the request in which it was released; the
// security manager is a reference, cleared when the manager is destroyed.
#pragma once

#include <quelm/platform/iw/IWForm.h>

namespace quelm {

class TIWButton;
class TIWEdit;
class TIWImageFile;
class TIWLabel;
class TIWRegion;
class TzelSecurityManager;

class TIWChangePasswordForm : public TIWAppForm {
 public:
  static constexpr const char* kMismatchMessage = "The new password and its confirmation do not match.";
  static constexpr const char* kWrongPasswordMessage = "The current password is not correct.";

  explicit TIWChangePasswordForm(TIWApplication& app);
  ~TIWChangePasswordForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // The manager whose signed-in user's password OK changes.
  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);

  void Notification(TComponent* AComponent, TOperation Operation) override;

  // Whether a changed password is confirmed on the status line.
  bool ShowStatus = true;

  // The controls of the layout (owned by the form).
  TIWRegion* IWRegion2 = nullptr;
  TIWImageFile* IWImageFile1 = nullptr;
  TIWLabel* lbFormPolicy = nullptr;
  TIWRegion* IWRegion1 = nullptr;
  TIWLabel* lbCurrentPassword = nullptr;
  TIWEdit* edCurrentPassword = nullptr;
  TIWLabel* lbNewPassword = nullptr;
  TIWEdit* edNewPassword = nullptr;
  TIWLabel* lbConfirmPassword = nullptr;
  TIWEdit* edConfirmPassword = nullptr;
  TIWButton* btOK = nullptr;
  TIWButton* btCancel = nullptr;
  // Opens the set-up of an authenticator app (TIWTwoFactorEnrolForm);
  // shown only when the security manager has second factors.
  TIWButton* btTwoFactor = nullptr;

  void IWAppFormCreate(TObject* Sender);
  void btOKClick(TObject* Sender);
  void btCancelClick(TObject* Sender);
  void btTwoFactorClick(TObject* Sender);

 private:
  void ClearPasswordBoxes();

  TzelSecurityManager* FSecurityManager = nullptr;
};

}  // namespace quelm
