#include <quelm/core/desktop/PermissionsDlg.h>

#include <set>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/platform/vcl/ComCtrls.h>

#include "core/internal/CoreInternal.h"

// This library's embedded layouts and images (core/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_core_desktop;

namespace quelm {

using core_detail::TDataSetUse;

namespace {

// (key, value) of every row of a binding's dataset, in row order; only the
// key when `valueField` is empty. A binding without a dataset, or a field
// name not bound, gives nothing.
std::vector<std::pair<std::string, std::string>> ReadRows(const TzelBindary& binding, const std::string& keyField,
                                                          const std::string& valueField = {}) {
  std::vector<std::pair<std::string, std::string>> rows;
  TDataSet* ds = binding.FindDataSet();
  if (ds == nullptr || keyField.empty()) return rows;
  TDataSetUse use(*ds, TDataSetUse::TRead::Fresh);
  TField& key = ds->FieldByName(keyField);
  TField* value = valueField.empty() ? nullptr : &ds->FieldByName(valueField);
  for (ds->First(); !ds->Eof(); ds->Next()) rows.emplace_back(key.AsString(), value ? value->AsString() : "");
  return rows;
}

void FillOwners(TTreeView& tree, const std::vector<std::pair<std::string, std::string>>& owners,
                const std::vector<std::pair<std::string, std::string>>& grants) {
  const TTreeNode* selected = tree.Selected();
  const std::string keepOwner = selected == nullptr ? "" : (selected->Parent() ? selected->Parent() : selected)->Text();
  tree.Items().Clear();
  TTreeNode* reselect = nullptr;
  for (const auto& [owner, unused] : owners) {
    TTreeNode* node = tree.Items().Add(owner);
    for (const auto& [grantOwner, permission] : grants)
      if (grantOwner == owner) tree.Items().AddChild(node, permission);
    if (owner == keepOwner && reselect == nullptr) reselect = node;
  }
  tree.FullExpand();
  if (reselect != nullptr) tree.SetSelected(reselect);
}

}  // namespace

const TClassInfo& TfrmPermissionsDlg::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TfrmPermissionsDlg>("TfrmPermissionsDlg", &TForm::StaticClassInfo()).Build();
  return info;
}

TfrmPermissionsDlg::TfrmPermissionsDlg(TComponent* AOwner) : TForm(AOwner) {
  RegisterHandler("FormShow", &TfrmPermissionsDlg::FormShow);
  RegisterHandler("tvOwnerChange", &TfrmPermissionsDlg::tvOwnerChange);
  RegisterHandler("btGrantClick", &TfrmPermissionsDlg::btGrantClick);
  RegisterHandler("btRevokeClick", &TfrmPermissionsDlg::btRevokeClick);
  KeepResourceTable(quelm_resource_table_quelm_core_desktop);
  LoadLayout("TfrmPermissionsDlg");
  tvUsers = FindControl<TTreeView>("tvUsers");
  tvGroups = FindControl<TTreeView>("tvGroups");
  tvPermissions = FindControl<TTreeView>("tvPermissions");
  lbStatus = FindControl<TLabel>("lbStatus");
  btGrant = FindControl<TButton>("btGrant");
  btRevoke = FindControl<TButton>("btRevoke");
  btClose = FindControl<TButton>("btClose");
  DoCreate();
}

void TfrmPermissionsDlg::Rebuild() {
  if (SecurityManager == nullptr) {
    for (TTreeView* t : {tvUsers, tvGroups, tvPermissions}) t->Items().Clear();
    return;
  }
  // Restoring the selections raises the trees' OnChange; the tree the user
  // chose last stays the one grants go to.
  TTreeView* const ownerTree = FOwnerTree;
  const TzelUserBindary& users = SecurityManager->UserBindary();
  const TzelGroupBindary& groups = SecurityManager->GroupBindary();
  const TzelPermissionBindary& permissions = SecurityManager->PermissionBindary();
  FillOwners(*tvUsers, ReadRows(users, users.UserNameField()),
             ReadRows(users.UserPermissions(), users.UserPermissions().UserNameField(),
                      users.UserPermissions().PermissionField()));
  FillOwners(*tvGroups, ReadRows(groups, groups.GroupNameField()),
             ReadRows(groups.GroupPermissions(), groups.GroupPermissions().GroupNameField(),
                      groups.GroupPermissions().PermissionField()));
  // A permission name appears once, whether it is a plain permission, a
  // stored policy's row or both.
  const std::string keep = tvPermissions->Selected() ? tvPermissions->Selected()->Text() : "";
  tvPermissions->Items().Clear();
  std::set<std::string> seen;
  for (const auto& [name, unused] : ReadRows(permissions, permissions.GetPermissionField()))
    if (!name.empty() && seen.insert(name).second) {
      TTreeNode* n = tvPermissions->Items().Add(name);
      if (name == keep) tvPermissions->SetSelected(n);
    }
  FOwnerTree = ownerTree;
}

void TfrmPermissionsDlg::FormShow(TObject*) {
  lbStatus->SetCaption("");
  Rebuild();
}

void TfrmPermissionsDlg::tvOwnerChange(TObject* Sender) {
  if (auto* tree = dynamic_cast<TTreeView*>(Sender); tree != nullptr && tree->Selected() != nullptr) FOwnerTree = tree;
}

void TfrmPermissionsDlg::btGrantClick(TObject*) {
  if (SecurityManager == nullptr) return;
  TTreeNode* owner = FOwnerTree == nullptr ? nullptr : FOwnerTree->Selected();
  if (owner != nullptr && owner->Parent() != nullptr) owner = owner->Parent();
  const TTreeNode* permission = tvPermissions->Selected();
  if (owner == nullptr || permission == nullptr) {
    lbStatus->SetCaption("Select a user or a group, and a permission.");
    return;
  }
  const bool toUser = FOwnerTree == tvUsers;
  TzelAccessBindary& access = toUser ? static_cast<TzelAccessBindary&>(SecurityManager->UserBindary().UserPermissions())
                                     : SecurityManager->GroupBindary().GroupPermissions();
  const std::string who = owner->Text(), what = permission->Text();
  const bool granted = access.GrantPermission(who, what);
  lbStatus->SetCaption(granted ? "Granted " + what + " to " + who + "."
                               : who + " already holds " + what + ".");
  Rebuild();
}

void TfrmPermissionsDlg::btRevokeClick(TObject*) {
  if (SecurityManager == nullptr) return;
  const TTreeNode* grant = FOwnerTree == nullptr ? nullptr : FOwnerTree->Selected();
  if (grant == nullptr || grant->Parent() == nullptr) {
    lbStatus->SetCaption("Select a permission under a user or a group.");
    return;
  }
  const bool fromUser = FOwnerTree == tvUsers;
  TzelAccessBindary& access = fromUser
                                  ? static_cast<TzelAccessBindary&>(SecurityManager->UserBindary().UserPermissions())
                                  : SecurityManager->GroupBindary().GroupPermissions();
  const std::string who = grant->Parent()->Text(), what = grant->Text();
  access.RevokePermission(who, what);
  lbStatus->SetCaption("Revoked " + what + " from " + who + ".");
  Rebuild();
}

}  // namespace quelm
