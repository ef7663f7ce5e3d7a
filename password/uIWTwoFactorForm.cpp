#include <quelm/password/uIWTwoFactorForm.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <quelm/core/QrCode.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/TwoFactor.h>
#include <quelm/platform/iw/IWApplication.h>
#include "platform/iw/internal/IWRender.h"
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/platform/rtl/SysUtils.h>

// This library's embedded layouts and images (password/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_password;

namespace quelm {

namespace {

// An authenticator app's code: six digits, blanks aside.
bool IsAppCode(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  return digits.size() == 6 && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The key in groups of four, as apps that ask for it typed show it.
std::string Grouped(const std::string& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); i += 4) out += (i == 0 ? "" : " ") + key.substr(i, 4);
  return out;
}

void Fire(const TNotifyEvent& event, TObject* sender) {
  if (event) event(sender);
}

}  // namespace

void RegisterTwoFactorClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterClass(TIWSvgImage::StaticClassInfo());
    RegisterClass(TIWTwoFactorForm::StaticClassInfo());
    RegisterClass(TIWTwoFactorEnrolForm::StaticClassInfo());
  });
}

// ---------------------------------------------------------------------------

const TClassInfo& TIWSvgImage::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TIWSvgImage>("TIWSvgImage", &TIWControl::StaticClassInfo()).Creatable().Build();
  return info;
}

TIWSvgImage::TIWSvgImage(TComponent* AOwner) : TIWControl(AOwner) {}

void TIWSvgImage::Render(TIWRenderContext& ctx) const {
  const std::string& id = ctx.IdOf(*this);
  ctx.Write("<div");
  ctx.WriteAttr("id", id);
  ctx.Write(" class=\"iw-svg\">");
  ctx.Write(FSvg);
  ctx.Write("</div>");
  AppendBaseStyle(ctx.BeginRule(id));
  ctx.EndRule();
}

// ---------------------------------------------------------------------------

const TClassInfo& TIWTwoFactorForm::StaticClassInfo() {
  using F = TIWTwoFactorForm;
  static const TClassInfo info =
      TClassBuilder<F>("TIWTwoFactorForm", &TIWAppForm::StaticClassInfo())
          .Reference<TzelSecurityManager>("SecurityManager", &F::SecurityManager, &F::SetSecurityManager)
          .Handler("btVerifyClick", &F::btVerifyClick)
          .Handler("btCancelClick", &F::btCancelClick)
          .Build();
  return info;
}

TIWTwoFactorForm::TIWTwoFactorForm(TIWApplication& app) : TIWAppForm(app) {
  KeepResourceTable(quelm_resource_table_quelm_password);
  RegisterTwoFactorClasses();
  LoadLayout("TIWTwoFactorForm");
  edCode = FindControl<TIWEdit>("edCode");
  btVerify = FindControl<TIWButton>("btVerify");
  btCancel = FindControl<TIWButton>("btCancel");
  lbMessage = FindControl<TIWLabel>("lbMessage");
  gInternalFiles.Add("IW_GFX_permission", "/files/permission.gif");
  DoCreate();
}

TIWTwoFactorForm::~TIWTwoFactorForm() = default;

void TIWTwoFactorForm::SetSecurityManager(TzelSecurityManager* value) {
  FSecurityManager = value;
  if (value != nullptr) value->FreeNotification(this);
}

void TIWTwoFactorForm::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FSecurityManager) FSecurityManager = nullptr;
  TIWAppForm::Notification(AComponent, Operation);
}

void TIWTwoFactorForm::End() {
  if (FSecurityManager != nullptr) FSecurityManager->Logout();
  Fire(FOnEnded, this);
}

void TIWTwoFactorForm::btVerifyClick(TObject* /*Sender*/) {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a Security Controller");
  // Taken out of the box at once: no code stays in the page's state.
  const std::string code = edCode->Text();
  edCode->SetText("");
  if (FSecurityManager->PendingSignIn() != TzelPendingSignIn::SecondFactor) {
    End();
    return;
  }
  const TzelLoginResult result =
      IsAppCode(code) ? FSecurityManager->SignInWithTotp(code) : FSecurityManager->SignInWithRecoveryCode(code);
  if (result.Succeeded()) {
    lbMessage->SetCaption("");
    FDeviceToken = result.DeviceToken;
    Fire(FOnSignedIn, this);
    return;
  }
  // Ended meanwhile: waited too long, or the account changed.
  if (FSecurityManager->PendingSignIn() != TzelPendingSignIn::SecondFactor) {
    End();
    return;
  }
  lbMessage->SetCaption(result.Status == TzelLoginStatus::Failed ? std::string(kWrongCodeMessage) : result.Message());
}

void TIWTwoFactorForm::btCancelClick(TObject* /*Sender*/) { End(); }

// ---------------------------------------------------------------------------

