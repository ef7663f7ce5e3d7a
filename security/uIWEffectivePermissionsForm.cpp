#include <quelm/security/uIWEffectivePermissionsForm.h>

#include <quelm/core/SecurityManager.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/security/uIWSecDlgForm.h>
#include <quelm/security/uIWTableView.h>
#include "security/internal/PageButtons.h"

// This library's embedded layouts and images (security/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_security;

namespace quelm {

const TClassInfo& TIWEffectivePermissionsForm::StaticClassInfo() {
  using F = TIWEffectivePermissionsForm;
  static const TClassInfo info =
      TClassBuilder<F>("TIWEffectivePermissionsForm", &TIWAppForm::StaticClassInfo())
          .Reference<TzelSecurityManager>("SecurityManager", &F::SecurityManager, &F::SetSecurityManager)
          .Handler("IWAppFormCreate", &F::IWAppFormCreate)
          .Handler("btCloseClick", &F::btCloseClick)
          .Build();
  return info;
}

TIWEffectivePermissionsForm::TIWEffectivePermissionsForm(TIWApplication& app) : TIWAppForm(app) {
  KeepResourceTable(quelm_resource_table_quelm_security);
  LoadLayout("TIWEffectivePermissionsForm");
  lbTitle = FindControl<TIWLabel>("lbTitle");
  tblPermissions = FindControl<TIWTableView>("tblPermissions");
  btClose = FindControl<TIWButton>("btClose");
  tblPermissions->SetColumns({"Permission", "Granted directly", "Through groups"});
  DoCreate();
}

TIWEffectivePermissionsForm::~TIWEffectivePermissionsForm() = default;

void TIWEffectivePermissionsForm::SetSecurityManager(TzelSecurityManager* value) {
  FSecurityManager = value;
  if (value != nullptr) value->FreeNotification(this);
}

void TIWEffectivePermissionsForm::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FSecurityManager) FSecurityManager = nullptr;
  TIWAppForm::Notification(AComponent, Operation);
}

void TIWEffectivePermissionsForm::IWAppFormCreate(TObject* /*Sender*/) {
  gInternalFiles.Add("IW_GFX_userpermission", "/files/userpermission.gif");
}

void TIWEffectivePermissionsForm::ShowUser(const std::string& userName) {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a Security Controller");
  std::vector<std::vector<std::string>> rows;
  for (const auto& [permission, sources] : FSecurityManager->EffectivePermissions(userName)) {
    std::string groups;
    for (const std::string& g : sources.Groups) groups += (groups.empty() ? "" : ", ") + g;
    rows.push_back({permission, sources.Direct ? "yes" : "no", groups});
  }
  FUserName = userName;
  const std::string title = "Effective permissions of " + userName;
  SetTitle(title);
  lbTitle->SetCaption(title);
  tblPermissions->SetCaption("Permissions " + userName + " holds, and where each comes from");
  tblPermissions->SetRows(std::move(rows));
}

void TIWEffectivePermissionsForm::btCloseClick(TObject* /*Sender*/) {
  if (TIWAppForm* active = WebApplication().ActiveForm()) active->Release();
}

namespace {

constexpr const char* kButtonName = "btEffectivePermissions";

// The user the users page designates: a user item, or the user of a
// permission item; "" when none.
std::string SelectedUser(const TIWSecDlgForm& form) {
  const TIWTreeView& tree = *form.tvUsers;
  if (form.tvUsersIndex < 0 || form.tvUsersIndex >= tree.Items().Count()) return {};
  const TIWTreeViewItem* item = tree.Items()[form.tvUsersIndex];
  while (item->Parent() != nullptr) item = item->Parent();
  return item->KeyList().Count() > 0 ? item->KeyList()[0] : std::string();
}

}  // namespace

void AttachEffectivePermissions(TIWSecDlgForm& form) {
  TIWButton& button = BelowLayoutButton(form, kButtonName, 24, 360, [&form](TObject*) {
    OpenSubjectPage(form, SelectedUser(form), &TIWEffectivePermissionsForm::ShowUser);
  });
  const std::string user = form.tabPermissions->ActivePage() == 0 ? SelectedUser(form) : std::string();
  button.SetVisible(!user.empty());
  button.SetCaption("Effective permissions of " + user);
}

}  // namespace quelm
