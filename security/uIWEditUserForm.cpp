#include <quelm/security/uIWEditUserForm.h>

#include <quelm/core/Administration.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWDBControls.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Resources.h>

// This library's embedded layouts and images (security/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_security;

namespace quelm {

const TClassInfo& TIWEditUserForm::StaticClassInfo() {
  using F = TIWEditUserForm;
  static const TClassInfo info =
      TClassBuilder<F>("TIWEditUserForm", &TIWAppForm::StaticClassInfo())
          .Event<TzelUserEvent>(
              "OnChange", [](F& f, TzelUserEvent handler, const std::string&) { f.FOnChange = std::move(handler); },
              [](const F&) { return std::string(); })
          .Handler("cbOKClick", &F::cbOKClick)
          .Handler("btCancelClick", &F::btCancelClick)
          .Build();
  return info;
}

TIWEditUserForm::TIWEditUserForm(TIWApplication& app) : TIWAppForm(app) {
  RegisterDBClasses();
  KeepResourceTable(quelm_resource_table_quelm_security);
  LoadLayout("TIWEditUserForm");
  lbFormPolicy = FindControl<TIWLabel>("lbFormPolicy");
  edUserName = FindControl<TIWDBEdit>("edUserName");
  edFullName = FindControl<TIWDBEdit>("edFullName");
  edPassword = FindControl<TIWEdit>("edPassword");
  edVerify = FindControl<TIWEdit>("edVerify");
  lbPasswordMismatch = FindControl<TIWLabel>("lbPasswordMismatch");
  lbAccessCount = FindControl<TIWDBLabel>("lbAccessCount");
  cbEnabled = FindControl<TIWDBCheckBox>("cbEnabled");
  lbCreatedDate = FindControl<TIWDBLabel>("lbCreatedDate");
  lbLastAccess = FindControl<TIWDBLabel>("lbLastAccess");
  cbOK = FindControl<TIWButton>("cbOK");
  btCancel = FindControl<TIWButton>("btCancel");
  dsUsers = FindControl<TDataSource>("dsUsers");
  DoCreate();
}

TIWEditUserForm::~TIWEditUserForm() { SetSecurityManager(nullptr); }

void TIWEditUserForm::SetSecurityManager(TzelSecurityManager* value) {
  if (value == FSecurityManager) return;
  if (FSecurityManager != nullptr) FSecurityManager->RemoveFreeNotification(this);
  FSecurityManager = value;
  if (FSecurityManager != nullptr) FSecurityManager->FreeNotification(this);
}

void TIWEditUserForm::Notification(TComponent* AComponent, TOperation Operation) {
  TIWAppForm::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FSecurityManager) FSecurityManager = nullptr;
}

void TIWEditUserForm::cbOKClick(TObject*) {
  // A mismatch writes nothing: the record stays pending and the form open.
  if (edPassword->Text() != edVerify->Text()) {
    lbPasswordMismatch->SetVisible(true);
    return;
  }
  lbPasswordMismatch->SetVisible(false);
  TDataSet* ds = dsUsers->DataSet();
  if (ds == nullptr) throw Exception("The user edit form has no dataset to save.");
  if (!edPassword->Text().empty()) {
    if (FSecurityManager == nullptr)
      throw Exception("The user edit form has no security manager to store the password.");
    // Hashes into the pending record; a post refused below keeps the hash in
    // the record, so pressing OK again after a correction loses nothing.
    FSecurityManager->UserBindary().StorePassword(edPassword->Text());
    edPassword->SetText(std::string());
    edVerify->SetText(std::string());
  }
  if (FSecurityManager != nullptr)
    TzelAdministration(*FSecurityManager, FRequiredPermission).PostUser(FOriginalName);
  else
    ds->Post();
  const std::string name = edUserName->ShownText();
  if (FOnChange) FOnChange(this, name);
  Release();
}

void TIWEditUserForm::btCancelClick(TObject*) {
  if (TDataSet* ds = dsUsers->DataSet(); ds != nullptr && ds->Active()) ds->Cancel();
  Release();
}

}  // namespace quelm
