// The core reads a dataset again only when its store changed: repeated
// revocations over an unchanged table cost no re-read, checks and grants read
// their rows by key, and another session's write is still seen by the next
// operation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "CoreTestSupport.h"
#include <quelm/core/FormPolicy.h>
#include <quelm/platform/db/SQLiteDS.h>
#include "tests/support/TestDatabase.h"

namespace quelm::testing_support {
namespace {

class CoreFreshness : public SecurityDb {
 protected:
  void SetUp() override {
    SecurityDb::SetUp();
    if (IsSkipped()) return;
    TCounting grants = CountingDataSet("UserPermissions");
    FGrants = std::move(grants.DataSet);
    FLoads = grants.Loads;
    Users().UserPermissions().DataSource()->SetDataSet(FGrants.get());
  }
  std::unique_ptr<TDataSet> FGrants;
  int* FLoads = nullptr;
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
  EXPECT_EQ(M().HeldPermissions("ann"), (std::set<std::string>{"admin", "write"}));
  EXPECT_EQ(*FLoads, loads) << "a decision reads only its rows, by key";
  // A grant asks the store for its one link: the other session's is seen.
  EXPECT_FALSE(up.GrantPermission("ann", "admin"));
  EXPECT_TRUE(up.GrantPermission("bob", "admin"));
  EXPECT_EQ(*FLoads, loads) << "a grant reads only its link, by key";
  EXPECT_TRUE(other->UserBindary().UserPermissions().HasPermission("bob", "admin"));
  EXPECT_TRUE(other->UserBindary().UserPermissions().RevokePermission("ann", "write"));
  EXPECT_FALSE(M().UserHasPermission("ann", "write"));
  // Rows written elsewhere since the read: read again, once, then by key.
  EXPECT_TRUE(up.RevokePermission("ann", "admin")) << "granted elsewhere, held only by the store";
  EXPECT_FALSE(up.RevokePermission("ann", "write")) << "already gone in the store";
  EXPECT_FALSE(M().UserHasPermission("ann", "admin"));
  EXPECT_EQ(*FLoads, loads + 1);
}

// Every security decision reads just the rows it needs, by key: none of them
// loads a whole table, whether the datasets are closed or held open (as the
// security page holds them), and an open dataset keeps its record.
TEST_F(CoreFreshness, DecisionsReadNoWholeTable) {
  ASSERT_TRUE(Users().AddUser("ann", "", "ann's secret"));
  ASSERT_TRUE(Groups().AddGroup("staff", ""));
  ASSERT_TRUE(Groups().GroupMembershipBindary().AddMember("ann", "staff"));
  ASSERT_TRUE(Groups().GroupPermissions().GrantPermission("staff", "read"));
  ASSERT_TRUE(Users().UserPermissions().GrantPermission("ann", "write"));
  Perms().StorePolicy("write", "edName", "MainForm", 0);
  Perms().StorePolicy("other", "edName", "OtherForm", 0);

  // Every binding's dataset counts its reads.
  std::vector<TCounting> counted;
  std::vector<TzelBindary*> bindings = {&Users(), &Users().UserPermissions(), &Groups(), &Groups().GroupPermissions(),
                                        &Groups().GroupMembershipBindary(), &Perms()};
  for (TzelBindary* b : bindings) {
    counted.push_back(CountingDataSet(TableOf(*b->DataSource()->DataSet())));
    b->DataSource()->SetDataSet(counted.back().DataSet.get());
  }
  TComponent form(nullptr);
  form.SetName("MainForm");
  auto* policy = new TzelFormPolicy(&form);
  policy->SetSecurityManager(&M());

  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "datasets open" : "datasets closed");
    for (auto& c : counted) {
      if (open) {
        c.DataSet->Open();
        c.DataSet->Last();
      }
      *c.Loads = 0;
    }
    ASSERT_TRUE(M().Login("ann", "ann's secret").Succeeded());
    EXPECT_TRUE(M().CurrentUserActive());
    EXPECT_TRUE(M().CurrentUserHasPermission("read"));
    EXPECT_FALSE(M().UserHasPermission("ann", "delete"));
    EXPECT_EQ(M().HeldPermissions("ann"), (std::set<std::string>{"read", "write"}));
    policy->ApplyPolicies();
    ASSERT_EQ(policy->Policies().Count(), 1);
    EXPECT_EQ(policy->Policies().GetItem(0)->PolicyName(), "write");
    for (std::size_t i = 0; i < counted.size(); ++i) {
      TDataSet& ds = *counted[i].DataSet;
      SCOPED_TRACE(TableOf(ds));
      EXPECT_EQ(*counted[i].Loads, 0);
      EXPECT_EQ(ds.Active(), open);
      if (open && i != 0) {
        EXPECT_TRUE(ds.Eof()) << "the cursor stays where it was";
      }
    }
  }
}

