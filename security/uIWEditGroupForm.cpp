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
  static const TClassInfo info = TClassBuilder<TIWEditGroupForm>("TIWEditGroupForm", &TIWAppForm::StaticClassInfo())
                                     .Event(
                                         "OnChange",
                                         [](TIWEditGroupForm& f, const std::string& h, TComponent& root) {
                                           f.FOnChange = ResolveMethod<void(TObject*, const std::string&)>(root, h);
                                         },
                                         [](const TIWEditGroupForm&) { return std::string(); })
                                     .Build();
  return info;
}

TIWEditGroupForm::TIWEditGroupForm(TIWApplication& app) : TIWAppForm(app) {
  RegisterDBClasses();
  RegisterHandler("cbOKClick", &TIWEditGroupForm::cbOKClick);
  RegisterHandler("btCancelClick", &TIWEditGroupForm::btCancelClick);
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
