// TIWAuditForm: the page on which an administrator reads the audit trail.
//
// It shows one page of entries at a time, newest first, each page read from
// the log as one ordered, limited query (TzelAuditLog::ReadPage), never the
// whole trail: Older moves to the next older page, Newer back. Filter applies
// the filter boxes (a time range, picked in the browser's time zone and held
// in UTC; the acting user and the subject exactly; one of the actions there
// are; a text searched in user, subject, action and details, letter case
// aside) and goes back to the newest page; Clear empties them. A time that
// cannot be read is refused with the page's alert, leaving the page as it
// was. Times show in the browser's time zone, the UTC time on hover.
// Download hands the browser every entry of the filter applied, oldest
// first (the newest kMostDownloaded of them at most, which the status line
// then says), as CSV or as JSON lines: the writers quelm-audit uses
// (<quelm/core/AuditWriter.h>). With a RequiredPermission, every page is read only while the
// signed-in user holds it (EUserError otherwise), so a session that loses
// the right stops seeing entries at once.
//
// Thread safety: none; the form belongs to one session. Lifetime: owned by
// its web application; the security manager is a reference, cleared when the
// manager is destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <quelm/core/AuditLog.h>
#include <quelm/platform/iw/IWForm.h>

namespace quelm {

class TIWButton;
class TIWComboBox;
class TIWEdit;
class TIWLabel;
class TIWTableView;
class TzelSecurityManager;

class TIWAuditForm : public TIWAppForm {
 public:
  static constexpr const char* kBadTimeMessage =
      "Enter times as 2026-12-24, 2026-12-24T08:30 or 2026-12-24T08:30:00.";
  static constexpr std::size_t kMostDownloaded = 200000;

  explicit TIWAuditForm(TIWApplication& app);
  ~TIWAuditForm() override;
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // The manager whose audit log the page reads.
  TzelSecurityManager* SecurityManager() const { return FSecurityManager; }
  void SetSecurityManager(TzelSecurityManager* value);
  const std::string& RequiredPermission() const { return FRequiredPermission; }
  void SetRequiredPermission(std::string v) { FRequiredPermission = std::move(v); }
  // Whether a download's size is said on the status line.
  bool ShowStatus = true;
  // Entries per page; at least 1.
  int PageSize() const { return FPageSize; }
  void SetPageSize(int value) { FPageSize = value < 1 ? 1 : value; }

  // Reads the newest page for the current filter.
  void ShowNewest();
  // The entries shown, newest first.
  const std::vector<TzelAuditEntry>& Entries() const { return FEntries; }

  void Notification(TComponent* AComponent, TOperation Operation) override;

  // The controls of the layout (owned by the form).
  TIWLabel* lbTitle = nullptr;
  TIWEdit* edFrom = nullptr;
  TIWEdit* edTo = nullptr;
  TIWEdit* edUser = nullptr;
  TIWEdit* edSubject = nullptr;
  TIWComboBox* cmbAction = nullptr;  // the actions there are (audit_action::All)
  TIWEdit* edText = nullptr;
  TIWButton* btFilter = nullptr;
  TIWButton* btClearFilter = nullptr;
  TIWComboBox* cmbFormat = nullptr;  // CSV, JSON lines
  TIWButton* btDownload = nullptr;
  TIWTableView* tblEntries = nullptr;
  TIWButton* btNewer = nullptr;
  TIWButton* btOlder = nullptr;
  TIWLabel* lbPage = nullptr;
  TIWButton* btClose = nullptr;

  void IWAppFormCreate(TObject* Sender);
  void btFilterClick(TObject* Sender);
  void btClearFilterClick(TObject* Sender);
  void btDownloadClick(TObject* Sender);
  void btNewerClick(TObject* Sender);
  void btOlderClick(TObject* Sender);
  void btCloseClick(TObject* Sender);

 private:
  TzelAuditLog& Log() const;
  // Reads the page that starts below sequence number `before` (0: newest).
  void ShowPage(std::int64_t before);

  TzelSecurityManager* FSecurityManager = nullptr;
  std::string FRequiredPermission;
  int FPageSize = 50;
  TzelAuditFilter FFilter;
  // The `before` of every page newer than the one shown, newest first; the
  // shown page's own is FBefore.
  std::vector<std::int64_t> FNewer;
  std::int64_t FBefore = 0;
  bool FHasOlder = false;
  std::vector<TzelAuditEntry> FEntries;
};

}  // namespace quelm
