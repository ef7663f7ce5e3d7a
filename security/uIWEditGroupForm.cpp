#include <quelm/security/uIWEditGroupForm.h>

#include <quelm/core/Administration.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWDBControls.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Resources.h>

// This library's embedded layouts and images (security/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_security;

namespace quelm {

const TClassInfo& TIWEditGroupForm::StaticClassInfo() {
  using F = TIWEditGroupForm;
  static const TClassInfo info =
      TClassBuilder<F>("TIWEditGroupForm", &TIWAppForm::StaticClassInfo())
          .Event<TzelGroupEvent>(
              "OnChange", [](F& f, TzelGroupEvent handler, const std::string&) { f.FOnChange = std::move(handler); },
              [](const F&) { return std::string(); })
          .Handler("cbOKClick", &F::cbOKClick)
          .Handler("btCancelClick", &F::btCancelClick)
          .Build();
  return info;
}

TIWEditGroupForm::TIWEditGroupForm(TIWApplication& app) : TIWAppForm(app) {
  RegisterDBClasses();
  KeepResourceTable(quelm_resource_table_quelm_security);
  LoadLayout("TIWEditGroupForm");
  lbFormPolicy = FindControl<TIWLabel>("lbFormPolicy");
  edGroupName = FindControl<TIWDBEdit>("edGroupName");
  edGroupDescription = FindControl<TIWDBEdit>("edGroupDescription");
  cbOK = FindControl<TIWButton>("cbOK");
  btCancel = FindControl<TIWButton>("btCancel");
  dsGroups = FindControl<TDataSource>("dsGroups");
  DoCreate();
}

TIWEditGroupForm::~TIWEditGroupForm() { SetSecurityManager(nullptr); }

void TIWEditGroupForm::SetSecurityManager(TzelSecurityManager* value) {
  if (value == FSecurityManager) return;
  if (FSecurityManager != nullptr) FSecurityManager->RemoveFreeNotification(this);
  FSecurityManager = value;
  if (FSecurityManager != nullptr) FSecurityManager->FreeNotification(this);
}

void TIWEditGroupForm::Notification(TComponent* AComponent, TOperation Operation) {
  TIWAppForm::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FSecurityManager) FSecurityManager = nullptr;
}

void TIWEditGroupForm::cbOKClick(TObject*) {
  TDataSet* ds = dsGroups->DataSet();
  if (ds == nullptr) throw Exception("The group edit form has no dataset to save.");
  if (FSecurityManager != nullptr)
    TzelAdministration(*FSecurityManager, FRequiredPermission).PostGroup(FOriginalName);
  else
    ds->Post();
  const std::string name = edGroupName->ShownText();
  if (FOnChange) FOnChange(this, name);
  Release();
}

void TIWEditGroupForm::btCancelClick(TObject*) {
  if (TDataSet* ds = dsGroups->DataSet(); ds != nullptr && ds->Active()) ds->Cancel();
  Release();
}

}  // namespace quelm
