// The rebuilds of the six trees give exactly the trees of the row-by-row
// walk they replace: every user-permission row per user, every group-
// permission row per group, one membership lookup per pair of group and
// user. That walk is transcribed here and both are run on random data.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "SecurityPagesSupport.h"
#include <quelm/platform/rtl/MemDS.h>

namespace quelm::security_test {
namespace {

// A manager over six in-memory tables (no unique keys: duplicates allowed).
struct TMemSecurity {
  TComponent Owner{nullptr};
  TzelSecurityManager* Manager = new TzelSecurityManager(&Owner, SharedServices());
  TMemDataSet* Users = Table("UserName");
  TMemDataSet* UserPerms = Table("UserName", "PermissionName");
  TMemDataSet* Groups = Table("GroupName");
  TMemDataSet* GroupPerms = Table("GroupName", "PermissionName");
  TMemDataSet* Members = Table("UserName", "GroupName");
  TMemDataSet* Perms = Table("PermissionName");

  TMemSecurity() {
    TzelUserBindary& ub = Manager->UserBindary();
    ub.SetDataSource(Source(Users));
    ub.SetUserNameField("UserName");
    ub.UserPermissions().SetDataSource(Source(UserPerms));
    ub.UserPermissions().SetUserNameField("UserName");
    ub.UserPermissions().SetPermissionField("PermissionName");
    TzelGroupBindary& gb = Manager->GroupBindary();
    gb.SetDataSource(Source(Groups));
    gb.SetGroupNameField("GroupName");
    gb.GroupPermissions().SetDataSource(Source(GroupPerms));
    gb.GroupPermissions().SetGroupNameField("GroupName");
    gb.GroupPermissions().SetPermissionField("PermissionName");
    gb.GroupMembershipBindary().SetDataSource(Source(Members));
    gb.GroupMembershipBindary().SetUserNameField("UserName");
    gb.GroupMembershipBindary().SetGroupNameField("GroupName");
    Manager->PermissionBindary().SetDataSource(Source(Perms));
    Manager->PermissionBindary().SetItemField("PermissionName");
  }
  TMemDataSet* Table(const char* a, const char* b = nullptr) {
    auto* t = new TMemDataSet(&Owner);
    t->AddFieldDef(a, TFieldType::ftString, 100);
    if (b != nullptr) t->AddFieldDef(b, TFieldType::ftString, 100);
    t->Open();
    return t;
  }
  TDataSource* Source(TDataSet* ds) {
    auto* s = new TDataSource(&Owner);
    s->SetDataSet(ds);
    return s;
  }
};

// The six trees of the row-by-row walk.
struct TPlainTrees {
  TComponent Owner{nullptr};
  TIWTreeView* tvUsers = Tree("tvUsers");
  TIWTreeView* tvUserMembers = Tree("tvUserMembers");
  TIWTreeView* tvGroups = Tree("tvGroups");
  TIWTreeView* tvGroupMembers = Tree("tvGroupMembers");
  TIWTreeView* tvPermissions = Tree("tvPermissions");
  TIWTreeView* tvPermGroups = Tree("tvPermGroups");
  TIWTreeView* Tree(const char* name) {
    auto* t = new TIWTreeView(&Owner);
    t->SetName(name);
    return t;
  }
};

TIWTreeViewItem* PlainAdd(TIWTreeView& tree, TIWTreeViewItem* parent, const std::string& caption, const char* image,
                          bool childImages) {
  TIWTreeViewItem* item = tree.Items().Add(parent);
  item->SetCaption(caption);
  item->KeyList().Add(caption);
  item->SetName(tree.HTMLName() + std::to_string(item->Index()));
  item->SetImageFile(image);
  if (childImages) {
    item->SetExpandedImageFile(image);
    item->SetCollapsedImageFile(image);
  }
  return item;
}

void PlainRefreshUsers(TzelSecurityManager& m, TPlainTrees& t) {
  t.tvUsers->Items().Clear();
  t.tvUserMembers->Items().Clear();
  TzelUserBindary& ub = m.UserBindary();
  TDataSet& users = ub.RequireDataSet();
  TDataSet& up = ub.UserPermissions().RequireDataSet();
  users.First();
  while (!users.Eof()) {
    PlainAdd(*t.tvUserMembers, nullptr, users.FieldByName(ub.UserNameField()).AsString(), "/files/user.gif", false);
    TIWTreeViewItem* root =
        PlainAdd(*t.tvUsers, nullptr, users.FieldByName(ub.UserNameField()).AsString(), "/files/user.gif", true);
    up.First();
    while (!up.Eof()) {
      if (up.FieldByName(ub.UserPermissions().UserNameField()).AsString() == root->KeyList()[0])
        PlainAdd(*t.tvUsers, root, up.FieldByName(ub.UserPermissions().PermissionField()).AsString(),
                 "/files/permission.gif", false);
      up.Next();
    }
    users.Next();
  }
}

void PlainRefreshGroups(TzelSecurityManager& m, TPlainTrees& t) {
  t.tvGroups->Items().Clear();
  t.tvGroupMembers->Items().Clear();
  TzelGroupBindary& gb = m.GroupBindary();
  TDataSet& groups = gb.RequireDataSet();
  TDataSet& gp = gb.GroupPermissions().RequireDataSet();
  groups.First();
  while (!groups.Eof()) {
    PlainAdd(*t.tvGroupMembers, nullptr, groups.FieldByName(gb.GroupNameField()).AsString(), "/files/groups.gif", true);
    TIWTreeViewItem* root =
        PlainAdd(*t.tvGroups, nullptr, groups.FieldByName(gb.GroupNameField()).AsString(), "/files/groups.gif", true);
    gp.First();
    while (!gp.Eof()) {
      if (gp.FieldByName(gb.GroupPermissions().GroupNameField()).AsString() == root->KeyList()[0])
        PlainAdd(*t.tvGroups, root, gp.FieldByName(gb.GroupPermissions().PermissionField()).AsString(),
                 "/files/permission.gif", false);
      gp.Next();
    }
    groups.Next();
  }
}

void PlainRefreshPermissions(TzelSecurityManager& m, TPlainTrees& t) {
  t.tvPermissions->Items().Clear();
  t.tvPermGroups->Items().Clear();
  TzelPermissionBindary& pb = m.PermissionBindary();
  TDataSet& perms = pb.RequireDataSet();
  // One item per permission name, at its first row.
  std::vector<std::string> shown;
  perms.First();
  while (!perms.Eof()) {
    const std::string name = perms.FieldByName(pb.GetPermissionField()).AsString();
    if (std::find(shown.begin(), shown.end(), name) == shown.end()) {
      shown.push_back(name);
      PlainAdd(*t.tvPermissions, nullptr, name, "/files/permission.gif", false);
      PlainAdd(*t.tvPermGroups, nullptr, name, "/files/permission.gif", false);
    }
    perms.Next();
  }
}

void PlainRefreshMembership(TzelSecurityManager& m, TPlainTrees& t) {
  const int groupCount = t.tvGroupMembers->Items().Count();
  for (int g = 0; g < groupCount; ++g) {
    TIWTreeViewItem* group = t.tvGroupMembers->Items()[g];
    const int userCount = t.tvUserMembers->Items().Count();
    for (int u = 0; u < userCount; ++u) {
      TIWTreeViewItem* user = t.tvUserMembers->Items()[u];
      if (m.GroupBindary().GroupMembershipBindary().LocateKey(
              TVariant(std::vector<TVariant>{TVariant(user->KeyList()[0]), TVariant(group->KeyList()[0])})))
        PlainAdd(*t.tvGroupMembers, group, user->KeyList()[0], "/files/user.gif", false);
    }
  }
}

// Everything an item shows or carries, one line per item.
std::vector<std::string> Describe(const TIWTreeView& tree) {
  std::vector<std::string> lines;
  for (const auto& item : tree.Items())
    lines.push_back(std::to_string(item->Index()) + "|" + item->Caption() + "|" + item->KeyList().Join(",") + "#" +
                    std::to_string(item->KeyList().Count()) + "|" + item->Name() + "|" + item->ImageFile() + "|" +
                    item->ExpandedImageFile() + "|" + item->CollapsedImageFile() + "|" + item->FontColor() + "|" +
                    (item->Parent() ? std::to_string(item->Parent()->Index()) : "-"));
  return lines;
}

void ExpectSameTrees(const TIWSecDlgForm& form, const TPlainTrees& plain, const std::string& where) {
  EXPECT_EQ(Describe(*form.tvUsers), Describe(*plain.tvUsers)) << where;
  EXPECT_EQ(Describe(*form.tvUserMembers), Describe(*plain.tvUserMembers)) << where;
  EXPECT_EQ(Describe(*form.tvGroups), Describe(*plain.tvGroups)) << where;
  EXPECT_EQ(Describe(*form.tvGroupMembers), Describe(*plain.tvGroupMembers)) << where;
  EXPECT_EQ(Describe(*form.tvPermissions), Describe(*plain.tvPermissions)) << where;
  EXPECT_EQ(Describe(*form.tvPermGroups), Describe(*plain.tvPermGroups)) << where;
}

void Fill(TDataSet& ds, std::mt19937& rng, int maxRows, const std::vector<std::string>& a,
          const std::vector<std::string>* b = nullptr) {
  ds.Close();
  ds.Open();
  while (!ds.IsEmpty()) ds.Delete();
  const int rows = std::uniform_int_distribution<int>(0, maxRows)(rng);
  for (int i = 0; i < rows; ++i) {
    ds.Append();
    ds.Fields(0).SetAsString(a[std::uniform_int_distribution<std::size_t>(0, a.size() - 1)(rng)]);
    if (b != nullptr) ds.Fields(1).SetAsString((*b)[std::uniform_int_distribution<std::size_t>(0, b->size() - 1)(rng)]);
    ds.Post();
  }
}

class SecurityRebuilds : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSecurityCoreClasses();
    Form = new TIWSecDlgForm(Host.Application());
    Form->SetSecurityManager(Data.Manager);
  }
  void RunBoth() {
    Form->RefreshUsers();
    Form->RefreshGroups();
    Form->RefreshPermissions();
    Form->RefreshMembership();
    PlainRefreshUsers(*Data.Manager, Plain);
    PlainRefreshGroups(*Data.Manager, Plain);
    PlainRefreshPermissions(*Data.Manager, Plain);
    PlainRefreshMembership(*Data.Manager, Plain);
  }

