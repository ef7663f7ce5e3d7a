// TIWEffectivePermissionsForm: the page that answers what one user may do:
// every permission the user holds, each with where it comes from (a grant of
// its own, and each group it is a member of that holds it), as the security
// manager's checks answer them (TzelSecurityManager::EffectivePermissions).
//
// The security administration page opens it for the user selected on its
// users page (AttachEffectivePermissions), through a button below its own
// layout, so that layout stays as it is.
//
// Thread safety: none; the form belongs to one session. Lifetime: owned by
// its web application; the security manager is a reference, cleared when the
// manager is destroyed.
#pragma once

#include <string>

#include <quelm/platform/iw/IWForm.h>

namespace quelm {

class TIWButton;
class TIWLabel;
class TIWSecDlgForm;
class TIWTableView;
class TzelSecurityManager;

class TIWEffectivePermissionsForm : public TIWAppForm {
 public:
  explicit TIWEffectivePermissionsForm(TIWApplication& app);
  ~TIWEffectivePermissionsForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);
  // Reads and shows the permissions of `userName`. Raises what the manager's
  // checks raise (an unwired binding).
  void ShowUser(const std::string& userName);
  const std::string& UserName() const { return FUserName; }

  void Notification(TComponent* AComponent, TOperation Operation) override;

  TIWLabel* lbTitle = nullptr;
  TIWTableView* tblPermissions = nullptr;
  TIWButton* btClose = nullptr;

  void IWAppFormCreate(TObject* Sender);
  void btCloseClick(TObject* Sender);

 private:
  TzelSecurityManager* FSecurityManager = nullptr;
  std::string FUserName;
};

// Gives the administration page its "Effective permissions of NAME" button,
// below the page's layout, shown while a user (or one of its permissions) is
// selected on the users page; a click opens the user's
// TIWEffectivePermissionsForm. Called on every render of the page; the button
// is made on the first call.
void AttachEffectivePermissions(TIWSecDlgForm& form);

}  // namespace quelm
