#include <quelm/security/uIWAuditForm.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include <quelm/core/AuditWriter.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/platform/rtl/SysUtils.h>
#include <quelm/security/uIWTableView.h>

// This library's embedded layouts and images (security/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_security;

namespace quelm {

const TClassInfo& TIWAuditForm::StaticClassInfo() {
  using F = TIWAuditForm;
  static const TClassInfo info =
      TClassBuilder<F>("TIWAuditForm", &TIWAppForm::StaticClassInfo())
          .Reference<TzelSecurityManager>("SecurityManager", &F::SecurityManager, &F::SetSecurityManager)
          .Handler("IWAppFormCreate", &F::IWAppFormCreate)
          .Handler("btFilterClick", &F::btFilterClick)
          .Handler("btClearFilterClick", &F::btClearFilterClick)
          .Handler("btDownloadClick", &F::btDownloadClick)
          .Handler("btNewerClick", &F::btNewerClick)
          .Handler("btOlderClick", &F::btOlderClick)
          .Handler("btCloseClick", &F::btCloseClick)
          .Build();
  return info;
}

TIWAuditForm::TIWAuditForm(TIWApplication& app) : TIWAppForm(app) {
  KeepResourceTable(quelm_resource_table_quelm_security);
  LoadLayout("TIWAuditForm");
  lbTitle = FindControl<TIWLabel>("lbTitle");
  edFrom = FindControl<TIWEdit>("edFrom");
  edTo = FindControl<TIWEdit>("edTo");
  edUser = FindControl<TIWEdit>("edUser");
  edSubject = FindControl<TIWEdit>("edSubject");
  cmbAction = FindControl<TIWComboBox>("cmbAction");
  edText = FindControl<TIWEdit>("edText");
  btFilter = FindControl<TIWButton>("btFilter");
  btClearFilter = FindControl<TIWButton>("btClearFilter");
  cmbFormat = FindControl<TIWComboBox>("cmbFormat");
  btDownload = FindControl<TIWButton>("btDownload");
  tblEntries = FindControl<TIWTableView>("tblEntries");
  btNewer = FindControl<TIWButton>("btNewer");
  btOlder = FindControl<TIWButton>("btOlder");
  lbPage = FindControl<TIWLabel>("lbPage");
  btClose = FindControl<TIWButton>("btClose");
  tblEntries->SetColumns({"#", "Time", "Acting user", "Address", "Action", "Subject", "Details"});
  tblEntries->SetTimeColumn(1);
  cmbAction->Items().Clear();
  for (std::string_view action : audit_action::All) cmbAction->Items().Add(std::string(action));
  btNewer->SetEnabled(false);
  btOlder->SetEnabled(false);
  DoCreate();
}

TIWAuditForm::~TIWAuditForm() = default;

void TIWAuditForm::SetSecurityManager(TzelSecurityManager* value) {
  FSecurityManager = value;
  if (value != nullptr) value->FreeNotification(this);
}

void TIWAuditForm::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent == FSecurityManager) FSecurityManager = nullptr;
  TIWAppForm::Notification(AComponent, Operation);
}

void TIWAuditForm::IWAppFormCreate(TObject* /*Sender*/) {
  gInternalFiles.Add("IW_GFX_permission", "/files/permission.gif");
}

TzelAuditLog& TIWAuditForm::Log() const {
  if (FSecurityManager == nullptr) throw EUserError("You must specify a Security Controller");
  if (FSecurityManager->AuditLog() == nullptr)
    throw EUserError("You must specify an AuditLog for the Security Controller");
  if (!FRequiredPermission.empty() && !FSecurityManager->CurrentUserHasPermission(FRequiredPermission))
    throw EUserError("This needs " + FRequiredPermission + ", which you do not hold.");
  return *FSecurityManager->AuditLog();
}