  TIWTestHost Host;
  TMemSecurity Data;
  TPlainTrees Plain;
  TIWSecDlgForm* Form = nullptr;
};

TEST_F(SecurityRebuilds, SameTreesAsTheRowByRowWalkOnRandomData) {
  // Names that repeat, differ only in case or by a blank, or are empty; link
  // rows naming owners and permissions that do not exist.
  const std::vector<std::string> users = {"anna", "Anna", "ANNA", "ben", "anna ", "", "carl", "dora"};
  const std::vector<std::string> groups = {"staff", "Staff", "admins", "", "guests", "staff "};
  const std::vector<std::string> perms = {"read", "Read", "write", "admin", "", "ghost"};
  std::mt19937 rng(20261224);
  for (int round = 0; round < 300; ++round) {
    Fill(*Data.Users, rng, 8, users);
    Fill(*Data.Groups, rng, 6, groups);
    Fill(*Data.Perms, rng, 5, perms);
    Fill(*Data.UserPerms, rng, 20, users, &perms);
    Fill(*Data.GroupPerms, rng, 15, groups, &perms);
    Fill(*Data.Members, rng, 20, users, &groups);
    RunBoth();
    ExpectSameTrees(*Form, Plain, "round " + std::to_string(round));
    // A second membership pass over trees that already hold members visits
    // the member items as well; the two still agree.
    Form->RefreshMembership();
    PlainRefreshMembership(*Data.Manager, Plain);
    ExpectSameTrees(*Form, Plain, "second membership pass, round " + std::to_string(round));
    if (HasFailure()) break;
  }
}