// A session's checks inside its request's read snapshot, as the pages make
// them, answer from what they read before while nothing changed; any change
// made by another session counts at its very next check.
TEST_F(SecurityDb, AnotherSessionsChangeCountsAtTheNextCheck) {
  ASSERT_TRUE(Users().AddUser("ann", "", "ann's secret"));
  ASSERT_TRUE(Groups().AddGroup("staff", ""));
  ASSERT_TRUE(Groups().GroupPermissions().GrantPermission("staff", "read"));
  auto other = OtherSession();
  auto sibling = CreateDefaultSecurityManager(FConnection, Services());
  struct TCase {
    const char* Name;
    const char* Permission;
    std::function<void(TzelSecurityManager&)> Give, Take;
  };
  const std::vector<TCase> cases = {
      {"a direct grant", "write",
       [](TzelSecurityManager& m) { ASSERT_TRUE(m.UserBindary().UserPermissions().GrantPermission("ann", "write")); },
       [](TzelSecurityManager& m) { ASSERT_TRUE(m.UserBindary().UserPermissions().RevokePermission("ann", "write")); }},
      {"a membership", "read",
       [](TzelSecurityManager& m) { ASSERT_TRUE(m.GroupBindary().GroupMembershipBindary().AddMember("ann", "staff")); },
       [](TzelSecurityManager& m) {
         ASSERT_TRUE(m.GroupBindary().GroupMembershipBindary().RemoveMember("ann", "staff"));
       }},
      {"a group's grant", "read",
       [](TzelSecurityManager& m) {
         ASSERT_TRUE(m.GroupBindary().GroupMembershipBindary().AddMember("ann", "staff"));
         ASSERT_TRUE(m.GroupBindary().GroupPermissions().RevokePermission("staff", "read"));
         ASSERT_TRUE(m.GroupBindary().GroupPermissions().GrantPermission("staff", "read"));
       },
       [](TzelSecurityManager& m) {
         ASSERT_TRUE(m.GroupBindary().GroupPermissions().RevokePermission("staff", "read"));
         ASSERT_TRUE(m.GroupBindary().GroupMembershipBindary().RemoveMember("ann", "staff"));
         ASSERT_TRUE(m.GroupBindary().GroupPermissions().GrantPermission("staff", "read"));
       }},
  };
  auto check = [&](const std::string& permission, bool expected) {
    TSQLiteReadSnapshot request(FConnection.get());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(M().UserHasPermission("ann", permission), expected);
      EXPECT_EQ(M().HeldPermissions("ann", {permission, "other"}).count(permission), expected ? 1u : 0u);
      EXPECT_EQ(M().HeldPermissions("ann").count(permission), expected ? 1u : 0u);
    }
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    check(c.Permission, false);
    c.Give(*other);
    check(c.Permission, true);
    c.Take(*other);
    check(c.Permission, false);
    // And the same change made by this session itself, and by another
    // session's datasets on this session's own connection.
    c.Give(M());
    check(c.Permission, true);
    c.Take(M());
    check(c.Permission, false);
    c.Give(*sibling);
    check(c.Permission, true);
    c.Take(*sibling);
    check(c.Permission, false);
  }
}

