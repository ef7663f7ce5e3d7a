// A complete small web application: a sign-in page, then a page whose
// buttons open the security administration, the change-password page and
// the form policy designer.
//
//   QUELM_EXAMPLE_ADMIN_PASSWORD=... quelm-example-web [--port N] [DATABASE]
//
// The first start creates the database (default example.db) with an account
// "admin" holding SecurityAdmin, whose password comes from the environment.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <quelm/core/Bindings.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/password/uIWChangePasswordDlg.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/db/SQLitePool.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWHtml.h>
#include <quelm/platform/iw/IWServerController.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Heap.h>
#include <quelm/platform/rtl/Variant.h>
#include <quelm/policy/uIWFormPolicyDlg.h>
#include <quelm/security/uIWSecDlg.h>

using namespace quelm;

// The main page: what a signed-in user sees. Its form policy lets an
// administrator disable, hide or make read-only its controls per user.
class TMainForm : public TIWAppForm {
 public:
  TMainForm(TIWApplication& app, TzelSecurityManager& security) : TIWAppForm(app, "TMainForm"), FSecurity(security) {
    RegisterHandler("MainRender", &TMainForm::MainRender);
    RegisterHandler("btSecurityClick", &TMainForm::btSecurityClick);
    RegisterHandler("btPasswordClick", &TMainForm::btPasswordClick);
    RegisterHandler("btPolicyClick", &TMainForm::btPolicyClick);
    RegisterHandler("btSignOutClick", &TMainForm::btSignOutClick);
    LoadLayout("TMainForm");
    // Components placed on the form are owned and freed by it.
    FPolicy = new TzelFormPolicy(this);
    FPolicy->SetSecurityManager(&security);
    FSecurityDlg = new TzelIWSecurityDlg(this);
    FSecurityDlg->SetSecurityManager(&security);
    // Nobody can remove or disable their own account, or leave nobody
    // holding SecurityAdmin.
    FSecurityDlg->SetRequiredPermission("SecurityAdmin");
    FPasswordDlg = new TzelIWChangePasswordDlg(this);
    FPasswordDlg->SetSecurityManager(&security);
    FPolicyDlg = new TzelIWFormPolicyDlg(this);
    FPolicyDlg->SetFormPolicy(FPolicy);
    FPolicyDlg->SetRequiredPermission("SecurityAdmin");
    DoCreate();
  }

 private:
  bool IsAdmin() { return FSecurity.CurrentUserHasPermission("SecurityAdmin"); }
  void MainRender(TObject*) {
    FindControl<TIWLabel>("lbWelcome")->SetCaption(CaptionText("Signed in as " + FSecurity.CurrentUser()));
    FindControl<TIWButton>("btSecurity")->SetVisible(IsAdmin());
    FindControl<TIWButton>("btPolicy")->SetVisible(IsAdmin());
    FPolicy->ApplyPolicies();
  }
  void btSecurityClick(TObject*) {
    if (IsAdmin()) FSecurityDlg->Execute();
  }
  void btPasswordClick(TObject*) { FPasswordDlg->Execute(); }
  void btPolicyClick(TObject*) {
    if (IsAdmin()) FPolicyDlg->Execute();
  }
  void btSignOutClick(TObject*);

  TzelSecurityManager& FSecurity;
  TzelFormPolicy* FPolicy;
  TzelIWSecurityDlg* FSecurityDlg;
  TzelIWChangePasswordDlg* FPasswordDlg;
  TzelIWFormPolicyDlg* FPolicyDlg;
};

class TLoginForm : public TIWAppForm {
 public:
  TLoginForm(TIWApplication& app, TzelSecurityManager& security) : TIWAppForm(app, "TLoginForm"), FSecurity(security) {
    RegisterHandler("btLoginClick", &TLoginForm::btLoginClick);
    LoadLayout("TLoginForm");
    DoCreate();
  }

