// Shared fixture of the security page tests: one session with the
// application's own page (on which the dialog sits) and a security manager
// over a fresh SQLite database with the default schema. Rows are written
// straight into the datasets, so no test pays for password hashing unless it
// means to.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWDBControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/TestHost.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/security/uIWSecDlg.h>
#include <quelm/security/uIWSecDlgForm.h>
#include "tests/support/HostForm.h"
#include "tests/support/TestSupport.h"

namespace quelm::security_test {

using test_support::THostForm;

using test_support::FreshDbPath;

inline std::shared_ptr<TzelSecurityServices> SharedServices() {
  static auto services = std::make_shared<TzelSecurityServices>();
  return services;
}

using TRow = std::vector<std::pair<std::string, std::string>>;

// Appends and posts one row, leaving the dataset open.
inline void AddRow(TDataSet& ds, const TRow& values) {
  ds.Open();
  ds.Append();
  for (const auto& [field, value] : values) ds.FieldByName(field).SetAsString(value);
  ds.Post();
}

// The values of one column, in dataset order.
inline std::vector<std::string> Column(TDataSet& ds, const std::string& field) {
  std::vector<std::string> values;
  ds.Open();
  for (ds.First(); !ds.Eof(); ds.Next()) values.push_back(ds.FieldByName(field).AsString());
  return values;
}

class SecurityPages : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSecurityCoreClasses();
    FConnection = TSQLiteConnection::Open(FreshDbPath("security_"));
    FHostForm = &FHost.Show<THostForm>();
    FManager = CreateDefaultSecurityManager(FConnection, FHost.Application().SessionOwner(), SharedServices());
    FDialog = new TzelIWSecurityDlg(FHostForm);
    FDialog->SetName("SecurityDlg");
    FDialog->SetSecurityManager(FManager);
  }

  TzelUserBindary& UB() const { return FManager->UserBindary(); }
  TzelGroupBindary& GB() const { return FManager->GroupBindary(); }
  TDataSet& Users() const { return UB().RequireDataSet(); }
  TDataSet& UserPerms() const { return UB().UserPermissions().RequireDataSet(); }
  TDataSet& Groups() const { return GB().RequireDataSet(); }
  TDataSet& GroupPerms() const { return GB().GroupPermissions().RequireDataSet(); }
  TDataSet& Members() const { return GB().GroupMembershipBindary().RequireDataSet(); }
  TDataSet& Perms() const { return FManager->PermissionBindary().RequireDataSet(); }

  void AddUser(const std::string& name, const std::string& password = "") {
    TRow row{{"UserName", name}, {"FullName", name + " full"}, {"Enabled", "T"}};
    if (!password.empty()) row.emplace_back("Password", password);
    AddRow(Users(), row);
  }
  void AddGroup(const std::string& name) { AddRow(Groups(), {{"GroupName", name}, {"GroupDescription", name + " d"}}); }
  void AddPermission(const std::string& name) { AddRow(Perms(), {{"PermissionName", name}, {"FormName", ""}}); }
  void Grant(const std::string& user, const std::string& perm) {
    AddRow(UserPerms(), {{"UserName", user}, {"PermissionName", perm}});
  }
  void GrantGroup(const std::string& group, const std::string& perm) {
    AddRow(GroupPerms(), {{"GroupName", group}, {"PermissionName", perm}});
  }
  void Member(const std::string& user, const std::string& group) {
    AddRow(Members(), {{"UserName", user}, {"GroupName", group}});
  }

  // anna (read, write), ben (none); groups staff (read) with anna and ben,
  // admins (none) with anna; permissions read, write, admin.
  void Seed() {
    AddUser("anna");
    AddUser("ben");
    AddGroup("staff");
    AddGroup("admins");
    AddPermission("read");
    AddPermission("write");
    AddPermission("admin");
    Grant("anna", "read");
    Grant("anna", "write");
    GrantGroup("staff", "read");
    Member("anna", "staff");
    Member("ben", "staff");
    Member("anna", "admins");
  }

  // Opens the administration form through the dialog and renders it.
  TIWSecDlgForm& Open() {
    EXPECT_FALSE(FDialog->Execute());
    FHost.Render();
    auto* form = dynamic_cast<TIWSecDlgForm*>(FHost.ActiveForm());
    EXPECT_NE(form, nullptr);
    return *form;
  }

  std::vector<std::string> Tree(const char* name) const { return FHost.TreeItems(name); }
  bool HasGrant(const std::string& user, const std::string& perm) const {
    return UB().UserPermissions().HasPermission(user, perm);
  }
  bool HasGroupGrant(const std::string& group, const std::string& perm) const {
    return GB().GroupPermissions().HasPermission(group, perm);
  }
  bool IsMember(const std::string& user, const std::string& group) const {
    return GB().GroupMembershipBindary().IsMember(user, group);
  }

  std::shared_ptr<TSQLiteConnection> FConnection;
  TIWTestHost FHost;
  THostForm* FHostForm = nullptr;
  TzelSecurityManager* FManager = nullptr;
  TzelIWSecurityDlg* FDialog = nullptr;
};

inline std::string Highlighted(const std::string& name) {
  return "<span style=\"background-color:blue\">" + name + "</span>";
}

}  // namespace quelm::security_test
