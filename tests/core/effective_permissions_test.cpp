// EffectivePermissions and HoldersOf against UserHasPermission and against a
// plain model of the link rows, on random companies: repeated rows, names
// differing only in letter case, empty and null names.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/rtl/MemDS.h>
#include "tests/core/CoreTestSupport.h"

namespace quelm {
namespace {

using testing_support::SecurityDb;
using testing_support::SharedServices;

// A cell of a link row; null reads as "" through the bindings.
struct TName {
  bool Null = false;
  std::string Text;
};
struct TLink {
  TName Owner;
  TName Other;
};
struct TCompany {
  std::vector<TLink> UserGrants;   // user, permission
  std::vector<TLink> GroupGrants;  // group, permission
  std::vector<TLink> Members;      // user, group
};

// Names that collide by letter case, and the empty name.
const std::vector<std::string> kUsers = {"anna", "Anna", "ANNA", "bob", ""};
const std::vector<std::string> kGroups = {"Staff", "staff", "Managers", ""};
const std::vector<std::string> kPermissions = {"EditSalary", "editsalary", "ViewSalary", ""};

TCompany RandomCompany(std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& names) {
    TName n;
    n.Null = std::uniform_int_distribution<int>(0, 19)(rng) == 0;
    if (!n.Null) n.Text = names[std::uniform_int_distribution<std::size_t>(0, names.size() - 1)(rng)];
    return n;
  };
  auto links = [&](const std::vector<std::string>& owners, const std::vector<std::string>& others) {
    std::vector<TLink> l(std::uniform_int_distribution<std::size_t>(0, 14)(rng));
    for (TLink& link : l) link = {pick(owners), pick(others)};
    // Repeat some rows exactly.
    for (std::size_t i = 0, n = l.size() / 3; i < n; ++i) l.push_back(l[i]);
    return l;
  };
  return {links(kUsers, kPermissions), links(kGroups, kPermissions), links(kUsers, kGroups)};
}

// What the rows say, read without the manager: exact names, a membership
// without a group name names no group, "" is nobody and nothing.
TzelPermissionSourceMap ModelOf(const TCompany& c, const std::string& user) {
  TzelPermissionSourceMap m;
  if (user.empty()) return m;
  for (const TLink& g : c.UserGrants)
    if (g.Owner.Text == user && !g.Other.Text.empty()) m[g.Other.Text].Direct = true;
  for (const TLink& mem : c.Members) {
    if (mem.Owner.Text != user || mem.Other.Text.empty()) continue;
    for (const TLink& g : c.GroupGrants)
      if (g.Owner.Text == mem.Other.Text && !g.Other.Text.empty()) m[g.Other.Text].Groups.insert(mem.Other.Text);
  }
  return m;
}

void Fill(TDataSet& ds, const std::string& ownerField, const std::string& otherField, const std::vector<TLink>& rows) {
  if (!ds.Active()) ds.Open();
  for (const TLink& r : rows) {
    ds.Append();
    if (!r.Owner.Null) ds.FieldByName(ownerField).SetAsString(r.Owner.Text);
    if (!r.Other.Null) ds.FieldByName(otherField).SetAsString(r.Other.Text);
    try {
      ds.Post();
    } catch (const EDatabaseError&) {
      ds.Cancel();  // a store with keys keeps one of each; the model still agrees
    }
  }
  ds.Close();
}

// The rows a store kept, read back, so the model sees what the manager sees.
std::vector<TLink> ReadBack(TDataSet& ds, const std::string& ownerField, const std::string& otherField) {
  std::vector<TLink> rows;
  ds.Open();
  for (ds.First(); !ds.Eof(); ds.Next())
    rows.push_back({{ds.FieldByName(ownerField).IsNull(), ds.FieldByName(ownerField).AsString()},
                    {ds.FieldByName(otherField).IsNull(), ds.FieldByName(otherField).AsString()}});
  ds.Close();
  return rows;
}

TCompany Store(TzelSecurityManager& m, const TCompany& c) {
  auto& up = m.UserBindary().UserPermissions();
  auto& gp = m.GroupBindary().GroupPermissions();
  auto& mem = m.GroupBindary().GroupMembershipBindary();
  Fill(up.RequireDataSet(), up.UserNameField(), up.PermissionField(), c.UserGrants);
  Fill(gp.RequireDataSet(), gp.GroupNameField(), gp.PermissionField(), c.GroupGrants);
  Fill(mem.RequireDataSet(), mem.UserNameField(), mem.GroupNameField(), c.Members);
  return {ReadBack(up.RequireDataSet(), up.UserNameField(), up.PermissionField()),
          ReadBack(gp.RequireDataSet(), gp.GroupNameField(), gp.PermissionField()),
          ReadBack(mem.RequireDataSet(), mem.UserNameField(), mem.GroupNameField())};
}

void ExpectAgreement(TzelSecurityManager& m, const TCompany& stored, int seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<TzelPermissionSourceMap> byUser;
  for (const std::string& user : kUsers) {
    const TzelPermissionSourceMap effective = m.EffectivePermissions(user);
    EXPECT_EQ(effective, ModelOf(stored, user)) << "user '" << user << "'";
    for (const std::string& p : kPermissions)
      EXPECT_EQ(effective.count(p) == 1, m.UserHasPermission(user, p)) << user << " / " << p;
    std::set<std::string> names;
    for (const auto& [p, sources] : effective) names.insert(p);
    EXPECT_EQ(m.HeldPermissions(user), names);
    byUser.push_back(effective);
  }
  for (const std::string& p : kPermissions) {
    TzelPermissionSourceMap expected;
    for (std::size_t u = 0; u < kUsers.size(); ++u)
      if (auto it = byUser[u].find(p); it != byUser[u].end()) expected[kUsers[u]] = it->second;
    EXPECT_EQ(m.HoldersOf(p), expected) << "permission '" << p << "'";
  }
}

// Link tables in memory: no keys, so rows repeat and names may be null.
struct TMemoryManager {
  TMemoryManager() {
    auto wire = [&](TzelBindary& b, const std::string& a, const std::string& c) {
      auto* ds = new TMemDataSet(M.get());
      ds->AddFieldDef(a, TFieldType::ftString, 100);
      ds->AddFieldDef(c, TFieldType::ftString, 100);
      auto* src = new TDataSource(M.get());
      src->SetDataSet(ds);
      b.SetDataSource(src);
    };
    auto& up = M->UserBindary().UserPermissions();
    up.SetUserNameField("U");
    up.SetPermissionField("P");
    wire(up, "U", "P");
    auto& gp = M->GroupBindary().GroupPermissions();
    gp.SetGroupNameField("G");
    gp.SetPermissionField("P");
    wire(gp, "G", "P");
    auto& mem = M->GroupBindary().GroupMembershipBindary();
    mem.SetUserNameField("U");
    mem.SetGroupNameField("G");
    wire(mem, "U", "G");
  }
  std::unique_ptr<TzelSecurityManager> M = std::make_unique<TzelSecurityManager>(nullptr, SharedServices());
};

TEST(EffectivePermissions, AgreeWithUserHasPermissionOnRandomCompaniesInMemory) {
  for (int seed = 1; seed <= 150; ++seed) {
    std::mt19937 rng(static_cast<unsigned>(seed));
    TMemoryManager mm;
    const TCompany stored = Store(*mm.M, RandomCompany(rng));
    ExpectAgreement(*mm.M, stored, seed);
  }
}

class EffectivePermissionsOnSQLite : public SecurityDb {};

TEST_F(EffectivePermissionsOnSQLite, AgreeWithUserHasPermissionOnRandomCompanies) {
  for (int seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(static_cast<unsigned>(1000 + seed));
    auto m = OtherSession();
    for (const char* table : {"UserPermissions", "GroupPermissions", "GroupMembers"})
      FConnection->ExecuteScript(std::string("DELETE FROM \"") + table + "\";");
    const TCompany stored = Store(*m, RandomCompany(rng));
    ExpectAgreement(*m, stored, seed);
  }
}

TEST_F(EffectivePermissionsOnSQLite, NameEverySourceOfAPermission) {
  auto& up = Users().UserPermissions();
  auto& gp = Groups().GroupPermissions();
  auto& mem = Groups().GroupMembershipBindary();
  ASSERT_TRUE(up.GrantPermission("anna", "EditSalary"));
  ASSERT_TRUE(gp.GrantPermission("Staff", "EditSalary"));
  ASSERT_TRUE(gp.GrantPermission("Managers", "EditSalary"));
  ASSERT_TRUE(gp.GrantPermission("Managers", "ViewSalary"));
  ASSERT_TRUE(mem.AddMember("anna", "Staff"));
  ASSERT_TRUE(mem.AddMember("anna", "Managers"));
  ASSERT_TRUE(mem.AddMember("bob", "Managers"));

  const TzelPermissionSourceMap anna = M().EffectivePermissions("anna");
  EXPECT_EQ(anna, (TzelPermissionSourceMap{{"EditSalary", {true, {"Managers", "Staff"}}},
                                           {"ViewSalary", {false, {"Managers"}}}}));
  EXPECT_EQ(M().HoldersOf("EditSalary"), (TzelPermissionSourceMap{{"anna", {true, {"Managers", "Staff"}}},
                                                                   {"bob", {false, {"Managers"}}}}));
  EXPECT_TRUE(M().EffectivePermissions("nobody").empty());
  EXPECT_TRUE(M().HoldersOf("Unknown").empty());
}

TEST_F(EffectivePermissionsOnSQLite, CountUsersWithoutCountsTheUserRecordsNotHoldingItAndLeavesTheUsersAlone) {
  TDataSet& users = DataSetOf(Users());
  users.Open();
  for (const char* name : {"anna", "bob", "carl", "dora"}) {
    users.Append();
    users.FieldByName(Users().UserNameField()).SetAsString(name);
    users.Post();
  }
  ASSERT_TRUE(Users().UserPermissions().GrantPermission("anna", "EditSalary"));
  ASSERT_TRUE(Groups().GroupPermissions().GrantPermission("Staff", "EditSalary"));
  ASSERT_TRUE(Groups().GroupMembershipBindary().AddMember("carl", "Staff"));
  ASSERT_TRUE(Groups().GroupMembershipBindary().AddMember("nobody", "Staff"));
  // Open, standing on a record: it stays there.
  users.SetRecNo(3);
  EXPECT_EQ(M().CountUsersWithout("EditSalary"), 2);  // bob, dora
  EXPECT_EQ(users.RecNo(), 3);
  EXPECT_EQ(M().CountUsersWithout("Unknown"), 4);
  // Closed: opened for the count and closed again.
  users.Close();
  EXPECT_EQ(M().CountUsersWithout("EditSalary"), 2);
  EXPECT_FALSE(users.Active());
  // A pending change is not disturbed: no count.
  users.Open();
  users.Edit();
  EXPECT_EQ(M().CountUsersWithout("EditSalary"), std::nullopt);
  EXPECT_EQ(users.State(), TDataSetState::dsEdit);
  users.Cancel();
}

TEST(EffectivePermissions, RaiseLikeUserHasPermissionWhenALinkFieldIsUnbound) {
  TMemoryManager mm;
  mm.M->GroupBindary().GroupMembershipBindary().SetGroupNameField("");
  EXPECT_THROW(mm.M->UserHasPermission("anna", "EditSalary"), Exception);
  EXPECT_THROW(mm.M->EffectivePermissions("anna"), Exception);
  EXPECT_THROW(mm.M->HoldersOf("EditSalary"), Exception);
}

}  // namespace
}  // namespace quelm
