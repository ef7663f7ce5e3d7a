// The designer's saves and deletions leave their audit entries: one per
// policy stored, one per policy deleted.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <quelm/core/AuditLog.h>
#include "tests/policy/PolicyTestSupport.h"

namespace quelm {
namespace {

using testing_support::PolicyFixture;

class DesignerAudit : public PolicyFixture {};

TEST_F(DesignerAudit, SavingStoresAnEntryPerPolicyAndDeletingOne) {
  TzelAuditLog& log = *FManager->AuditLog();
  OpenDesigner();
  FHost.KeyUp("edAddPolicy", "Admins");
  FHost.Click("btAddPolicy");
  FHost.KeyUp("edAddPolicy", "Viewers");
  FHost.Click("btAddPolicy");
  FHost.Click("btOK");
  std::multiset<std::string> stored;
  for (const TzelAuditEntry& e : log.ReadPage({}, 0, 100)) {
    EXPECT_EQ(e.Action, audit_action::PolicyStored);
    EXPECT_EQ(e.Details.rfind("form HostForm, kind ", 0), 0u) << e.Details;
    stored.insert(e.Subject);
  }
  EXPECT_EQ(stored, (std::multiset<std::string>{"Admins", "Viewers"}));

  OpenDesigner();
  FHost.ClickTreeItem("tvPolicies", "Admins");
  FHost.Click("btDelPolicy");
  const std::vector<TzelAuditEntry> after = log.ReadPage({}, 0, 100);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].Action, audit_action::PolicyDeleted);
  EXPECT_EQ(after[0].Details, "form HostForm");
}

}  // namespace
}  // namespace quelm
