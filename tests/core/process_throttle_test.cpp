// Managers made without services of their own share the process's, so a
// client that moves to another session keeps its count of failed sign-ins.
#include <gtest/gtest.h>

#include <string>

#include <quelm/core/Bindings.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/platform/db/SQLiteDS.h>
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

TEST(ProcessThrottle, TheSixthWrongPasswordIsRefusedWhicheverSessionSendsIt) {
  const std::string path = test_support::FreshDbPath("process_throttle_");
  auto first = CreateDefaultSecurityManager(TSQLiteConnection::Open(path));
  auto second = CreateDefaultSecurityManager(TSQLiteConnection::Open(path));
  ASSERT_EQ(first->SharedServices(), second->SharedServices());
  ASSERT_TRUE(first->UserBindary().AddUser("ann", "Ann", "ann-Secret-1"));

  // Five free failures, alternating between the two sessions, each from its
  // own address so only the account's count can refuse the sixth.
  for (int i = 0; i < 5; ++i) {
    TzelSecurityManager& m = i % 2 == 0 ? *first : *second;
    EXPECT_EQ(m.Login("ann", "guess" + std::to_string(i), "10.1.0." + std::to_string(i)).Status,
              TzelLoginStatus::Failed);
  }
  for (TzelSecurityManager* m : {first.get(), second.get()})
    EXPECT_EQ(m->Login("ann", "ann-Secret-1", "10.2.0.1").Status, TzelLoginStatus::Throttled);
}

}  // namespace
}  // namespace quelm
