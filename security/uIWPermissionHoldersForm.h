// TIWPermissionHoldersForm: the page that answers who holds one permission:
// every user holding it, each with where it comes from (a grant of its own,
// and each group it is a member of that holds it), as the security manager's
// checks count them (TzelSecurityManager::HoldersOf), a page of users at a
// time in name order. The holders are read once, when the page is opened for
// a permission; Previous and Next page through what was read.
//
// The security administration page opens it for the permission selected last
// on the tab page shown (AttachPermissionHolders), through a button below its
// own layout.
//
// Thread safety: none; the form belongs to one session. Lifetime: owned by
// its web application; the security manager is a reference, cleared when the
// manager is destroyed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <quelm/core/SecurityManager.h>
#include <quelm/platform/iw/IWForm.h>

namespace quelm {

class TIWButton;
class TIWLabel;
class TIWSecDlgForm;
class TIWTableView;

class TIWPermissionHoldersForm : public TIWAppForm {
 public:
  explicit TIWPermissionHoldersForm(TIWApplication& app);
  ~TIWPermissionHoldersForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);
  // Users per page; at least 1.
  int PageSize() const { return FPageSize; }
  void SetPageSize(int value) { FPageSize = value < 1 ? 1 : value; }

  // Reads the holders of `permission` and shows the first page of them.
  // Raises what the manager's checks raise (an unwired binding), leaving the
  // page as it was.
  // REQUIRES: SecurityManager is set; otherwise raises EUserError.
  void ShowPermission(const std::string& permission);
  const std::string& Permission() const { return FPermission; }
  // Every holder read, in name order; the page shown is a slice of it.
  const std::vector<std::pair<std::string, TzelPermissionSources>>& Holders() const { return FHolders; }
  // The page shown, from 0.
  int PageIndex() const { return FPageIndex; }

  void Notification(TComponent* AComponent, TOperation Operation) override;

  TIWLabel* lbTitle = nullptr;
  TIWTableView* tblHolders = nullptr;
  TIWButton* btPrevious = nullptr;
  TIWButton* btNext = nullptr;
  TIWLabel* lbPage = nullptr;
  TIWButton* btClose = nullptr;

  void IWAppFormCreate(TObject* Sender);
  void btPreviousClick(TObject* Sender);
  void btNextClick(TObject* Sender);
  void btCloseClick(TObject* Sender);

 private:
  void ShowPage(int index);

  TzelSecurityManager* FSecurityManager = nullptr;
  std::string FPermission;
  std::vector<std::pair<std::string, TzelPermissionSources>> FHolders;
  int FPageSize = 50;
  int FPageIndex = 0;
};

// Gives the administration page its "Who holds NAME" button, below the
// page's layout beside "Effective permissions of ...", shown while a
// permission is selected on the users or groups page
// (TIWSecDlgForm::SelectedPermission); a click opens the permission's
// TIWPermissionHoldersForm. Called on every render of the page; the button
// is made on the first call.
void AttachPermissionHolders(TIWSecDlgForm& form);

}  // namespace quelm
