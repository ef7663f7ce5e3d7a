// How the core's operations record their audit entries; not part of its
// interface.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quelm {
class TDataSet;
class TzelAuditLog;
class TzelSecurityManager;
}  // namespace quelm

namespace quelm::core_detail {

// Runs `change`, which writes through `changed` and answers whether it
// changed anything, and then, when it did, `record`, which writes the audit
// entry, as one transaction when `log` and every dataset of `changed` write to
// one SQLite connection: a failure of either undoes both, and the changed
// datasets that are open in the browse state are re-read, so their rows show
// the store again. Otherwise (no log, or other stores) the change is made and
// then recorded, and a failed record leaves the change made. Null entries of
// `changed` are ignored.
bool AuditedChange(const TzelAuditLog* log, std::initializer_list<TDataSet*> changed,
                   const std::function<bool()>& change, const std::function<void()>& record);

// The same with the manager's log, the entry made by manager.Audit.
bool AuditedChange(TzelSecurityManager& manager, std::initializer_list<TDataSet*> changed, std::string_view action,
                   const std::string& subject, const std::string& details, const std::function<bool()>& change);

}  // namespace quelm::core_detail