const TClassInfo& TIWTwoFactorEnrolForm::StaticClassInfo() {
  using F = TIWTwoFactorEnrolForm;
  static const TClassInfo info =
      TClassBuilder<F>("TIWTwoFactorEnrolForm", &TIWAppForm::StaticClassInfo())
          .Reference<TzelSecurityManager>("SecurityManager", &F::SecurityManager, &F::SetSecurityManager)
          .Handler("btEnrolClick", &F::btEnrolClick)
          .Handler("btCancelClick", &F::btCancelClick)
          .Handler("btDoneClick", &F::btDoneClick)
          .Build();
  return info;
}

TIWTwoFactorEnrolForm::TIWTwoFactorEnrolForm(TIWApplication& app) : TIWAppForm(app) {
  KeepResourceTable(quelm_resource_table_quelm_password);
  RegisterTwoFactorClasses();
  LoadLayout("TIWTwoFactorEnrolForm");
  rgKey = FindControl<TIWRegion>("rgKey");
  imQrCode = FindControl<TIWSvgImage>("imQrCode");
  lbKey = FindControl<TIWLabel>("lbKey");
  edCode = FindControl<TIWEdit>("edCode");
  btEnrol = FindControl<TIWButton>("btEnrol");
  btCancel = FindControl<TIWButton>("btCancel");
  lbMessage = FindControl<TIWLabel>("lbMessage");
  rgCodes = FindControl<TIWRegion>("rgCodes");
  lbCodes = FindControl<TIWLabel>("lbCodes");
  btDone = FindControl<TIWButton>("btDone");
  rgCodes->SetVisible(false);
  gInternalFiles.Add("IW_GFX_permission", "/files/permission.gif");
  DoCreate();
}

TIWTwoFactorEnrolForm::~TIWTwoFactorEnrolForm() = default;

void TIWTwoFactorEnrolForm::SetSecurityManager(TzelSecurityManager* value) {
  FSecurityManager = value;
  if (value != nullptr) value->FreeNotification(this);
}

void TIWTwoFactorEnrolForm::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FSecurityManager) FSecurityManager = nullptr;
  TIWAppForm::Notification(AComponent, Operation);
}

void TIWTwoFactorEnrolForm::BeginEnrolment() {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a Security Controller");
  TzelSecondFactors* factors = FSecurityManager->SecondFactors();
  if (factors == nullptr) throw EUserError("Second factors are not set up.");
  const std::string& account = FSecurityManager->SecondFactorAccount();
  if (account.empty()) throw EUserError("Nobody is signed in.");
  FForSignIn = !FSecurityManager->SignedIn();
  FEnrolment = std::make_unique<TzelTotpEnrolment>(factors->BeginTotp(account, FIssuer));
  imQrCode->SetSvg(FEnrolment->QrSvg);
  lbKey->SetCaption(Grouped(FEnrolment->SecretText));
  rgKey->SetVisible(true);
  rgCodes->SetVisible(false);
  lbMessage->SetCaption("");
}

void TIWTwoFactorEnrolForm::btEnrolClick(TObject* /*Sender*/) {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a Security Controller");
  const std::string code = edCode->Text();
  edCode->SetText("");
  if (FEnrolment == nullptr) return;
  if (FSecurityManager->SecondFactorAccount().empty()) {
    // A sign-in that waited too long for its enrolment.
    FEnrolment.reset();
    lbMessage->SetCaption(kEndedMessage);
    Fire(FOnEnded, this);
    return;
  }
  if (!FSecurityManager->EnrolTotp(*FEnrolment, code)) {
    lbMessage->SetCaption(kWrongCodeMessage);
    return;
  }
  // Stored: the key is never shown again.
  FEnrolment.reset();
  imQrCode->SetSvg("");
  lbKey->SetCaption("");
  rgKey->SetVisible(false);
  lbMessage->SetCaption("");
  // The account changed while its sign-in waited: nobody is signed in.
  if (!FSecurityManager->SignedIn()) {
    lbMessage->SetCaption(kEndedMessage);
    Fire(FOnEnded, this);
    return;
  }
  std::string shown;
  for (const std::string& c : FSecurityManager->NewRecoveryCodes()) shown += (shown.empty() ? "" : "   ") + c;
  lbCodes->SetCaption(shown);
  rgCodes->SetVisible(true);
}

void TIWTwoFactorEnrolForm::btCancelClick(TObject* /*Sender*/) {
  FEnrolment.reset();
  if (FForSignIn) {
    if (FSecurityManager != nullptr) FSecurityManager->Logout();
    Fire(FOnEnded, this);
    return;
  }
  Release();
}

void TIWTwoFactorEnrolForm::btDoneClick(TObject* /*Sender*/) {
  lbCodes->SetCaption("");
  if (FForSignIn) {
    Fire(FOnSignedIn, this);
    return;
  }
  WebApplication().SetStatus("Two-step sign-in is on.");
  Release();
}

}  // namespace quelm