// The answers a session gives again while nothing changed (its account, its
// grants, its form's policies) follow every way the store can change, at
// the very next check: another connection, another process, a script or a
// statement on the session's own connection.
TEST_F(SecurityDb, RememberedAnswersFollowEveryWayTheStoreChanges) {
  ASSERT_TRUE(Users().AddUser("ann", "", "ann's secret"));
  ASSERT_TRUE(Groups().AddGroup("staff", ""));
  ASSERT_TRUE(Groups().GroupPermissions().GrantPermission("staff", "read"));
  ASSERT_TRUE(M().Login("ann", "ann's secret").Succeeded());
  TComponent form(nullptr);
  form.SetName("MainForm");
  auto* policy = new TzelFormPolicy(&form);
  policy->SetSecurityManager(&M());

  struct TRoute {
    const char* Name;
    std::function<void(const std::string&)> Run;
  };
  std::vector<TRoute> routes = {
      {"another connection", [this](const std::string& sql) { FDb->Open()->ExecuteScript(sql); }},
      {"a script on the session's connection", [this](const std::string& sql) { FConnection->ExecuteScript(sql); }},
  };
  if (!FDb->PostgreSQL()) {
    routes.push_back({"another process", [this](const std::string& sql) {
                        test_support::WriteFromAnotherProcess(FDb->Setting(), sql);
                      }});
    routes.push_back({"a statement on the session's connection", [this](const std::string& sql) {
                        std::dynamic_pointer_cast<TSQLiteConnection>(FConnection)->Query(sql, {});
                      }});
  }
  struct TState {
    bool Enabled = true, Write = false, Member = false, Policy = false;
  };
  struct TStep {
    const char* Name;
    const char* Sql;
    std::function<void(TState&)> Apply;
  };
  const std::vector<TStep> steps = {
      {"a grant", R"(INSERT INTO "UserPermissions" ("UserName", "PermissionName") VALUES ('ann', 'write'))",
       [](TState& s) { s.Write = true; }},
      {"a membership", R"(INSERT INTO "GroupMembers" ("UserName", "GroupName") VALUES ('ann', 'staff'))",
       [](TState& s) { s.Member = true; }},
      {"a stored policy",
       R"(INSERT INTO "Permissions" ("PermissionName", "FormName", "Action") VALUES ('audit', 'MainForm', '1:edName'))",
       [](TState& s) { s.Policy = true; }},
      {"disabling", R"(UPDATE "Users" SET "Enabled" = 'F' WHERE "UserName" = 'ann')",
       [](TState& s) { s.Enabled = false; }},
      {"a revocation", R"(DELETE FROM "UserPermissions" WHERE "UserName" = 'ann')", [](TState& s) { s.Write = false; }},
      {"leaving the group", R"(DELETE FROM "GroupMembers" WHERE "UserName" = 'ann')",
       [](TState& s) { s.Member = false; }},
      {"a deleted policy", R"(DELETE FROM "Permissions" WHERE "FormName" = 'MainForm')",
       [](TState& s) { s.Policy = false; }},
      {"enabling", R"(UPDATE "Users" SET "Enabled" = 'T' WHERE "UserName" = 'ann')",
       [](TState& s) { s.Enabled = true; }},
  };
  auto check = [&](const TState& s) {
    for (int i = 0; i < 2; ++i) {
      TSQLiteReadSnapshot request(FConnection.get());
      EXPECT_EQ(M().CurrentUserActive(), s.Enabled);
      EXPECT_EQ(M().UserHasPermission("ann", "write"), s.Write);
      EXPECT_EQ(M().UserHasPermission("ann", "read"), s.Member);
      std::set<std::string> held;
      if (s.Write) held.insert("write");
      if (s.Member) held.insert("read");
      EXPECT_EQ(M().HeldPermissions("ann", {"read", "write", "audit"}), held);
      policy->ApplyPolicies("ann");
      EXPECT_EQ(policy->Policies().Count(), s.Policy ? 1 : 0);
    }
  };
  for (const TRoute& route : routes) {
    SCOPED_TRACE(route.Name);
    TState state;
    check(state);
    for (const TStep& step : steps) {
      SCOPED_TRACE(step.Name);
      route.Run(step.Sql);
      step.Apply(state);
      check(state);
    }
  }
  EXPECT_TRUE(M().SignedIn());
}

