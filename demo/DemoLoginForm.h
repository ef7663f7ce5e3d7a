// TDemoLoginForm: the demo's sign-in page.
//
// Sign In asks the session's security manager to sign the typed user in; the
// core throttles repeated failures (across all sessions) by account and by
// the client's address. A failure shows the core's one message for unknown
// names, wrong passwords and disabled accounts alike, the throttling delay,
// or that the server is busy; the password box is emptied either way. The
// log names the account of a failed attempt only when the typed name is
// one; refusals and names that are no account are folded per address
// (TDemoContext::LogRepeated). A success gives the session a new id, records
// the user with the web application, and replaces this page by the employee
// form. An account with a second factor is taken to the page that asks for
// it first (TIWTwoFactorForm), and a holder of RequireTwoFactor without one
// to its set-up (TIWTwoFactorEnrolForm); only their success signs in.
//
// Thread safety: none; the page belongs to one session. Lifetime: owned by
// its web application, released after a successful sign-in.
#pragma once

#include <string>

#include <quelm/platform/iw/IWForm.h>

namespace quelm {

class TIWButton;
class TIWEdit;
class TIWLabel;

class TDemoLoginForm : public TIWAppForm {
 public:
  explicit TDemoLoginForm(TIWApplication& app);
  ~TDemoLoginForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TIWEdit* edLoginUser = nullptr;
  TIWEdit* edLoginPassword = nullptr;
  TIWButton* btLogin = nullptr;
  // Why the last attempt failed; empty otherwise.
  TIWLabel* lbLoginMessage = nullptr;

  void IWAppFormCreate(TObject* Sender);
  void btLoginClick(TObject* Sender);

 private:
  // The end of a sign-in, once its password (and second factor, if any)
  // was accepted: the session becomes the account's and shows the
  // employee form.
  // A `deviceToken` of the sign-in replaces the browser's device cookie.
  static void CompleteSignIn(TIWApplication& app, const std::string& deviceToken);
  // The page a sign-in waiting for its second factor (or, `enrol`, for one
  // to be set up) goes on with, in place of every page of the session.
  static void ShowSecondStep(TIWApplication& app, bool enrol);
};

}  // namespace quelm
