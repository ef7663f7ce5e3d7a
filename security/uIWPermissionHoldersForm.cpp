#include <quelm/security/uIWPermissionHoldersForm.h>

#include <algorithm>
#include <memory>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/security/uIWSecDlgForm.h>
#include <quelm/security/uIWTableView.h>

// This library's embedded layouts and images (security/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_security;

namespace quelm {

const TClassInfo& TIWPermissionHoldersForm::StaticClassInfo() {
  using F = TIWPermissionHoldersForm;
  static const TClassInfo info =
      TClassBuilder<F>("TIWPermissionHoldersForm", &TIWAppForm::StaticClassInfo())
          .Reference<TzelSecurityManager>("SecurityManager", &F::SecurityManager, &F::SetSecurityManager)
          .Build();
  return info;
}

TIWPermissionHoldersForm::TIWPermissionHoldersForm(TIWApplication& app) : TIWAppForm(app) {
  RegisterHandler("IWAppFormCreate", &TIWPermissionHoldersForm::IWAppFormCreate);
  RegisterHandler("btPreviousClick", &TIWPermissionHoldersForm::btPreviousClick);
  RegisterHandler("btNextClick", &TIWPermissionHoldersForm::btNextClick);
  RegisterHandler("btCloseClick", &TIWPermissionHoldersForm::btCloseClick);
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
  auto* button = dynamic_cast<TIWButton*>(form.FindComponent(kButtonName));
  if (button == nullptr) {
    button = new TIWButton(&form);
    button->SetName(kButtonName);
    button->SetParent(&form);
    // Below the layout, on the row of the page's other buttons there.
    int bottom = 0;
    for (const TIWControl* c : form.Controls())
      if (dynamic_cast<const TIWButton*>(c) == nullptr) bottom = std::max(bottom, c->Top() + c->Height());
    button->SetBounds(392, bottom + 8, 313, 25);
    TIWSecDlgForm* owner = &form;
    button->SetOnClick([owner](TObject*) {
      const std::string permission = owner->SelectedPermission();
      if (permission.empty() || owner->SecurityManager() == nullptr) return;
      auto page = std::make_unique<TIWPermissionHoldersForm>(owner->WebApplication());
      page->SetSecurityManager(owner->SecurityManager());
      page->ShowPermission(permission);  // a failure leaves no page behind
      page.release()->Show();            // owned by the application from here on
    });
  }
  const std::string permission = form.SelectedPermission();
  button->SetVisible(!permission.empty());
  button->SetCaption("Who holds " + permission);
}

}  // namespace quelm
