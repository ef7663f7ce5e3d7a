#include <quelm/security/uIWPermissionHoldersForm.h>

#include <algorithm>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/security/uIWSecDlgForm.h>
#include <quelm/security/uIWTableView.h>
#include "security/internal/PageButtons.h"

// This library's embedded layouts and images (security/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_security;

namespace quelm {

const TClassInfo& TIWPermissionHoldersForm::StaticClassInfo() {
  using F = TIWPermissionHoldersForm;
  static const TClassInfo info =
      TClassBuilder<F>("TIWPermissionHoldersForm", &TIWAppForm::StaticClassInfo())
          .Reference<TzelSecurityManager>("SecurityManager", &F::SecurityManager, &F::SetSecurityManager)
          .Handler("IWAppFormCreate", &F::IWAppFormCreate)
          .Handler("btPreviousClick", &F::btPreviousClick)
          .Handler("btNextClick", &F::btNextClick)
          .Handler("btCloseClick", &F::btCloseClick)
          .Build();
  return info;
}

TIWPermissionHoldersForm::TIWPermissionHoldersForm(TIWApplication& app) : TIWAppForm(app) {
  KeepResourceTable(quelm_resource_table_quelm_security);
  LoadLayout("TIWPermissionHoldersForm");
  lbTitle = FindControl<TIWLabel>("lbTitle");
  tblHolders = FindControl<TIWTableView>("tblHolders");
  btPrevious = FindControl<TIWButton>("btPrevious");
  btNext = FindControl<TIWButton>("btNext");
  lbPage = FindControl<TIWLabel>("lbPage");
  btClose = FindControl<TIWButton>("btClose");
  tblHolders->SetColumns({"User", "Granted directly", "Through groups"});
  btPrevious->SetEnabled(false);
  btNext->SetEnabled(false);
  DoCreate();
}

TIWPermissionHoldersForm::~TIWPermissionHoldersForm() { SetSecurityManager(nullptr); }

void TIWPermissionHoldersForm::SetSecurityManager(TzelSecurityManager* value) {
  if (value == FSecurityManager) return;
  if (FSecurityManager != nullptr) FSecurityManager->RemoveFreeNotification(this);
  FSecurityManager = value;
  if (FSecurityManager != nullptr) FSecurityManager->FreeNotification(this);
}

void TIWPermissionHoldersForm::Notification(TComponent* AComponent, TOperation Operation) {
  TIWAppForm::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FSecurityManager) FSecurityManager = nullptr;
}

void TIWPermissionHoldersForm::IWAppFormCreate(TObject* /*Sender*/) {
  gInternalFiles.Add("IW_GFX_permission", "/files/permission.gif");
}

void TIWPermissionHoldersForm::ShowPermission(const std::string& permission) {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a Security Controller");
  TzelPermissionSourceMap holders = FSecurityManager->HoldersOf(permission);
  FHolders.assign(std::make_move_iterator(holders.begin()), std::make_move_iterator(holders.end()));
  FPermission = permission;
  const std::string title = "Who holds " + permission;
  SetTitle(title);
  lbTitle->SetCaption(title);
  tblHolders->SetCaption("Users who hold " + permission + ", and where each has it from");
  ShowPage(0);
}

void TIWPermissionHoldersForm::ShowPage(int index) {
  const int count = static_cast<int>(FHolders.size());
  const int pages = std::max(1, (count + FPageSize - 1) / FPageSize);
  FPageIndex = std::clamp(index, 0, pages - 1);
  const int first = FPageIndex * FPageSize;
  const int end = std::min(count, first + FPageSize);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(static_cast<std::size_t>(end - first));
  for (int i = first; i < end; ++i) {
    const auto& [user, sources] = FHolders[static_cast<std::size_t>(i)];
    std::string groups;
    for (const std::string& g : sources.Groups) groups += (groups.empty() ? "" : ", ") + g;
    rows.push_back({user, sources.Direct ? "yes" : "no", groups});
  }
  tblHolders->SetRows(std::move(rows));
  btPrevious->SetEnabled(FPageIndex > 0);
  btNext->SetEnabled(end < count);
  lbPage->SetCaption(count == 0 ? "Nobody holds " + FPermission + "."
                                : "Users " + std::to_string(first + 1) + "-" + std::to_string(end) + " of " +
                                      std::to_string(count));
}

void TIWPermissionHoldersForm::btPreviousClick(TObject* /*Sender*/) { ShowPage(FPageIndex - 1); }

void TIWPermissionHoldersForm::btNextClick(TObject* /*Sender*/) { ShowPage(FPageIndex + 1); }

void TIWPermissionHoldersForm::btCloseClick(TObject* /*Sender*/) { Release(); }

namespace {

constexpr const char* kButtonName = "btPermissionHolders";

}  // namespace

void AttachPermissionHolders(TIWSecDlgForm& form) {
  TIWButton& button = BelowLayoutButton(form, kButtonName, 392, 313, [&form](TObject*) {
    OpenSubjectPage(form, form.SelectedPermission(), &TIWPermissionHoldersForm::ShowPermission);
  });
  const std::string permission = form.SelectedPermission();
  button.SetVisible(!permission.empty());
  button.SetCaption("Who holds " + permission);
}

}  // namespace quelm
