// How the core's operations record their audit entries; not part of its
// interface.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quelm {
class TDataSet;
class TzelAuditLog;
class TzelSecurityManager;
}  // namespace quelm

namespace quelm::core_detail {

// Runs `change`, which writes through `changed` and answers whether it
// changed anything, and then, when it did and there is a `log`, `record`,
// which writes the audit entry, as one change (WriteWhole): in one
// transaction when `changed` and the log's dataset write to one store, so
// that a failure of either undoes both, and `changed` is re-read when open.
// Otherwise the change is made and then recorded, and a failed record leaves
// the change made. `changed` may be null.
bool AuditedChange(const TzelAuditLog* log, TDataSet* changed, const std::function<bool()>& change,
                   const std::function<void()>& record);

// The same with the manager's log, the entry made by manager.Audit.
bool AuditedChange(TzelSecurityManager& manager, TDataSet* changed, std::string_view action, const std::string& subject,
                   const std::string& details, const std::function<bool()>& change);

}  // namespace quelm::core_detail
