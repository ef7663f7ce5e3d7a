#include "demo/DemoLoginForm.h"

#include <quelm/core/Bindings.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include "demo/DemoApp.h"
#include "demo/DemoMainForm.h"
#include <quelm/password/uIWTwoFactorForm.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/rtl/Variant.h>

namespace quelm {

const TClassInfo& TDemoLoginForm::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TDemoLoginForm>("TDemoLoginForm", &TIWAppForm::StaticClassInfo()).Build();
  return info;
}

TDemoLoginForm::TDemoLoginForm(TIWApplication& app) : TIWAppForm(app) {
  RegisterHandler("IWAppFormCreate", &TDemoLoginForm::IWAppFormCreate);
  RegisterHandler("btLoginClick", &TDemoLoginForm::btLoginClick);
  LoadLayout("TDemoLoginForm");
  edLoginUser = FindControl<TIWEdit>("edLoginUser");
  edLoginPassword = FindControl<TIWEdit>("edLoginPassword");
  btLogin = FindControl<TIWButton>("btLogin");
  lbLoginMessage = FindControl<TIWLabel>("lbLoginMessage");
  DoCreate();
}

TDemoLoginForm::~TDemoLoginForm() = default;

void TDemoLoginForm::IWAppFormCreate(TObject* /*Sender*/) {
  gInternalFiles.Add("IW_GFX_user", "/files/user.gif");
  // Shown to a browser whose session this instance does not know: it ended,
  // or its instance went away and the proxy sent it here.
  lbLoginMessage->SetCaption(WebApplication().TakeSessionEnded() ? "Your session has ended. Please sign in again." : "");
}

void TDemoLoginForm::btLoginClick(TObject* /*Sender*/) {
  TDemoSession& session = TDemoSession::Of(WebApplication());
  const std::string user = edLoginUser->Text();
  // Taken out of the box at once, so no password stays in the page's state.
  const std::string password = edLoginPassword->Text();
  edLoginPassword->SetText("");

  TIWApplication& web = WebApplication();
  const TzelLoginResult result = session.Manager().Login(user, password, web.ClientAddress(), web.Cookie(kDeviceCookie));
  if (result.Status == TzelLoginStatus::SecondFactorNeeded || result.Status == TzelLoginStatus::EnrolmentNeeded) {
    lbLoginMessage->SetCaption("");
    session.Log().Write("user '" + user + "' gave the password; the sign-in waits for " +
                        (result.Status == TzelLoginStatus::SecondFactorNeeded ? "the second factor"
                                                                              : "a second factor to be set up"));
    ShowSecondStep(web, result.Status == TzelLoginStatus::EnrolmentNeeded);
    return;
  }
  if (!result.Succeeded()) {
    lbLoginMessage->SetCaption(result.Message());
    // A name that is no account is often a password typed into the wrong
    // box, so only account names reach the log.
    const bool account = session.Manager().UserBindary().LocateKey(TVariant(user));
    const std::string who = account ? "user '" + user + "'" : std::string("an unknown user name");
    const bool refused = result.Status != TzelLoginStatus::Failed;
    const std::string line = result.Status == TzelLoginStatus::Throttled ? "sign-in refused (throttled) for " + who
                             : result.Status == TzelLoginStatus::Busy    ? "sign-in refused (server busy) for " + who
                                                                         : "sign-in failed for " + who;
    // A failed guess at an account is a line of its own; refusals and names
    // that are no account are folded per address, so no flood fills the log.
    if (account && !refused)
      session.Log().Write(line);
    else
      session.Context().LogRepeated(WebApplication().ClientAddress(), line);
    return;
  }
  lbLoginMessage->SetCaption("");
  CompleteSignIn(web, result.DeviceToken);
}

void TDemoLoginForm::CompleteSignIn(TIWApplication& app, const std::string& deviceToken) {
  TDemoSession& session = TDemoSession::Of(app);
  const std::string user = session.UserName();
  // Made anew at every sign-in: the browser's proof that it signed in to
  // this account, whose attempts guesses from elsewhere do not hold up.
  if (!deviceToken.empty())
    app.SetCookie(kDeviceCookie, deviceToken, session.Context().Services()->Settings().TrustedDeviceFor);
  // Only now does the session count as the account's, for its limit of
  // sessions, and get a new id.
  app.SetUserName(user);
  app.RequestNewSessionId();
  session.Log().Write("user '" + user + "' signed in");
  for (TIWAppForm* form : app.Forms()) form->Release();
  (new TDemoMainForm(app))->Show();
}

void TDemoLoginForm::ShowSecondStep(TIWApplication& app, bool enrol) {
  TzelSecurityManager& manager = TDemoSession::Of(app).Manager();
  // A sign-in completed by its second factor gets a device token; one
  // completed by setting a factor up gets it at its next sign-in.
  auto signedIn = [&app](TObject* sender) {
    auto* step = dynamic_cast<TIWTwoFactorForm*>(sender);
    CompleteSignIn(app, step != nullptr ? step->DeviceToken() : std::string());
  };
  auto ended = [&app](TObject*) {
    TDemoSession::Of(app).Log().Write("a sign-in ended before its second step");
    for (TIWAppForm* form : app.Forms()) form->Release();
    (new TDemoLoginForm(app))->Show();
  };
  for (TIWAppForm* form : app.Forms()) form->Release();
  if (enrol) {
    auto* form = new TIWTwoFactorEnrolForm(app);
    form->SetSecurityManager(&manager);
    form->SetIssuer("Quelm IW Security Demo");
    form->SetOnSignedIn(signedIn);
    form->SetOnEnded(ended);
    form->BeginEnrolment();
    form->Show();
    return;
  }
  auto* form = new TIWTwoFactorForm(app);
  form->SetSecurityManager(&manager);
  form->SetOnSignedIn(signedIn);
  form->SetOnEnded(ended);
  form->Show();
}

}  // namespace quelm