TEST_F(SecurityRebuilds, ExactNamesDuplicatesAndGrantsWithoutAPermissionRow) {
  for (const char* u : {"anna", "anna", "Anna"}) AddRow(*Data.Users, {{"UserName", u}});
  AddRow(*Data.Perms, {{"PermissionName", "read"}});
  AddRow(*Data.UserPerms, {{"UserName", "anna"}, {"PermissionName", "read"}});
  AddRow(*Data.UserPerms, {{"UserName", "ANNA"}, {"PermissionName", "write"}});
  AddRow(*Data.UserPerms, {{"UserName", "anna"}, {"PermissionName", "unlisted"}});
  AddRow(*Data.UserPerms, {{"UserName", "nobody"}, {"PermissionName", "read"}});
  AddRow(*Data.Groups, {{"GroupName", "staff"}});
  AddRow(*Data.Groups, {{"GroupName", "empty"}});
  AddRow(*Data.Members, {{"UserName", "anna"}, {"GroupName", "staff"}});
  AddRow(*Data.Members, {{"UserName", "Anna"}, {"GroupName", "staff"}});
  AddRow(*Data.Members, {{"UserName", "anna"}, {"GroupName", "Staff"}});
  Form->RefreshUsers();
  Form->RefreshGroups();
  Form->RefreshPermissions();
  Form->RefreshMembership();
  auto captions = [](const TIWTreeView& tree) {
    std::vector<std::string> c;
    for (const auto& item : tree.Items()) c.push_back(item->Caption());
    return c;
  };
  EXPECT_EQ(captions(*Form->tvUsers),
            (std::vector<std::string>{"anna", "read", "unlisted", "anna", "read", "unlisted", "Anna"}));
  EXPECT_EQ(captions(*Form->tvPermissions), (std::vector<std::string>{"read"}));
  // Members follow tvUserMembers' order, each duplicate root included.
  EXPECT_EQ(captions(*Form->tvGroupMembers), (std::vector<std::string>{"staff", "empty", "anna", "anna", "Anna"}));
  for (const auto& item : Form->tvGroupMembers->Items()) {
    if (item->Index() >= 2) {
      EXPECT_EQ(item->Parent(), Form->tvGroupMembers->Items()[0]);
    }
  }
}

