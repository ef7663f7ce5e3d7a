// The audit trail on either store (the SQLite-only details are in
// audit_log_test.cpp): changes are recorded, a refused one is not, and the
// store refuses to change an entry.
#include <gtest/gtest.h>

#include <string>

#include "CoreTestSupport.h"
#include <quelm/core/AuditLog.h>

namespace quelm {
namespace {

using testing_support::SecurityDb;

class AuditOnEitherStore : public SecurityDb {};

TEST_F(AuditOnEitherStore, ChangesAreRecordedInTheirTransactionAndEntriesStayAsWritten) {
  ASSERT_TRUE(Users().AddUser("anna", "Anna", "anna-Secret-1"));
  TzelAuditLog& log = *M().AuditLog();
  std::vector<TzelAuditEntry> entries = log.ReadPage({}, 0, 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "UserAdded");
  EXPECT_EQ(entries[0].Subject, "anna");

  // A grant the store refuses leaves no entry.
  RefuseInserts("UserPermissions");
  EXPECT_THROW(Users().UserPermissions().GrantPermission("anna", "read"), EDatabaseError);
  EXPECT_EQ(log.ReadPage({}, 0, 10).size(), 1u);

  TDataSet& ds = log.RequireDataSet();
  ds.Open();
  ds.Edit();
  ds.FieldByName("UserName").SetAsString("someone else");
  EXPECT_THROW(ds.Post(), EDatabaseError);
  ds.Cancel();
  EXPECT_EQ(log.ReadPage({}, 0, 10)[0].UserName, entries[0].UserName);
}

}  // namespace
}  // namespace quelm
