// Internal to the security pages: the buttons the administration page shows
// below its layout, each opening a page of its own on what is selected
// (AttachEffectivePermissions, AttachPermissionHolders).
//
// Thread safety: as the page's controls. Lifetime: a button is owned by the
// page and its click refers to that page only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/security/uIWSecDlgForm.h>

namespace quelm {

// The page's button `name`, made on the first call: on the row below the
// layout's lowest control (the other buttons made here aside), at `left`,
// `width` wide, running `onClick`.
TIWButton& BelowLayoutButton(TIWSecDlgForm& form, const char* name, int left, int width,
                             std::function<void(TObject*)> onClick);

// Opens a TPage on the page's security manager, shown for `subject` by
// `show`; nothing for "" or without a manager. A failure of `show` leaves no
// page behind.
template <class TPage>
void OpenSubjectPage(TIWSecDlgForm& form, const std::string& subject, void (TPage::*show)(const std::string&)) {
  if (subject.empty() || form.SecurityManager() == nullptr) return;
  auto page = std::make_unique<TPage>(form.WebApplication());
  page->SetSecurityManager(form.SecurityManager());
  ((*page).*show)(subject);
  page.release()->Show();  // owned by the application from here on
}

}  // namespace quelm
