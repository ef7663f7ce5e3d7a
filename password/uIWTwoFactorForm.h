// The pages of the second sign-in factor.
//
// TIWTwoFactorForm is the second step of a sign-in whose password was
// accepted (TzelSecurityManager::Login answered SecondFactorNeeded): the
// code of the account's authenticator app, or one of its recovery codes, in
// one box (six digits are read as an app's code, anything else as a
// recovery code). A success signs the account in and calls OnSignedIn; a
// wrong code says so and counts as a failed sign-in (the core's throttle);
// Cancel, or a sign-in that waited too long, ends it and calls OnEnded.
//
// TIWTwoFactorEnrolForm sets up an authenticator app for the signed-in user
// (reached from the change-password page), or for an account whose sign-in
// waits for it (Login answered EnrolmentNeeded, RequireTwoFactor): it shows
// the app's key as a QR code and as text, and stores it only when the code
// typed is the app's code now. It then shows ten new recovery codes, once;
// the key is not shown again. Done closes the page, or, for a sign-in that
// waited for the enrolment, calls OnSignedIn. Cancel of such a sign-in ends
// it and calls OnEnded.
//
// Neither page keeps a code after the request it was typed in; the key lives
// only in the enrolment under way and is wiped when it is stored or the page
// goes.
//
// Thread safety: none; a page belongs to one session and is used by the
// thread serving that session's request. Lifetime: owned by its web
// application; the security manager is a reference, cleared when the
// manager is destroyed.
#pragma once

#include <memory>
#include <string>

#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>

namespace quelm {

class TzelSecurityManager;
struct TzelTotpEnrolment;

// Registers the pages' classes with the class registry, once; safe to call
// from any thread, any number of times.
void RegisterTwoFactorClasses();

// An inline SVG drawing (a QR code) made by the program, never from input.
class TIWSvgImage : public TIWControl {
 public:
  explicit TIWSvgImage(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  // REQUIRES: `svg` is a drawing the program made (core/QrCode.h); it is
  // written into the page as it is.
  void SetSvg(std::string svg) { FSvg = std::move(svg); }
  void Render(TIWRenderContext& ctx) const override;

 private:
  std::string FSvg;
};

class TIWTwoFactorForm : public TIWAppForm {
 public:
  static constexpr const char* kWrongCodeMessage = "The code is not correct.";

  explicit TIWTwoFactorForm(TIWApplication& app);
  ~TIWTwoFactorForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);
  // Called once the account is signed in; the page is left to the handler.
  const TNotifyEvent& OnSignedIn() const { return FOnSignedIn; }
  void SetOnSignedIn(TNotifyEvent v) { FOnSignedIn = std::move(v); }
  // Called when the sign-in ended without the second step (Cancel, or it
  // waited too long); the page is left to the handler.
  const TNotifyEvent& OnEnded() const { return FOnEnded; }
  void SetOnEnded(TNotifyEvent v) { FOnEnded = std::move(v); }
  // For OnSignedIn: the device token of the sign-in
  // (TzelLoginResult::DeviceToken), for the browser to keep.
  const std::string& DeviceToken() const { return FDeviceToken; }

  void Notification(TComponent* AComponent, TOperation Operation) override;

  TIWEdit* edCode = nullptr;
  TIWButton* btVerify = nullptr;
  TIWButton* btCancel = nullptr;
  TIWLabel* lbMessage = nullptr;

  void btVerifyClick(TObject* Sender);
  void btCancelClick(TObject* Sender);

 private:
  void End();

  TzelSecurityManager* FSecurityManager = nullptr;
  TNotifyEvent FOnSignedIn;
  TNotifyEvent FOnEnded;
  std::string FDeviceToken;
};

class TIWTwoFactorEnrolForm : public TIWAppForm {
 public:
  static constexpr const char* kWrongCodeMessage =
      "The code does not match the key. Check the time of your phone and try again.";
  static constexpr const char* kEndedMessage = "The sign-in has ended. Please sign in again.";

  explicit TIWTwoFactorEnrolForm(TIWApplication& app);
  ~TIWTwoFactorEnrolForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);
  // The name the app shows the account under, beside the account's name.
  const std::string& Issuer() const { return FIssuer; }
  void SetIssuer(std::string v) { FIssuer = std::move(v); }
  // As TIWTwoFactorForm's, for a sign-in that waited for the enrolment.
  const TNotifyEvent& OnSignedIn() const { return FOnSignedIn; }
  void SetOnSignedIn(TNotifyEvent v) { FOnSignedIn = std::move(v); }
  const TNotifyEvent& OnEnded() const { return FOnEnded; }
  void SetOnEnded(TNotifyEvent v) { FOnEnded = std::move(v); }

  // Makes a new key for the manager's second-factor account and shows it.
  // REQUIRES: a security manager with second factors and such an account
  // (EUserError otherwise).
  void BeginEnrolment();

  void Notification(TComponent* AComponent, TOperation Operation) override;

  TIWRegion* rgKey = nullptr;
  TIWSvgImage* imQrCode = nullptr;
  TIWLabel* lbKey = nullptr;
  TIWEdit* edCode = nullptr;
  TIWButton* btEnrol = nullptr;
  TIWButton* btCancel = nullptr;
  TIWLabel* lbMessage = nullptr;
  TIWRegion* rgCodes = nullptr;
  TIWLabel* lbCodes = nullptr;
  TIWButton* btDone = nullptr;

  void btEnrolClick(TObject* Sender);
  void btCancelClick(TObject* Sender);
  void btDoneClick(TObject* Sender);

 private:
  TzelSecurityManager* FSecurityManager = nullptr;
  std::string FIssuer = "Quelm IW Security";
  std::unique_ptr<TzelTotpEnrolment> FEnrolment;
  // Whether the enrolment is the end of a sign-in (not a signed-in user's).
  bool FForSignIn = false;
  TNotifyEvent FOnSignedIn;
  TNotifyEvent FOnEnded;
};

}  // namespace quelm