TEST_F(SecurityRebuilds, EmptyUsersAndAFaultyBindingFailLikeTheWalk) {
  AddRow(*Data.UserPerms, {{"UserName", "anna"}, {"PermissionName", "read"}});
  Form->RefreshUsers();
  EXPECT_EQ(Form->tvUsers->Items().Count(), 0);
  EXPECT_EQ(Form->tvUserMembers->Items().Count(), 0);

  // A field the user-permissions table lacks: the error ends the rebuild
  // with the first user's roots in place, as the walk leaves them.
  AddRow(*Data.Users, {{"UserName", "anna"}});
  AddRow(*Data.Users, {{"UserName", "ben"}});
  Data.Manager->UserBindary().UserPermissions().SetPermissionField("Missing");
  EXPECT_THROW(Form->RefreshUsers(), EDatabaseError);
  EXPECT_THROW(PlainRefreshUsers(*Data.Manager, Plain), EDatabaseError);
  EXPECT_EQ(Describe(*Form->tvUsers), Describe(*Plain.tvUsers));
  EXPECT_EQ(Describe(*Form->tvUserMembers), Describe(*Plain.tvUserMembers));
  EXPECT_EQ(Form->tvUsers->Items().Count(), 1);
}

// A permission field the link table lacks is read only for a row that
// matches a root: the rebuild fails at the first root that has one, with the
// roots before it in place, and not at all when no row matches.
TEST_F(SecurityRebuilds, AMissingPermissionFieldFailsOnlyAtTheFirstRootWithARow) {
  struct TCase {
    const char* owner;  // the owner named by the one link row
    bool fails;
    int roots;  // roots of the tree afterwards
  };
  auto failed = [](const std::function<void()>& rebuild) {
    try {
      rebuild();
    } catch (const EDatabaseError&) {
      return true;
    }
    return false;
  };
  auto clear = [](TDataSet& ds) {
    while (!ds.IsEmpty()) ds.Delete();
  };
  TzelUserBindary& ub = Data.Manager->UserBindary();
  TzelGroupBindary& gb = Data.Manager->GroupBindary();
  ub.UserPermissions().SetPermissionField("Missing");
  gb.GroupPermissions().SetPermissionField("Missing");
  for (const TCase& c : {TCase{"a", true, 1}, TCase{"b", true, 2}, TCase{"nobody", false, 2}}) {
    SCOPED_TRACE(c.owner);
    for (TDataSet* ds : {Data.Users, Data.UserPerms, Data.Groups, Data.GroupPerms}) clear(*ds);
    for (const char* name : {"a", "b"}) {
      AddRow(*Data.Users, {{"UserName", name}});
      AddRow(*Data.Groups, {{"GroupName", name}});
    }
    AddRow(*Data.UserPerms, {{"UserName", c.owner}, {"PermissionName", "read"}});
    AddRow(*Data.GroupPerms, {{"GroupName", c.owner}, {"PermissionName", "read"}});

    EXPECT_EQ(failed([&] { Form->RefreshUsers(); }), c.fails);
    EXPECT_EQ(failed([&] { PlainRefreshUsers(*Data.Manager, Plain); }), c.fails);
    EXPECT_EQ(Describe(*Form->tvUsers), Describe(*Plain.tvUsers));
    EXPECT_EQ(Describe(*Form->tvUserMembers), Describe(*Plain.tvUserMembers));
    EXPECT_EQ(Form->tvUsers->Items().Count(), c.roots);

    EXPECT_EQ(failed([&] { Form->RefreshGroups(); }), c.fails);
    EXPECT_EQ(failed([&] { PlainRefreshGroups(*Data.Manager, Plain); }), c.fails);
    EXPECT_EQ(Describe(*Form->tvGroups), Describe(*Plain.tvGroups));
    EXPECT_EQ(Describe(*Form->tvGroupMembers), Describe(*Plain.tvGroupMembers));
    EXPECT_EQ(Form->tvGroups->Items().Count(), c.roots);
  }
}

}  // namespace
}  // namespace quelm::security_test