// A check made inside a write transaction sees what the transaction wrote,
// and is not given again after the transaction rolled back.
TEST_F(SecurityDb, AnswersReadInsideAWriteAreNotKeptPastIt) {
  ASSERT_TRUE(Users().AddUser("ann", "", "ann's secret"));
  ASSERT_TRUE(M().Login("ann", "ann's secret").Succeeded());
  EXPECT_FALSE(M().UserHasPermission("ann", "write"));
  EXPECT_TRUE(M().HeldPermissions("ann", {"write"}).empty());
  // Written through other datasets on the session's connection, so that
  // only the store tells the change.
  auto sibling = CreateDefaultSecurityManager(FConnection, Services());
  EXPECT_THROW(FConnection->InTransaction([&] {
    ASSERT_TRUE(sibling->UserBindary().UserPermissions().GrantPermission("ann", "write"));
    EXPECT_TRUE(M().UserHasPermission("ann", "write"));
    EXPECT_EQ(M().HeldPermissions("ann", {"write"}).size(), 1u);
    TDataSet& users = DataSetOf(sibling->UserBindary());
    users.Open();
    ASSERT_TRUE(users.Locate("UserName", TVariant(std::string("ann"))));
    users.Edit();
    users.FieldByName("Enabled").SetAsString("F");
    users.Post();
    users.Close();
    EXPECT_FALSE(M().CurrentUserActive());
    throw EDatabaseError("abandoned");
  }),
               EDatabaseError);
  EXPECT_FALSE(M().UserHasPermission("ann", "write"));
  EXPECT_TRUE(M().HeldPermissions("ann", {"write"}).empty());
  EXPECT_TRUE(M().CurrentUserActive());
  // Committed, the same write counts.
  FConnection->InTransaction(
      [&] { ASSERT_TRUE(sibling->UserBindary().UserPermissions().GrantPermission("ann", "write")); });
  EXPECT_TRUE(M().UserHasPermission("ann", "write"));
}

// Swapping a binding's dataset, or a field it reads, is a change too.
TEST_F(SecurityDb, AnswersFollowTheBindings) {
  auto& up = Users().UserPermissions();
  ASSERT_TRUE(up.GrantPermission("ann", "write"));
  EXPECT_TRUE(M().UserHasPermission("ann", "write"));
  EXPECT_FALSE(M().UserHasPermission("ann", "ann"));
  // The same tables in another, empty database.
  test_support::TTestDatabase elsewhere(FDb->PostgreSQL(), "core_other_");
  auto stranger = CreateDefaultSecurityManager(elsewhere.Open(), Services());
  TDataSet* grants = up.DataSource()->DataSet();
  up.DataSource()->SetDataSet(&stranger->UserBindary().UserPermissions().RequireDataSet());
  EXPECT_FALSE(M().UserHasPermission("ann", "write"));
  EXPECT_TRUE(M().HeldPermissions("ann", {"write"}).empty());
  up.DataSource()->SetDataSet(grants);
  EXPECT_TRUE(M().UserHasPermission("ann", "write"));
  EXPECT_EQ(M().HeldPermissions("ann", {"write"}).size(), 1u);
  // Keyed on the user's name twice: every row of ann's holds "ann".
  up.SetPermissionField("UserName");
  EXPECT_TRUE(M().UserHasPermission("ann", "ann"));
  EXPECT_EQ(M().HeldPermissions("ann", {"ann", "write"}), (std::set<std::string>{"ann"}));
  up.SetPermissionField("PermissionName");
  EXPECT_FALSE(M().UserHasPermission("ann", "ann"));
  EXPECT_EQ(M().HeldPermissions("ann", {"ann", "write"}), (std::set<std::string>{"write"}));
}

}  // namespace
}  // namespace quelm::testing_support
