// The change-password page leaves one audit entry for a change, one failed
// sign-in for a wrong current password, and no entry holds a password.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <quelm/core/AuditLog.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/password/uIWChangePasswordDlg.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/TestHost.h>
#include "tests/support/HostForm.h"
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

TEST(ChangePasswordAudit, AChangeLeavesOneEntryAWrongCurrentPasswordAFailedSignIn) {
  RegisterSecurityCoreClasses();
  auto connection = TSQLiteConnection::Open(test_support::FreshDbPath("password_"));
  TIWTestHost host;
  auto& hostForm = host.Show<test_support::THostForm>();
  TzelSecurityManager* m = CreateDefaultSecurityManager(connection, host.Application().SessionOwner(),
                                                        std::make_shared<TzelSecurityServices>());
  ASSERT_TRUE(m->UserBindary().AddUser("anna", "Anna", "old secret 1"));
  ASSERT_TRUE(m->Login("anna", "old secret 1", "10.0.0.9").Succeeded());
  auto* dialog = new TzelIWChangePasswordDlg(&hostForm);
  dialog->SetSecurityManager(m);
  TzelAuditLog& log = *m->AuditLog();
  const std::size_t before = log.ReadPage({}, 0, 100).size();

  dialog->Execute();
  host.Render();
  for (const char* current : {"a wrong guess", "old secret 1"}) {
    host.Type("edCurrentPassword", current);
    host.Type("edNewPassword", "new secret 22");
    host.Type("edConfirmPassword", "new secret 22");
    host.Click("btOK");
  }
  const std::vector<TzelAuditEntry> entries = log.ReadPage({}, 0, 100);  // newest first
  ASSERT_EQ(entries.size(), before + 2);
  EXPECT_EQ(entries[1].Action, audit_action::SignInFailed);
  EXPECT_EQ(entries[1].Details, audit_reason::WrongCurrentPassword);
  EXPECT_EQ(entries[0].Action, audit_action::PasswordChanged);
  for (int i : {0, 1}) {
    EXPECT_EQ(entries[i].UserName, "anna");
    EXPECT_EQ(entries[i].Address, "10.0.0.9");
    EXPECT_EQ(entries[i].Subject, "anna");
  }
  for (const TzelAuditEntry& e : entries) {
    const std::string all = e.Subject + e.Details + e.UserName;
    for (const char* secret : {"secret", "wrong guess", "$argon2"}) EXPECT_EQ(all.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace quelm
