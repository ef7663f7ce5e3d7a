// TzelIWSecurityDlg: the non-visual component through which a web application
// offers the administration of its security data.
//
// The application places it on one of its web forms, points SecurityManager
// at a security manager, sets the captions, the allowed commands and the
// event handlers, and calls Execute. Execute opens a new TIWSecDlgForm in the
// web application the component belongs to (found through its owners); from
// then on the form works by itself, and the component relays the form's
// reports of added, edited and deleted users and groups to its six events,
// with itself as Sender.
//
// Thread safety: none; used within the handling of one request of its
// session. Lifetime: owned by its owner (a web form); the security manager is
// a reference, cleared when the manager is destroyed. The forms it opened
// stop relaying events once the component is destroyed.
#pragma once

#include <memory>
#include <string>

#include <quelm/platform/rtl/Classes.h>
#include <quelm/security/uIWEditGroupForm.h>
#include <quelm/security/uIWEditUserForm.h>

namespace quelm {

class TzelSecurityManager;

class TzelIWSecurityDlg : public TComponent {
 public:
  explicit TzelIWSecurityDlg(TComponent* AOwner);
  ~TzelIWSecurityDlg() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  void Loaded() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // Opens the administration form and returns false, always; the outcome
  // reaches the application through the events only. Raises Exception
  // "You must specify a Security Controller" without a manager, the wiring
  // check's message for a binding without data source or dataset, and
  // EUserError "You must specify a web form as the owner of the dialog." when
  // the component belongs to no web application, and the refusal of a
  // signed-in user who lacks RequiredPermission; in each case before any
  // form exists.
  bool Execute();

  // Empty by default. When set (the demo: "SecurityAdmin"), Execute and every
  // command of the pages refuse a signed-in user who no longer holds it, and
  // no command may remove or disable that user's own account or leave nobody
  // enabled holding it (core/Administration.h gives the messages).
  const std::string& RequiredPermission() const { return FRequiredPermission; }
  void SetRequiredPermission(const std::string& v) { FRequiredPermission = v; }

  bool CanAddUser() const { return FCanAddUser; }
  void SetCanAddUser(bool v) { FCanAddUser = v; }
  bool CanDeleteUser() const { return FCanDeleteUser; }
  void SetCanDeleteUser(bool v) { FCanDeleteUser = v; }
  bool CanEditUser() const { return FCanEditUser; }
  void SetCanEditUser(bool v) { FCanEditUser = v; }
  bool CanAddGroup() const { return FCanAddGroup; }
  void SetCanAddGroup(bool v) { FCanAddGroup = v; }
  bool CanDeleteGroup() const { return FCanDeleteGroup; }
  void SetCanDeleteGroup(bool v) { FCanDeleteGroup = v; }
  bool CanEditGroup() const { return FCanEditGroup; }
  void SetCanEditGroup(bool v) { FCanEditGroup = v; }
  // Whether the page says on its status line what each command did.
  bool ShowStatus() const { return FShowStatus; }
  void SetShowStatus(bool v) { FShowStatus = v; }
  const std::string& FormCaption() const { return FFormCaption; }
  void SetFormCaption(std::string v) { FFormCaption = std::move(v); }
  const std::string& UsersCaption() const { return FUsersCaption; }
  void SetUsersCaption(std::string v) { FUsersCaption = std::move(v); }
  const std::string& GroupsCaption() const { return FGroupsCaption; }
  void SetGroupsCaption(std::string v) { FGroupsCaption = std::move(v); }
  const std::string& MembershipCaption() const { return FMembershipCaption; }
  void SetMembershipCaption(std::string v) { FMembershipCaption = std::move(v); }
  bool ShowGroups() const { return FShowGroups; }
  void SetShowGroups(bool v) { FShowGroups = v; }
  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }

  const TzelUserEvent& OnUserAdded() const { return FOnUserAdded; }
  void SetOnUserAdded(TzelUserEvent v) { FOnUserAdded = std::move(v); }
  const TzelUserEvent& OnUserDeleted() const { return FOnUserDeleted; }
  void SetOnUserDeleted(TzelUserEvent v) { FOnUserDeleted = std::move(v); }
  const TzelUserEvent& OnUserEdited() const { return FOnUserEdited; }
  void SetOnUserEdited(TzelUserEvent v) { FOnUserEdited = std::move(v); }
  const TzelGroupEvent& OnGroupAdded() const { return FOnGroupAdded; }
  void SetOnGroupAdded(TzelGroupEvent v) { FOnGroupAdded = std::move(v); }
  const TzelGroupEvent& OnGroupDeleted() const { return FOnGroupDeleted; }
  void SetOnGroupDeleted(TzelGroupEvent v) { FOnGroupDeleted = std::move(v); }
  const TzelGroupEvent& OnGroupEdited() const { return FOnGroupEdited; }
  void SetOnGroupEdited(TzelGroupEvent v) { FOnGroupEdited = std::move(v); }

  // Stores the reference when it differs from the current one and asks the
  // manager for its removal notification, so that the reference is cleared
  // when the manager is destroyed, whoever owns it.
  void SetSecurityManager(TzelSecurityManager* Value);

 protected:
  // Each calls its handler, when assigned, with this component as Sender and
  // the name unchanged; the form that reported is not passed on.
  void TriggerUserAdded(TObject* Sender, const std::string& UserName);
  void TriggerUserDeleted(TObject* Sender, const std::string& UserName);
  void TriggerUserEdited(TObject* Sender, const std::string& UserName);
  void TriggerGroupAdded(TObject* Sender, const std::string& GroupName);
  void TriggerGroupDeleted(TObject* Sender, const std::string& GroupName);
  void TriggerGroupEdited(TObject* Sender, const std::string& GroupName);

 private:
  struct TEventNames;

  TzelSecurityManager* FSecurityManager = nullptr;
  std::string FFormCaption;
  std::string FUsersCaption;
  std::string FGroupsCaption;
  std::string FMembershipCaption;
  bool FShowGroups = true;
  std::string FRequiredPermission;
  TzelUserEvent FOnUserAdded;
  TzelUserEvent FOnUserDeleted;
  TzelUserEvent FOnUserEdited;
  TzelGroupEvent FOnGroupAdded;
  TzelGroupEvent FOnGroupDeleted;
  TzelGroupEvent FOnGroupEdited;
  bool FCanAddUser = true;
  bool FCanDeleteUser = true;
  bool FCanEditUser = true;
  bool FCanAddGroup = true;
  bool FCanEditGroup = true;
  bool FShowStatus = true;
  bool FCanDeleteGroup = true;
  // The forms' events reach the component through this cell, emptied when
  // the component is destroyed, so that a form outliving it relays nothing.
  std::shared_ptr<TzelIWSecurityDlg*> FSelf;
  std::unique_ptr<TEventNames> FEventNames;
};

// Registers TzelIWSecurityDlg with the class registry, and the classes of
// its pages (whose handlers a design host checks layouts against), once;
// harmless to call again, from any thread.
void RegisterSecurityDialogClasses();

}  // namespace quelm
