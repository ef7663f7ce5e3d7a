// The core reads a dataset again only when its store changed: repeated
// revocations and checks over an unchanged table cost no re-read, and another
// session's write is still seen by the next operation.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CoreTestSupport.h"

namespace quelm::testing_support {
namespace {

class CoreFreshness : public SecurityDb {
 protected:
  void SetUp() override {
    SecurityDb::SetUp();
    TCounting grants = CountingDataSet("UserPermissions");
    FGrants = std::move(grants.DataSet);
    FLoads = grants.Loads;
    Users().UserPermissions().DataSource()->SetDataSet(FGrants.get());
  }
  std::unique_ptr<TDataSet> FGrants;
  const int* FLoads = nullptr;
};

TEST_F(CoreFreshness, RepeatedOperationsOnAnUnchangedStoreDoNotReread) {
  auto& up = Users().UserPermissions();
  ASSERT_TRUE(up.GrantPermission("ann", "read"));
  ASSERT_TRUE(up.GrantPermission("bob", "read"));
  FGrants->Open();  // kept open, as a session keeps its datasets
  const int loads = *FLoads;
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(up.RevokePermission("ann", "other" + std::to_string(i)));
  EXPECT_TRUE(M().UserHasPermission("ann", "read"));
  EXPECT_FALSE(M().UserHasPermission("ann", "write"));
  EXPECT_TRUE(up.RevokePermission("ann", "read"));
  EXPECT_FALSE(up.HasPermission("ann", "read"));
  EXPECT_TRUE(up.GrantPermission("ann", "write"));
  EXPECT_TRUE(up.HasPermission("bob", "read"));
  EXPECT_EQ(*FLoads, loads);

  auto other = OtherSession();
  ASSERT_TRUE(other->UserBindary().UserPermissions().GrantPermission("ann", "admin"));
  EXPECT_TRUE(M().UserHasPermission("ann", "admin"));
  EXPECT_EQ(*FLoads, loads + 1);
  EXPECT_TRUE(other->UserBindary().UserPermissions().RevokePermission("ann", "write"));
  EXPECT_FALSE(up.RevokePermission("ann", "write")) << "already gone in the store";
  EXPECT_EQ(*FLoads, loads + 2);
}

}  // namespace
}  // namespace quelm::testing_support
