#include "demo/DemoLoginForm.h"

#include <quelm/core/Bindings.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include "demo/DemoApp.h"
#include "demo/DemoMainForm.h"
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
  // Made anew at every sign-in: the browser's proof that it signed in to
  // this account, whose attempts guesses from elsewhere do not hold up.
  web.SetCookie(kDeviceCookie, result.DeviceToken, session.Context().Services()->Settings().TrustedDeviceFor);
  WebApplication().SetUserName(user);
  WebApplication().RequestNewSessionId();
  session.Log().Write("user '" + user + "' signed in");
  Release();
  (new TDemoMainForm(WebApplication()))->Show();
}

}  // namespace quelm