void TIWAuditForm::ShowPage(std::int64_t before) {
  TzelAuditLog& log = Log();
  // One more than a page tells whether an older page exists.
  std::vector<TzelAuditEntry> entries = log.ReadPage(FFilter, before, FPageSize + 1);
  FHasOlder = static_cast<int>(entries.size()) > FPageSize;
  if (FHasOlder) entries.pop_back();
  FEntries = std::move(entries);
  FBefore = before;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(FEntries.size());
  for (const TzelAuditEntry& e : FEntries)
    rows.push_back({std::to_string(e.Sequence), e.Time, e.UserName, e.Address, e.Action, e.Subject, e.Details});
  tblEntries->SetRows(std::move(rows));
  btNewer->SetEnabled(!FNewer.empty());
  btOlder->SetEnabled(FHasOlder);
  if (FEntries.empty()) {
    lbPage->SetCaption(FNewer.empty() ? "No entries" : "No older entries");
  } else {
    const std::size_t first = FNewer.size() * static_cast<std::size_t>(FPageSize) + 1;
    lbPage->SetCaption("Entries " + std::to_string(first) + "-" + std::to_string(first + FEntries.size() - 1) +
                       ", newest first");
  }
}

void TIWAuditForm::ShowNewest() {
  FNewer.clear();
  ShowPage(0);
}

void TIWAuditForm::btFilterClick(TObject* /*Sender*/) {
  TzelAuditFilter filter;
  for (auto [edit, into] : {std::pair{edFrom, &filter.From}, std::pair{edTo, &filter.To}}) {
    const std::string typed = Trim(edit->Text());
    if (typed.empty()) continue;
    const std::optional<std::string> time = NormalizeAuditTime(typed);
    if (!time) {
      WebApplication().SetAlert(kBadTimeMessage);
      return;
    }
    *into = *time;
  }
  filter.UserName = Trim(edUser->Text());
  filter.Subject = Trim(edSubject->Text());
  filter.Action = cmbAction->Text();
  filter.Text = Trim(edText->Text());
  const TzelAuditFilter previous = FFilter;
  FFilter = filter;
  try {
    ShowNewest();
  } catch (...) {
    FFilter = previous;
    throw;
  }
}

void TIWAuditForm::btClearFilterClick(TObject* /*Sender*/) {
  for (TIWEdit* e : {edFrom, edTo, edUser, edSubject, edText}) e->SetText("");
  cmbAction->SetItemIndex(-1);
  FFilter = {};
  ShowNewest();
}

void TIWAuditForm::btDownloadClick(TObject* /*Sender*/) {
  TzelAuditLog& log = Log();
  // The filter applied, page by page from the newest, then turned round:
  // oldest first, as quelm-audit writes them.
  constexpr int kPage = 2000;
  std::vector<TzelAuditEntry> entries;
  bool cut = false;
  for (std::int64_t before = 0;;) {
    std::vector<TzelAuditEntry> page = log.ReadPage(FFilter, before, kPage);
    if (page.empty()) break;
    before = page.back().Sequence;
    const std::size_t room = kMostDownloaded - entries.size();
    cut = page.size() > room;
    if (cut) page.resize(room);
    entries.insert(entries.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (cut || static_cast<int>(page.size()) < kPage) break;
  }
  std::reverse(entries.begin(), entries.end());
  const bool csv = cmbFormat->ItemIndex() != 1;
  std::string text;
  if (csv) text = AuditCsvHeader() + "\r\n";
  for (const TzelAuditEntry& e : entries) text += csv ? AuditEntryCsv(e) + "\r\n" : AuditEntryJson(e) + "\n";
  WebApplication().SendFile(csv ? "audit-log.csv" : "audit-log.jsonl",
                            csv ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8", std::move(text));
  if (!ShowStatus) return;
  const std::string count = IntToStrGrouped(static_cast<std::int64_t>(entries.size()));
  WebApplication().SetStatus(cut ? "The download holds the newest " + count + " entries of the filter."
                                 : "The download holds " + count + (entries.size() == 1 ? " entry." : " entries."));
}

void TIWAuditForm::btOlderClick(TObject* /*Sender*/) {
  if (!FHasOlder || FEntries.empty()) return;
  const std::int64_t before = FEntries.back().Sequence;
  FNewer.push_back(FBefore);
  try {
    ShowPage(before);
  } catch (...) {
    FNewer.pop_back();
    throw;
  }
}

void TIWAuditForm::btNewerClick(TObject* /*Sender*/) {
  if (FNewer.empty()) return;
  const std::int64_t before = FNewer.back();
  FNewer.pop_back();
  try {
    ShowPage(before);
  } catch (...) {
    FNewer.push_back(before);
    throw;
  }
}

void TIWAuditForm::btCloseClick(TObject* /*Sender*/) {
  if (TIWAppForm* active = WebApplication().ActiveForm()) active->Release();
}

}  // namespace quelm
