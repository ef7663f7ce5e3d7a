#include <quelm/security/uIWAuditDlg.h>

#include <mutex>

#include <quelm/core/SecurityManager.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/rtl/SysUtils.h>
#include <quelm/security/uIWAuditForm.h>
#include <quelm/security/uIWEffectivePermissionsForm.h>
#include <quelm/security/uIWPermissionHoldersForm.h>
#include <quelm/security/uIWTableView.h>

namespace quelm {

void RegisterAuditClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterIWClasses();
    for (const TClassInfo* info : {&TzelIWAuditDlg::StaticClassInfo(), &TIWAuditForm::StaticClassInfo(),
                                   &TIWEffectivePermissionsForm::StaticClassInfo(),
                                   &TIWPermissionHoldersForm::StaticClassInfo(), &TIWTableView::StaticClassInfo()})
      RegisterClass(*info);
  });
}

const TClassInfo& TzelIWAuditDlg::StaticClassInfo() {
  using D = TzelIWAuditDlg;
  static const TClassInfo info =
      TClassBuilder<D>("TzelIWAuditDlg", &TComponent::StaticClassInfo())
          .Reference<TzelSecurityManager>("SecurityManager", &D::SecurityManager, &D::SetSecurityManager)
          .String("TitleCaption", &D::TitleCaption, &D::SetTitleCaption, "Audit Log")
          .String("RequiredPermission", &D::RequiredPermission, &D::SetRequiredPermission, "")
          .Integer("PageSize", &D::PageSize, &D::SetPageSize, 50)
          .Reference<TIWContainerLayout>("LayoutMgr", &D::LayoutMgr, &D::SetLayoutMgr)
          .Creatable()
          .Build();
  return info;
}

TzelIWAuditDlg::TzelIWAuditDlg(TComponent* AOwner) : TComponent(AOwner), FTitleCaption("Audit Log") {}

TzelIWAuditDlg::~TzelIWAuditDlg() = default;

void TzelIWAuditDlg::SetSecurityManager(TzelSecurityManager* value) {
  FSecurityManager = value;
  if (value != nullptr) value->FreeNotification(this);
}

void TzelIWAuditDlg::SetLayoutMgr(TIWContainerLayout* value) {
  FLayoutMgr = value;
  if (value != nullptr) value->FreeNotification(this);
}

bool TzelIWAuditDlg::Execute() {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a Security Controller");
  if (FSecurityManager->AuditLog() == nullptr)
    throw EUserError("You must specify an AuditLog for the Security Controller");
  TIWApplication* app = FindWebApplication(this);
  if (app == nullptr) throw EUserError("You must specify a web form as the owner of the dialog.");
  if (!FRequiredPermission.empty() && !FSecurityManager->CurrentUserHasPermission(FRequiredPermission))
    throw EUserError("This needs " + FRequiredPermission + ", which you do not hold.");

  auto form = std::make_unique<TIWAuditForm>(*app);
  form->SetTitle(FTitleCaption);
  form->lbTitle->SetCaption(FTitleCaption);
  form->SetSecurityManager(FSecurityManager);
  form->SetRequiredPermission(FRequiredPermission);
  form->SetPageSize(FPageSize);
  form->SetLayoutMgr(FLayoutMgr);
  form->ShowNewest();  // a failure here leaves no form behind
  form.release()->Show();  // owned by the application from here on
  return false;
}

void TzelIWAuditDlg::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation != TOperation::opRemove) return;
  if (AComponent == FSecurityManager) FSecurityManager = nullptr;
  if (AComponent == FLayoutMgr) FLayoutMgr = nullptr;
}

}  // namespace quelm

// The library's classes are known to streaming before main runs; the anchor
// keeps this initialiser when the library is linked statically.
extern "C" const bool quelm_classes_quelm_security_audit = (quelm::RegisterAuditClasses(), true);
