// The administration's changes: whole, fresh against other sessions, renames
// that keep their links, and the rules of a required permission. (Each
// statement of each change failing in turn: statement_faults_test.cpp.)
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <quelm/core/Administration.h>
#include <quelm/core/AuditLog.h>
#include "CoreTestSupport.h"

namespace quelm::testing_support {
namespace {

constexpr const char* kAdmin = "SecurityAdmin";
const char* const kTables[] = {"Users", "UserPermissions", "Groups", "GroupPermissions", "GroupMembers", "Permissions"};

using TRow = std::vector<std::pair<std::string, std::string>>;

class Administration : public SQLiteSecurityDb {
 protected:
  void SetUp() override {
    SQLiteSecurityDb::SetUp();
    if (IsSkipped()) return;
    // anna (read, write) in staff and admins; ben in staff; staff (read).
    for (const char* u : {"anna", "ben"}) AddRow(Users(), {{"UserName", u}, {"Enabled", "T"}});
    for (const char* g : {"staff", "admins"}) AddRow(Groups(), {{"GroupName", g}});
    Grant("anna", "read");
    Grant("anna", "write");
    AddRow(Groups().GroupPermissions(), {{"GroupName", "staff"}, {"PermissionName", "read"}});
    Member("anna", "staff");
    Member("ben", "staff");
    Member("anna", "admins");
  }

  static void AddRow(TzelBindary& binding, const TRow& values) {
    TDataSet& ds = binding.RequireDataSet();
    ds.Open();
    ds.Append();
    for (const auto& [field, value] : values) ds.FieldByName(field).SetAsString(value);
    ds.Post();
  }
  void Grant(const std::string& user, const std::string& permission) {
    AddRow(Users().UserPermissions(), {{"UserName", user}, {"PermissionName", permission}});
  }
  void Member(const std::string& user, const std::string& group) {
    AddRow(Groups().GroupMembershipBindary(), {{"UserName", user}, {"GroupName", group}});
  }

  // Every row of the six tables, read through a connection of its own.
  std::map<std::string, std::vector<std::string>> Snapshot() const {
    auto c = TSQLiteConnection::Open(FPath);
    std::map<std::string, std::vector<std::string>> all;
    for (const char* table : kTables) {
      TSQLiteDataSet ds(nullptr);
      ds.SetConnection(c);
      ds.SetTableName(table);
      ds.Open();
      for (ds.First(); !ds.Eof(); ds.Next()) {
        std::string row;
        for (int i = 0; i < ds.FieldCount(); ++i) row += (i ? "|" : "") + ds.Fields(i).AsString();
        all[table].push_back(row);
      }
    }
    return all;
  }

