// TzelIWAuditDlg: the component an application places on one of its web
// forms to let an administrator read the audit trail of a security manager
// (TzelSecurityManager::AuditLog). Execute opens a TIWAuditForm on the newest
// entries in the session of the form the component belongs to; the form then
// works on its own.
//
// RequiredPermission (say "SecurityAdmin"), when set, is checked at Execute
// and again by the form for every page it reads, against the signed-in user
// of the security manager.
//
// Thread safety: none; the component belongs, with its form, to the thread
// serving that form's session. Lifetime: a component freed by its owner; the
// security manager and the layout manager are references, cleared when they
// are destroyed. The forms it opens belong to the web application.
#pragma once

#include <string>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

class TIWAuditForm;
class TIWContainerLayout;
class TzelSecurityManager;

// Registers the classes of the audit pages with the class registry (for
// streaming and layouts), once; safe to call from any thread.
void RegisterAuditClasses();

class TzelIWAuditDlg : public TComponent {
 public:
  explicit TzelIWAuditDlg(TComponent* AOwner);
  ~TzelIWAuditDlg() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);
  const std::string& TitleCaption() const { return FTitleCaption; }
  void SetTitleCaption(std::string v) { FTitleCaption = std::move(v); }
  const std::string& RequiredPermission() const { return FRequiredPermission; }
  void SetRequiredPermission(std::string v) { FRequiredPermission = std::move(v); }
  // Entries per page (default 50); values below 1 count as 1.
  int PageSize() const { return FPageSize; }
  void SetPageSize(int v) { FPageSize = v < 1 ? 1 : v; }
  // The form's layout manager; null leaves the web layer's default.
  TIWContainerLayout* LayoutMgr() const { return FLayoutMgr; }
  void SetLayoutMgr(TIWContainerLayout* value);

  // Opens a new audit form on the newest entries and makes it the active
  // form. Always returns false. Raises EUserError, before any form exists,
  // with "You must specify a Security Controller" without a security
  // manager, "You must specify an AuditLog for the Security Controller" when
  // the manager keeps none, "You must specify a web form as the owner of the
  // dialog." when no owner belongs to a web application, and
  // "This needs P, which you do not hold." when the signed-in user lacks the
  // RequiredPermission P.
  bool Execute();

  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  TzelSecurityManager* FSecurityManager = nullptr;
  std::string FTitleCaption;
  std::string FRequiredPermission;
  int FPageSize = 50;
  TIWContainerLayout* FLayoutMgr = nullptr;
};

}  // namespace quelm
