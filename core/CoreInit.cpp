#include <quelm/core/CoreInit.h>

#include <mutex>

#include <quelm/core/AuditLog.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/TypInfo.h>

namespace quelm {

void RegisterSecurityCoreClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDBClasses();  // the bindings refer to data sources
    for (const TClassInfo* info : {
             &TzelSecurityManager::StaticClassInfo(),
             &TzelFormPolicy::StaticClassInfo(),
             &TzelAuditLog::StaticClassInfo(),
             &TzelBindary::StaticClassInfo(),
             &TzelAccessBindary::StaticClassInfo(),
             &TzelUserAccessBindary::StaticClassInfo(),
             &TzelGroupAccessBindary::StaticClassInfo(),
             &TzelGroupMembershipBindary::StaticClassInfo(),
             &TzelUserBindary::StaticClassInfo(),
             &TzelGroupBindary::StaticClassInfo(),
             &TzelPermissionBindary::StaticClassInfo(),
             &TzelPolicy::StaticClassInfo(),
             &TzelPolicyItem::StaticClassInfo(),
         })
      RegisterClass(*info);
  });
}

}  // namespace quelm

// The library's classes are known to streaming before main runs; the anchor
// keeps this initialiser when the library is linked statically.
extern "C" const bool quelm_classes_quelm_core = (quelm::RegisterSecurityCoreClasses(), true);