 private:
  void btLoginClick(TObject*) {
    TIWEdit* user = FindControl<TIWEdit>("edUser");
    TIWEdit* password = FindControl<TIWEdit>("edPassword");
    // Taken out of the box first, so that no password stays in the page's
    // state, however the sign-in ends (a database that cannot be reached
    // raises).
    const std::string typed = password->Text();
    password->SetText("");
    // The device cookie: this browser's proof of an earlier sign-in to the
    // account, so that guesses from elsewhere do not lock its owner out.
    const TzelLoginResult result =
        FSecurity.Login(user->Text(), typed, WebApplication().ClientAddress(), WebApplication().Cookie("device"));
    if (!result.Succeeded()) {
      FindControl<TIWLabel>("lbMessage")->SetCaption(result.Message());
      return;
    }
    WebApplication().SetCookie("device", result.DeviceToken, FSecurity.Services().Settings().TrustedDeviceFor);
    WebApplication().SetUserName(user->Text());
    WebApplication().RequestNewSessionId();
    Release();
    (new TMainForm(WebApplication(), FSecurity))->Show();
  }

  TzelSecurityManager& FSecurity;
};

void TMainForm::btSignOutClick(TObject*) {
  FSecurity.Logout();
  WebApplication().SetUserName("");
  Release();
  (new TLoginForm(WebApplication(), FSecurity))->Show();
}

// One security manager per session, owned by the session, over a connection
// of the small pool the sessions share; all of them share the process's
// password hashing and sign-in throttling.
TzelSecurityManager& SessionSecurity(TIWApplication& app, TSQLiteConnectionPool& connections) {
  if (auto* m = dynamic_cast<TzelSecurityManager*>(app.SessionOwner().FindComponent("Security"))) return *m;
  // The schema was made at start-up: a session writes nothing to set up.
  TzelSecurityManager* m = WireDefaultSecurityManager(connections.Connection(), app.SessionOwner());
  m->SetName("Security");
  return *m;
}

// On the first start: an administrator, with the password from the environment.
void EnsureAdministrator(const std::string& database) {
  auto security = CreateDefaultSecurityManager(TSQLiteConnection::Open(database));
  TzelUserBindary& users = security->UserBindary();
  TDataSet& ds = users.RequireDataSet();
  ds.Open();
  const bool exists = users.LocateKey(TVariant("admin"));
  ds.Close();
  if (exists) return;
  const char* password = std::getenv("QUELM_EXAMPLE_ADMIN_PASSWORD");
  if (password == nullptr || *password == '\0')
    throw EUserError("Set QUELM_EXAMPLE_ADMIN_PASSWORD for the first start: it becomes admin's password.");
  users.AddUser("admin", "Administrator", password);
  users.UserPermissions().GrantPermission("admin", "SecurityAdmin");
}

int main(int argc, char** argv) {
  // Before any thread: requests resume on whichever thread is free, and one
  // heap arena keeps resident memory flat under that.
  LimitHeapArenas(kServerHeapArenas);
  // Made first, while the program is small: the services start the process
  // that hashes passwords, sized from the machine's cores and memory.
  const std::shared_ptr<TzelSecurityServices> services = TzelSecurityServices::ProcessDefault();
  // A thread per core (the default) serves every request: one waiting for
  // a password check gives its thread back until the check is done.
  TIWServerOptions options;
  std::string database = "example.db";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.Port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else {
      database = arg;
    }
  }
  try {
    EnsureAdministrator(database);
    TSQLiteConnectionPool connections(database, {.CreateIfMissing = false}, 8);
    TIWServerController server(options, [&connections](TIWApplication& app) {
      (new TLoginForm(app, SessionSecurity(app, connections)))->Show();
    });
    server.Start();
    std::cout << "Listening on http://127.0.0.1:" << server.Port() << "/" << std::endl;
    server.WaitForShutdown();
  } catch (const std::exception& e) {
    std::cerr << "quelm-example-web: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
