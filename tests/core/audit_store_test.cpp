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

// The viewer's pages: newest first, from before a sequence number, filtered
// by text regardless of letter case, read by one query on either store.
TEST_F(AuditOnEitherStore, PagesComeNewestFirstAndFilter) {
  for (const char* name : {"anna", "ben", "Carla"}) ASSERT_TRUE(Users().AddUser(name, "", "a-Secret-1"));
  TzelAuditLog& log = *M().AuditLog();
  const auto page = log.ReadPage({}, 0, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].Subject, "Carla");
  EXPECT_EQ(page[1].Subject, "ben");
  const auto rest = log.ReadPage({}, page[1].Sequence, 10);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Subject, "anna");
  TzelAuditFilter byText;
  byText.Text = "CARL";
  const auto found = log.ReadPage(byText, 0, 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Subject, "Carla");
  TzelAuditFilter hostile;
  hostile.Subject = "x' OR '1'='1";
  EXPECT_TRUE(log.ReadPage(hostile, 0, 10).empty());
  int seen = 0;
  log.ForEachSince("", [&](const TzelAuditEntry&) { ++seen; });
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace quelm
