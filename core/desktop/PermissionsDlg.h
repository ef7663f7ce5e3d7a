// TfrmPermissionsDlg: the security core's desktop window for the permissions
// of a security manager's users and groups.
//
// It lists the users with the permissions granted to each, the groups with
// theirs, and the permissions; "Grant Permission" grants the selected
// permission to the user or group selected last, "Revoke Permission" revokes
// the selected granted permission from its user or group. Every change is
// written at once through the manager's bindings (GrantPermission,
// RevokePermission), so closing the window, however it is closed, keeps
// them. A refusal (nothing selected, a grant that already exists) is shown in
// the window's status line rather than raised; errors of the datasets
// propagate to the caller of ShowModal.
//
// Thread safety: none; the design host's main thread. Lifetime: created with
// no owner and freed by whoever created it; SecurityManager is a reference
// that must outlive the showing.
#pragma once

#include <string>

#include <quelm/platform/vcl/Forms.h>

namespace quelm {

class TzelSecurityManager;
class TTreeView;
class TTreeNode;

class TfrmPermissionsDlg : public TForm {
 public:
  explicit TfrmPermissionsDlg(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // The manager whose permissions are edited; set before showing.
  TzelSecurityManager* SecurityManager = nullptr;

  // Fills the three trees from the datasets (also done when the window is
  // shown). Without a security manager the trees are empty.
  void Rebuild();

  TTreeView* tvUsers = nullptr;
  TTreeView* tvGroups = nullptr;
  TTreeView* tvPermissions = nullptr;
  TLabel* lbStatus = nullptr;
  TButton* btGrant = nullptr;
  TButton* btRevoke = nullptr;
  TButton* btClose = nullptr;

 private:
  void FormShow(TObject* Sender);
  void tvOwnerChange(TObject* Sender);
  void btGrantClick(TObject* Sender);
  void btRevokeClick(TObject* Sender);
  // The tree (users or groups) whose selection changed last.
  TTreeView* FOwnerTree = nullptr;
};

}  // namespace quelm