  // Puts the users dataset into the edit state on `user`.
  TDataSet& EditUser(const std::string& user) {
    TDataSet& ds = DataSetOf(Users());
    ds.Open();
    EXPECT_TRUE(Users().LocateKey(TVariant(user)));
    ds.Edit();
    return ds;
  }
};

// --- Whole changes ---------------------------------------------------------

// Each of these failing at any statement: statement_faults_test.cpp.
TEST_F(Administration, ARemovalTakesTheUsersLinksAlong) {
  TzelAdministration admin(M());
  EXPECT_TRUE(admin.RemoveUser("anna"));
  EXPECT_FALSE(admin.UserExists("anna"));
  EXPECT_FALSE(Users().UserPermissions().HasPermission("anna", "read"));
  EXPECT_FALSE(Groups().GroupMembershipBindary().IsMember("anna", "admins"));
  EXPECT_TRUE(Groups().GroupMembershipBindary().IsMember("ben", "staff"));
}

TEST_F(Administration, ARenameTakesTheUsersLinksAlong) {
  TDataSet& ds = EditUser("anna");
  ds.FieldByName("UserName").SetAsString("anna.old");
  ds.FieldByName("FullName").SetAsString("Anna Old");
  TzelAdministration(M()).PostUser("anna");
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  // Everything under the new name, nothing under the old.
  auto other = OtherSession();
  EXPECT_TRUE(other->UserHasPermission("anna.old", "write"));
  EXPECT_TRUE(other->UserHasPermission("anna.old", "read"));
  EXPECT_TRUE(other->GroupBindary().GroupMembershipBindary().IsMember("anna.old", "admins"));
  EXPECT_EQ(other->HeldPermissions("anna"), std::set<std::string>{});
  EXPECT_FALSE(other->GroupBindary().GroupMembershipBindary().IsMember("anna", "staff"));
}

TEST_F(Administration, ARefusedSaveKeepsThePendingRecordAndChangesNothing) {
  // A rename onto a taken name: the store refuses, the edit stays pending.
  TDataSet& ds = EditUser("anna");
  ds.FieldByName("UserName").SetAsString("ben");
  const auto before = Snapshot();
  TzelAdministration admin(M());
  try {
    admin.PostUser("anna");
    ADD_FAILURE() << "a duplicate name was saved";
  } catch (const EDatabaseConstraintError& e) {
    EXPECT_EQ(e.UserMessage(), "A record with this UserName already exists.");
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
  ds.FieldByName("UserName").SetAsString("");
  try {
    admin.PostUser("anna");
    ADD_FAILURE() << "an empty name was saved";
  } catch (const EDatabaseConstraintError& e) {
    EXPECT_EQ(e.UserMessage(), "The user name must not be empty.");
  }
  EXPECT_EQ(Snapshot(), before);
  ds.Cancel();
}

TEST_F(Administration, ARenameDropsLinksAnEarlierAccountLeftUnderTheNewName) {
  Grant("anna.old", "admin");  // left behind by an account removed long ago
  TDataSet& ds = EditUser("anna");
  ds.FieldByName("UserName").SetAsString("anna.old");
  TzelAdministration(M()).PostUser("anna");
  EXPECT_EQ(M().HeldPermissions("anna.old"), (std::set<std::string>{"read", "write"}));
}

TEST_F(Administration, WithoutMembershipFieldsARemovalSkipsTheMemberships) {
  Groups().GroupMembershipBindary().SetUserNameField("");
  Groups().GroupMembershipBindary().SetGroupNameField("");
  TzelAdministration admin(M());
  EXPECT_TRUE(admin.RemoveUser("anna"));
  EXPECT_FALSE(admin.UserExists("anna"));
  EXPECT_FALSE(Users().UserPermissions().HasPermission("anna", "read"));
}

TEST_F(Administration, AGroupRemovalAndRenameTakeItsLinksAlong) {
  TzelAdministration admin(M());
  TDataSet& ds = DataSetOf(Groups());
  ds.Open();
  ASSERT_TRUE(Groups().LocateKey(TVariant("staff")));
  ds.Edit();
  ds.FieldByName("GroupName").SetAsString("team");
  admin.PostGroup("staff");
  EXPECT_TRUE(M().UserHasPermission("ben", "read")) << "through the renamed group";
  EXPECT_TRUE(Groups().GroupMembershipBindary().IsMember("ben", "team"));
  EXPECT_TRUE(admin.RemoveGroup("team"));
  EXPECT_FALSE(M().UserHasPermission("ben", "read"));
  EXPECT_FALSE(Groups().GroupMembershipBindary().IsMember("ben", "team"));
  EXPECT_FALSE(admin.RemoveGroup("team")) << "gone";
}

TEST_F(Administration, EveryChangeLeavesItsAuditEntries) {
  TzelAuditLog& log = *M().AuditLog();
  log.SetRetentionDays(0);
  const std::int64_t last = log.ReadPage({}, 0, 1).empty() ? 0 : log.ReadPage({}, 0, 1)[0].Sequence;
  TzelAdministration admin(M());
  TDataSet& ds = EditUser("anna");
  ds.FieldByName("UserName").SetAsString("anna.b");
  ds.FieldByName("FullName").SetAsString("Anna B");
  Users().StorePassword("a new password");
  admin.PostUser("anna");
  ASSERT_TRUE(admin.RemoveUser("ben"));
  ASSERT_TRUE(admin.RemoveGroup("admins"));
  std::vector<std::string> entries;
  for (const TzelAuditEntry& e : log.ReadPage({}, 0, 100))
    if (e.Sequence > last) entries.insert(entries.begin(), e.Action + " " + e.Subject + " " + e.Details);
  EXPECT_EQ(entries, (std::vector<std::string>{"UserRenamed anna.b from anna", "UserEdited anna.b UserName, FullName",
                                               "PasswordSet anna.b ", "UserRemoved ben ", "GroupRemoved admins "}));
}

// --- Other sessions ----------------------------------------------------------

TEST_F(Administration, LinksForAUserOrGroupRemovedElsewhereStoreNothing) {
  TzelAdministration admin(M());
  ASSERT_TRUE(admin.UserExists("ben"));  // this session has read the rows
  {
    auto other = OtherSession();
    TzelAdministration elsewhere(*other);
    ASSERT_TRUE(elsewhere.RemoveUser("ben"));
    ASSERT_TRUE(elsewhere.RemoveGroup("admins"));
  }
  EXPECT_FALSE(admin.GrantToUser("ben", "read"));
  EXPECT_FALSE(admin.AddMember("ben", "staff"));
  EXPECT_FALSE(admin.AddMember("anna", "admins"));
  EXPECT_FALSE(admin.GrantToGroup("admins", "read"));
  const auto rows = Snapshot();
  for (const std::string& row : rows.at("UserPermissions")) EXPECT_EQ(row.find("ben|"), std::string::npos) << row;
  for (const std::string& row : rows.at("GroupMembers")) EXPECT_EQ(row.find("admins"), std::string::npos) << row;
}

TEST_F(Administration, APasswordChangeEndsTheAccountsOtherSessions) {
  ASSERT_TRUE(Users().AddUser("carl", "Carl", "carl's first"));
  auto laptop = OtherSession();
  auto phone = OtherSession();
  ASSERT_TRUE(laptop->Login("carl", "carl's first").Succeeded());
  ASSERT_TRUE(phone->Login("carl", "carl's first").Succeeded());
  laptop->ModifyPassword("carl's second");
  EXPECT_TRUE(laptop->CurrentUserActive()) << "the session that changed it stays";
  EXPECT_FALSE(phone->CurrentUserActive());
  EXPECT_FALSE(phone->SignedIn()) << "ended, not merely paused";

  // By an administrator, through the edit form's save: the same.
  TDataSet& ds = EditUser("carl");
  Users().StorePassword("set by admin");
  TzelAdministration(M()).PostUser("carl");
  EXPECT_FALSE(laptop->CurrentUserActive());
  EXPECT_FALSE(laptop->SignedIn());
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
}

TEST_F(Administration, ARenamedAccountIsFollowedByItsOwnSessionOnly) {
  ASSERT_TRUE(Users().AddUser("carl", "Carl", "carl's first"));
  ASSERT_TRUE(M().Login("carl", "carl's first").Succeeded());
  auto other = OtherSession();
  ASSERT_TRUE(other->Login("carl", "carl's first").Succeeded());
  TDataSet& ds = EditUser("carl");
  ds.FieldByName("UserName").SetAsString("carl.b");
  TzelAdministration(M()).PostUser("carl");
  EXPECT_EQ(M().CurrentUser(), "carl.b");
  EXPECT_TRUE(M().CurrentUserActive());
  EXPECT_FALSE(other->CurrentUserActive());
  EXPECT_FALSE(other->SignedIn());
}

// --- A required permission -------------------------------------------------

class RequiredPermission : public Administration {
 protected:
  void SetUp() override {
    Administration::SetUp();
    if (IsSkipped()) return;
    // The signed-in admin holds SecurityAdmin only through the group admins;
    // dora holds it directly but is disabled.
    ASSERT_TRUE(Users().AddUser("root", "Root", "root's password"));
    AddRow(Users(), {{"UserName", "dora"}, {"Enabled", "F"}});
    Grant("dora", kAdmin);
    AddRow(Groups(), {{"GroupName", "owners"}});
    AddRow(Groups().GroupPermissions(), {{"GroupName", "owners"}, {"PermissionName", kAdmin}});
    Member("root", "owners");
    ASSERT_TRUE(M().Login("root", "root's password").Succeeded());
  }
  std::string Refusal(const std::function<void(TzelAdministration&)>& change) {
    TzelAdministration admin(M(), kAdmin);
    const auto before = Snapshot();
    try {
      change(admin);
    } catch (const EUserError& e) {
      EXPECT_EQ(Snapshot(), before) << e.what();
      return e.what();
    }
    return "(done)";
  }
};

TEST_F(RequiredPermission, NoChangeLocksTheAdministratorsOut) {
  const std::string nobody = "This would leave nobody holding SecurityAdmin.";
  EXPECT_EQ(Refusal([](auto& a) { a.RemoveUser("root"); }), "You cannot remove the account you are signed in with.");
  EXPECT_EQ(Refusal([&](auto& a) {
              TDataSet& ds = EditUser("root");
              ds.FieldByName("Enabled").SetAsString("F");
              a.PostUser("root");
            }),
            "You cannot disable the account you are signed in with.");
  TDataSet& users = DataSetOf(Users());
  EXPECT_EQ(users.State(), TDataSetState::dsEdit) << "the refused edit stays pending";
  users.Cancel();
  EXPECT_EQ(Refusal([](auto& a) { a.RevokeFromGroup("owners", kAdmin); }), nobody);
  EXPECT_EQ(Refusal([](auto& a) { a.RemoveMember("root", "owners"); }), nobody);
  EXPECT_EQ(Refusal([](auto& a) { a.RemoveGroup("owners"); }), nobody);

  // With a second enabled holder, the same changes go through.
  EXPECT_EQ(Refusal([](auto& a) { a.GrantToUser("ben", kAdmin); }), "(done)");
  EXPECT_EQ(Refusal([](auto& a) { a.RemoveMember("root", "owners"); }), "(done)");
  EXPECT_FALSE(M().CurrentUserHasPermission(kAdmin));
}

TEST_F(RequiredPermission, AnAdministratorWhoLostTheRightElsewhereChangesNothing) {
  {
    auto other = OtherSession();
    ASSERT_TRUE(other->GroupBindary().GroupMembershipBindary().RemoveMember("root", "owners"));
  }
  const std::string refusal = "This needs SecurityAdmin, which you do not hold.";
  EXPECT_EQ(Refusal([](auto& a) { a.GrantToUser("ben", "read"); }), refusal);
  EXPECT_EQ(Refusal([](auto& a) { a.RemoveUser("ben"); }), refusal);
  EXPECT_EQ(Refusal([](auto& a) { a.RequireAdministrator(); }), refusal);
  EXPECT_EQ(Refusal([&](auto& a) { a.ChangePolicies([&] { Perms().StorePolicy("P", "", "Form", 0); }); }), refusal);
}

TEST_F(RequiredPermission, WithoutOneOwnAccountsMayGo) {
  EXPECT_TRUE(TzelAdministration(M()).RemoveUser("root"));
}

}  // namespace
}  // namespace quelm::testing_support
