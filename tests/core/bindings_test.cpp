// The bindings' operations over the default SQLite schema: LocateKey, grants,
// memberships, permission checks, stored policies, wiring and its messages.
#include <algorithm>
#include <functional>
#include <vector>

#include <quelm/core/FormPolicy.h>
#include <quelm/platform/rtl/MemDS.h>
#include <quelm/platform/rtl/Streaming.h>
#include "tests/core/CoreTestSupport.h"

namespace quelm {
namespace {

using testing_support::SecurityDb;

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

class BindingsTest : public SecurityDb {
 protected:
  void SetUp() override {
    SecurityDb::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Groups().AddGroup("staff", "Staff"));
    ASSERT_TRUE(Groups().AddGroup("Admins", ""));
    ASSERT_TRUE(Perms().AddPermission("read"));
    ASSERT_TRUE(Perms().AddPermission("write"));
  }
  // Users without hashing cost: the password column is left empty.
  void AddRawUser(const std::string& name) {
    TDataSet& ds = DataSetOf(Users());
    ds.Open();
    ds.Append();
    ds.FieldByName("UserName").SetAsString(name);
    Users().FillNewUserDefaults();
    ds.Post();
    ds.Close();
  }
};

TEST_F(BindingsTest, SchemaIsCreatedOnceAndRefusesDuplicates) {
  // A second manager on the same file re-runs CREATE ... IF NOT EXISTS.
  auto other = OtherSession();
  EXPECT_TRUE(FConnection->TableExists("GroupMembers"));
  EXPECT_FALSE(other->GroupBindary().AddGroup("staff", "again"));

  // The store itself refuses duplicates that bypass the core.
  struct Row {
    TzelBindary* Binding;
    std::vector<std::pair<std::string, std::string>> Values;
    bool Exists;  // added by SetUp already
  };
  const std::vector<Row> rows = {
      {&Groups(), {{"GroupName", "staff"}}, true},
      {&Perms(), {{"PermissionName", "read"}, {"FormName", ""}}, true},
      {&Users().UserPermissions(), {{"UserName", "ann"}, {"PermissionName", "read"}}, false},
      {&Groups().GroupPermissions(), {{"GroupName", "staff"}, {"PermissionName", "read"}}, false},
      {&Groups().GroupMembershipBindary(), {{"UserName", "ann"}, {"GroupName", "staff"}}, false},
  };
  for (const Row& r : rows) {
    TDataSet& ds = DataSetOf(*r.Binding);
    ds.Open();
    for (bool duplicate : {r.Exists, true}) {
      ds.Append();
      for (const auto& [f, v] : r.Values) ds.FieldByName(f).SetAsString(v);
      if (duplicate) {
        EXPECT_THROW(ds.Post(), EDatabaseError) << r.Binding->Path();
        ds.Cancel();
      } else {
        ds.Post();
      }
    }
    ds.Close();
  }
}

TEST_F(BindingsTest, LocateKeyComparesExactlyAndStandsOnTheRecord) {
  AddRawUser("ann");
  AddRawUser("bob");
  TDataSet& ds = DataSetOf(Users());
  ds.Open();
  EXPECT_TRUE(Users().LocateKey(TVariant("bob")));
  EXPECT_EQ(ds.FieldByName("UserName").AsString(), "bob");
  EXPECT_FALSE(Users().LocateKey(TVariant("Bob")));
  EXPECT_FALSE(Users().LocateKey(TVariant("bo")));
  EXPECT_EQ(ds.FieldByName("UserName").AsString(), "bob") << "a miss leaves the cursor where it was";

  auto& members = Groups().GroupMembershipBindary();
  ASSERT_TRUE(members.AddMember("ann", "staff"));
  EXPECT_TRUE(members.LocateKey(TVariant{TVariant("ann"), TVariant("staff")}));
  EXPECT_FALSE(members.LocateKey(TVariant{TVariant("staff"), TVariant("ann")}));
  EXPECT_THROW(members.LocateKey(TVariant("ann")), Exception) << "membership needs both names";

  auto& grants = Users().UserPermissions();
  ASSERT_TRUE(grants.GrantPermission("ann", "write"));
  EXPECT_TRUE(grants.LocateKey(TVariant("ann")));
  EXPECT_TRUE(grants.LocateKey(TVariant{TVariant("ann"), TVariant("write")}));
  EXPECT_FALSE(grants.LocateKey(TVariant{TVariant("ann"), TVariant("read")}));

  EXPECT_TRUE(Perms().LocateKey(TVariant("read")));
  EXPECT_FALSE(Perms().LocateKey(TVariant("READ")));
}

// Grants and memberships: added once, refused when present, removed once.
TEST_F(BindingsTest, LinksAreAddedOnceAndRemovedOnce) {
  struct Link {
    const char* Name;
    std::function<bool(const std::string&, const std::string&)> Add, Remove, Exists;
    std::string Owner;
  };
  auto& up = Users().UserPermissions();
  auto& gp = Groups().GroupPermissions();
  auto& gm = Groups().GroupMembershipBindary();
  const std::vector<Link> links = {
      {"user grant", [&](auto& a, auto& b) { return up.GrantPermission(a, b); },
       [&](auto& a, auto& b) { return up.RevokePermission(a, b); },
       [&](auto& a, auto& b) { return up.HasPermission(a, b); }, "ann"},
      {"group grant", [&](auto& a, auto& b) { return gp.GrantPermission(a, b); },
       [&](auto& a, auto& b) { return gp.RevokePermission(a, b); },
       [&](auto& a, auto& b) { return gp.HasPermission(a, b); }, "staff"},
      {"membership", [&](auto& a, auto& b) { return gm.AddMember(a, b); },
       [&](auto& a, auto& b) { return gm.RemoveMember(a, b); },
       [&](auto& a, auto& b) { return gm.IsMember(a, b); }, "ann"},
  };
  for (const Link& l : links) {
    SCOPED_TRACE(l.Name);
    EXPECT_TRUE(l.Add(l.Owner, "read"));
    EXPECT_FALSE(l.Add(l.Owner, "read")) << "an existing link is refused, not duplicated";
    EXPECT_TRUE(l.Add(l.Owner, "Read")) << "names compare exactly";
    EXPECT_FALSE(l.Add("", "read"));
    EXPECT_FALSE(l.Add(l.Owner, ""));
    EXPECT_TRUE(l.Exists(l.Owner, "read"));
    EXPECT_TRUE(l.Remove(l.Owner, "read"));
    EXPECT_FALSE(l.Exists(l.Owner, "read"));
    EXPECT_FALSE(l.Remove(l.Owner, "read")) << "nothing left to remove";
    EXPECT_TRUE(l.Exists(l.Owner, "Read"));
  }
}

TEST_F(BindingsTest, AnOperationClosesOnlyWhatItOpened) {
  auto& up = Users().UserPermissions();
  TDataSet& ds = DataSetOf(up);
  ASSERT_FALSE(ds.Active());
  EXPECT_TRUE(up.GrantPermission("ann", "read"));
  EXPECT_FALSE(ds.Active());
  EXPECT_TRUE(up.LocateKey(TVariant("ann")));
  EXPECT_FALSE(ds.Active());

  ds.Open();
  EXPECT_TRUE(up.RevokePermission("ann", "read"));
  EXPECT_TRUE(ds.Active());
  EXPECT_EQ(ds.RecordCount(), 0);
}

// An operation that fails half-way still closes what it opened, and leaves an
// open dataset open and in the browse state.
TEST_F(BindingsTest, AFailedOperationLeavesTheDatasetAsItWas) {
  AddRawUser("ann");
  RefuseInserts("UserPermissions");
  struct Case {
    const char* What;
    TzelBindary* Binding;
    std::function<void()> Run;
  };
  auto& members = Groups().GroupMembershipBindary();
  const std::vector<Case> cases = {
      {"write refused by the store", &Users().UserPermissions(),
       [&] { Users().UserPermissions().GrantPermission("ann", "read"); }},
      {"field-name property empty", &members,
       [&] {
         members.SetGroupNameField("");
         members.AddMember("ann", "staff");
       }},
      {"field missing from the dataset", &Perms(),
       [&] {
         Perms().SetActionField("NoSuchColumn");
         Perms().StorePolicy("P", "", "MainForm", 0);
       }},
      {"password field missing", &Users(),
       [&] {
         Users().SetPasswordField("NoSuchColumn");
         M().Login("ann", "x");
       }},
  };
  for (bool openBefore : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (openBefore ? ", open before" : ", closed before"));
      TDataSet& ds = DataSetOf(*c.Binding);
      if (openBefore) ds.Open();
      EXPECT_ANY_THROW(c.Run());
      EXPECT_EQ(ds.Active(), openBefore);
      if (openBefore) {
        EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
        ds.Close();
      }
      members.SetGroupNameField("GroupName");
      Perms().SetActionField("Action");
      Users().SetPasswordField("Password");
    }
}

TEST_F(BindingsTest, OperationsRefuseADatasetWithAPendingChange) {
  TDataSet& ds = DataSetOf(Groups());
  ds.Open();
  ds.Append();
  ds.FieldByName("GroupName").SetAsString("half-typed");
  EXPECT_THROW(Groups().LocateKey(TVariant("staff")), Exception);
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert) << "the pending record is neither posted nor lost";
  ds.Cancel();
}

TEST_F(BindingsTest, AnOtherSessionsGrantIsSeenAtOnce) {
  AddRawUser("ann");
  auto& up = Users().UserPermissions();
  DataSetOf(up).Open();  // this session's view, read before the other's write
  auto other = OtherSession();
  ASSERT_TRUE(other->UserBindary().UserPermissions().GrantPermission("ann", "write"));
  EXPECT_TRUE(M().UserHasPermission("ann", "write"));
  EXPECT_FALSE(up.GrantPermission("ann", "write")) << "refused, not a duplicate-key error";
}

TEST_F(BindingsTest, PermissionsAreHeldDirectlyOrThroughAGroup) {
  AddRawUser("ann");
  AddRawUser("bob");
  ASSERT_TRUE(Users().UserPermissions().GrantPermission("ann", "read"));
  ASSERT_TRUE(Groups().GroupPermissions().GrantPermission("staff", "write"));
  ASSERT_TRUE(Groups().GroupMembershipBindary().AddMember("bob", "staff"));
  ASSERT_TRUE(Groups().GroupPermissions().GrantPermission("Admins", "admin"));

  struct Case {
    const char* User;
    const char* Permission;
    bool Held;
  };
  for (const Case& c : std::vector<Case>{{"ann", "read", true},
                                         {"ann", "write", false},
                                         {"bob", "write", true},  // only through staff
                                         {"bob", "read", false},
                                         {"bob", "admin", false},  // a group bob is not in
                                         {"Bob", "write", false},
                                         {"bob", "Write", false},
                                         {"", "read", false},
                                         {"nobody", "write", false}})
    EXPECT_EQ(M().UserHasPermission(c.User, c.Permission), c.Held) << c.User << " / " << c.Permission;
}

// ---------------------------------------------------------------------------
// Stored policies

class PolicyStoreTest : public BindingsTest {
 protected:
  void SetUp() override {
    BindingsTest::SetUp();
    if (IsSkipped()) return;
    FPolicy = std::make_unique<TzelFormPolicy>(nullptr);
    FPolicy->SetSecurityManager(&M());
  }
  std::unique_ptr<TzelFormPolicy> FPolicy;
};

TEST_F(PolicyStoreTest, LoadPoliciesGivesBackExactlyWhatWasStored) {
  struct Stored {
    std::string Name;
    std::vector<std::string> Components;
    std::uint8_t Kind;
  };
  const std::vector<Stored> stored = {
      {"NoKind", {}, 255},
      {"Buttons", {"IWButton1", "IWEdit1"}, 0},
      {"Twice", {"IWEdit1", "IWEdit1"}, 3},
      {"Hide:me", {"Tab,"}, 1},  // a colon in the name, nothing is parsed from it
      {"Colons", {"12:a", ":", "b:"}, 0},  // only the first colon of the action is the kind's
  };
  for (const Stored& s : stored) {
    TStringList list;
    for (const auto& c : s.Components) list.Add(c);
    Perms().StorePolicy(s.Name, list.Join(","), "MainForm", s.Kind);
  }
  Perms().StorePolicy("Other", "X", "OtherForm", 2);
  // Storing again updates, never duplicates.
  Perms().StorePolicy("Buttons", "IWButton1,IWEdit1", "MainForm", 0);

  FPolicy->LoadPolicies("MainForm");
  TzelPolicy& p = FPolicy->Policies();
  // The default permissions dataset reads in name order, without regard to case.
  std::vector<Stored> expected = stored;
  std::sort(expected.begin(), expected.end(),
            [](const Stored& a, const Stored& b) { return LowerCase(a.Name) < LowerCase(b.Name); });
  ASSERT_EQ(p.Count(), static_cast<int>(stored.size()));
  for (int i = 0; i < p.Count(); ++i) {
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(p.GetItem(i)->PolicyName(), expected[i].Name);
    EXPECT_EQ(p.GetItem(i)->PolicyKind(), expected[i].Kind);
    if (expected[i].Name != "Hide:me") {
      EXPECT_EQ(p.GetItem(i)->ComponentNames().Items(), expected[i].Components);
    }
  }
  EXPECT_EQ(p.GetItem(2)->ComponentNames().Join(","), "Tab,");  // Hide:me
  EXPECT_EQ(p.GetItem(0)->Collection()->GetOwner(), static_cast<TPersistent*>(FPolicy.get()));

  FPolicy->LoadPolicies("mainform");
  EXPECT_EQ(FPolicy->Policies().Count(), 0) << "form names compare exactly";
}

TEST_F(PolicyStoreTest, DeletePolicyRemovesOnlyThatPolicyAtOnce) {
  Perms().StorePolicy("read", "IWEdit1", "MainForm", 0);  // same name as a plain permission
  Perms().StorePolicy("read", "IWEdit1", "OtherForm", 0);
  Perms().StorePolicy("write", "IWEdit2", "MainForm", 1);
  FPolicy->LoadPolicies("MainForm");
  ASSERT_EQ(FPolicy->Policies().Count(), 2);

  FPolicy->DeletePolicy("MainForm", "read");
  EXPECT_EQ(FPolicy->Policies().Count(), 2) << "the collection is not touched";
  EXPECT_TRUE(Perms().LocateKey(TVariant("read")));  // the plain permission stays
  auto check = std::make_unique<TzelFormPolicy>(nullptr);
  check->SetSecurityManager(&M());
  check->LoadPolicies("MainForm");
  ASSERT_EQ(check->Policies().Count(), 1);
  EXPECT_EQ(check->Policies().GetItem(0)->PolicyName(), "write");
  check->LoadPolicies("OtherForm");
  EXPECT_EQ(check->Policies().Count(), 1);
}

// Plain permissions are the rows without a form name; no policy can be stored
// there, so none is found or deleted there either.
TEST_F(PolicyStoreTest, AnEmptyFormNameNamesNoPolicies) {
  Perms().StorePolicy("read", "IWEdit1", "MainForm", 0);
  EXPECT_NO_THROW(FPolicy->LoadPolicies(""));
  EXPECT_EQ(FPolicy->Policies().Count(), 0);
  FPolicy->DeletePolicy("", "read");
  EXPECT_TRUE(Perms().LocateKey(TVariant("read"))) << "the plain permission stays";
  TDataSet& ds = DataSetOf(Perms());
  ds.Open();
  EXPECT_EQ(ds.RecordCount(), 3);
  ds.Close();

  TComponent unnamed(nullptr);  // a guarded form without a name
  auto* policy = new TzelFormPolicy(&unnamed);
  policy->SetSecurityManager(&M());
  EXPECT_NO_THROW(policy->ApplyPolicies("nobody"));
}

TEST_F(PolicyStoreTest, RefusalsAndDamagedRows) {
  EXPECT_THROW(Perms().StorePolicy("", "", "MainForm", 0), Exception);
  EXPECT_THROW(Perms().StorePolicy("P", "", "", 0), Exception);

  TDataSet& ds = DataSetOf(Perms());
  ds.Open();
  ds.Append();
  ds.FieldByName("PermissionName").SetAsString("Broken");
  ds.FieldByName("FormName").SetAsString("MainForm");
  ds.FieldByName("Action").SetAsString("enable IWEdit1");
  ds.Post();
  ds.Close();
  Perms().StorePolicy("Good", "", "MainForm", 1);
  FPolicy->LoadPolicies("OtherForm");
  EXPECT_EQ(MessageOf([&] { FPolicy->LoadPolicies("MainForm"); }),
            "The stored policy 'Broken' of the form 'MainForm' is damaged.");

  auto lonely = std::make_unique<TzelFormPolicy>(nullptr);
  EXPECT_EQ(MessageOf([&] { lonely->LoadPolicies("MainForm"); }), "You must specify a SecurityManager.");
  EXPECT_EQ(MessageOf([&] { CheckFormPolicyWiring(*lonely); }), "You must specify a SecurityManager.");
}

TEST(PolicyActionEncoding, DecodesOnlyWellFormedActions) {
  struct Case {
    const char* Action;
    bool Ok;
    int Kind;
    const char* List;
  };
  for (const Case& c : std::vector<Case>{{"255:", true, 255, ""},
                                         {"0:IWButton1,IWEdit1", true, 0, "IWButton1,IWEdit1"},
                                         {"3:a:b", true, 3, "a:b"},
                                         {"256:", false, 0, ""},
                                         {":x", false, 0, ""},
                                         {"-1:", false, 0, ""},
                                         {"1x:", false, 0, ""},
                                         {"0001:", false, 0, ""},
                                         {"", false, 0, ""},
                                         {"7", false, 0, ""}}) {
    std::uint8_t kind = 99;
    std::string list;
    ASSERT_EQ(TzelPermissionBindary::DecodePolicyAction(c.Action, kind, list), c.Ok) << c.Action;
    if (c.Ok) {
      EXPECT_EQ(kind, c.Kind);
      EXPECT_EQ(list, c.List);
      EXPECT_EQ(TzelPermissionBindary::EncodePolicyAction(kind, list), c.Action);
    }
  }
}

// ---------------------------------------------------------------------------
// Wiring

// A manager whose six bindings each have their own data source and dataset.
struct WiredManager {
  TComponent Root{nullptr};
  TzelSecurityManager* Manager = new TzelSecurityManager(&Root);
  std::vector<TzelBindary*> Bindings = {
      &Manager->UserBindary(),
      &Manager->UserBindary().UserPermissions(),
      &Manager->GroupBindary(),
      &Manager->GroupBindary().GroupPermissions(),
      &Manager->GroupBindary().GroupMembershipBindary(),
      &Manager->PermissionBindary(),
  };
  std::vector<TDataSource*> Sources;
  WiredManager() {
    for (TzelBindary* b : Bindings) {
      auto* ds = new TMemDataSet(&Root);
      ds->AddFieldDef("Name", TFieldType::ftString);
      auto* src = new TDataSource(&Root);
      src->SetDataSet(ds);
      b->SetDataSource(src);
      Sources.push_back(src);
    }
  }
};

TEST(Wiring, TheTwelveChecksReportTheFirstGapInBindingOrder) {
  const std::vector<std::string> paths = {"UserBindary",
                                          "UserBindary.UserPermissions",
                                          "GroupBindary",
                                          "GroupBindary.GroupPermissions",
                                          "GroupBindary.GroupMembershipBindary",
                                          "PermissionBindary"};
  {
    WiredManager w;
    EXPECT_NO_THROW(CheckSecurityManagerWiring(*w.Manager));
    auto* fp = new TzelFormPolicy(&w.Root);
    fp->SetSecurityManager(w.Manager);
    EXPECT_NO_THROW(CheckFormPolicyWiring(*fp));
    w.Sources[5]->SetDataSet(nullptr);
    EXPECT_EQ(MessageOf([&] { CheckFormPolicyWiring(*fp); }),
              "You must specify a DataSet for the DataSource of the SecurityManager's PermissionBindary.");
  }
  for (std::size_t k = 0; k < paths.size(); ++k) {
    for (bool wholeSource : {true, false}) {
      WiredManager w;
      // A later gap as well: only the first one is reported.
      if (k + 1 < paths.size()) w.Bindings[k + 1]->SetDataSource(nullptr);
      if (wholeSource)
        w.Bindings[k]->SetDataSource(nullptr);
      else
        w.Sources[k]->SetDataSet(nullptr);
      const std::string expected =
          wholeSource ? "You must specify a DataSource for the SecurityManager's " + paths[k] + "."
                      : "You must specify a DataSet for the DataSource of the SecurityManager's " + paths[k] + ".";
      EXPECT_EQ(MessageOf([&] { CheckSecurityManagerWiring(*w.Manager); }), expected);
    }
  }
  // Every operation names the binding it lacks.
  WiredManager w;
  w.Bindings[1]->SetDataSource(nullptr);
  EXPECT_EQ(MessageOf([&] { w.Manager->UserBindary().UserPermissions().GrantPermission("a", "b"); }),
            "You must specify a DataSource for the SecurityManager's UserBindary.UserPermissions.");
  EXPECT_EQ(MessageOf([&] { w.Manager->UserHasPermission("a", "b"); }),
            "You must specify a DataSource for the SecurityManager's UserBindary.UserPermissions.");
  w.Sources[5]->SetDataSet(nullptr);
  EXPECT_EQ(MessageOf([&] { w.Manager->PermissionBindary().LocateKey(TVariant("x")); }),
            "You must specify a DataSet for the DataSource of the SecurityManager's PermissionBindary.");
  EXPECT_EQ(MessageOf([&] { w.Manager->GroupBindary().LocateKey(TVariant("x")); }),
            "You must specify a GroupNameField for the SecurityManager's GroupBindary.");
}

TEST(Wiring, DestroyedDataSourcesAndManagersAreForgotten) {
  TComponent root(nullptr);
  auto* manager = new TzelSecurityManager(&root);
  auto* shared = new TDataSource(&root);
  auto* other = new TDataSource(&root);
  manager->UserBindary().SetDataSource(shared);
  manager->GroupBindary().GroupPermissions().SetDataSource(shared);
  // Moving one binding away must not drop the notification the other needs.
  manager->UserBindary().SetDataSource(other);
  delete shared;
  EXPECT_EQ(manager->GroupBindary().GroupPermissions().DataSource(), nullptr);
  EXPECT_EQ(manager->UserBindary().DataSource(), other);

  auto* policy = new TzelFormPolicy(&root);
  policy->SetSecurityManager(manager);
  delete manager;
  EXPECT_EQ(policy->GetSecurityManager(), nullptr);
  delete other;  // no dangling subscription left on the destroyed manager
}

TEST(Wiring, TypeInformationAndStreamingSeeThePublishedProperties) {
  RegisterSecurityCoreClasses();
  const TClassInfo* m = FindClass("TzelSecurityManager");
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->Create);
  EXPECT_TRUE(FindClass("TzelFormPolicy") != nullptr && FindClass("TzelFormPolicy")->Create);
  EXPECT_TRUE(TzelUserAccessBindary::StaticClassInfo().InheritsFrom("TzelAccessBindary"));
  // The field-name properties of each binding class.
  struct Case {
    const TClassInfo& Info;
    std::vector<const char*> Fields;
  };
  for (const Case& c : std::vector<Case>{
           {TzelUserBindary::StaticClassInfo(),
            {"UserNameField", "FullNameField", "PasswordField", "AccessCountField", "CreatedDateField",
             "CreatedTimeField", "EnabledField", "LastAccessField", "LastAccessTimeField"}},
           {TzelGroupBindary::StaticClassInfo(), {"GroupNameField", "GroupDescriptionField"}},
           {TzelUserAccessBindary::StaticClassInfo(), {"PermissionField", "UserNameField"}},
           {TzelGroupAccessBindary::StaticClassInfo(), {"PermissionField", "GroupNameField"}},
           {TzelGroupMembershipBindary::StaticClassInfo(), {"UserNameField", "GroupNameField"}},
           {TzelPermissionBindary::StaticClassInfo(), {"ItemField", "ActionField", "FormNameField"}}}) {
    std::vector<const char*> found;
    for (const TPropInfo* p : c.Info.AllProps())
      if (p->Name.ends_with("Field")) found.push_back(p->Name.c_str());
    ASSERT_EQ(found.size(), c.Fields.size()) << c.Info.ClassName;
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_STREQ(found[i], c.Fields[i]);
  }

  // A form with a data source, a manager and a form policy, written and read back.
  TComponent form(nullptr);
  form.SetName("MainForm");
  auto* src = new TDataSource(&form);
  src->SetName("dsUsers");
  auto* manager = new TzelSecurityManager(&form);
  manager->SetName("SecurityManager1");
  manager->UserBindary().SetDataSource(src);
  manager->UserBindary().SetUserNameField("UserName");
  manager->GroupBindary().GroupMembershipBindary().SetGroupNameField("GroupName");
  auto* policy = new TzelFormPolicy(&form);
  policy->SetName("FormPolicy1");
  policy->SetSecurityManager(manager);
  TzelPolicyItem* item = policy->Policies().Add();
  item->SetPolicyName("Edit");
  item->ComponentNames().Add("IWEdit1");
  item->ComponentNames().Add("IWEdit1");
  item->SetPolicyKind(3);
  policy->Policies().Add()->SetPolicyName("Unset");
  const std::string text = WriteComponentToText(form);

  TComponent copy(nullptr);
  ReadComponentFromText(copy, text);
  auto* m2 = As<TzelSecurityManager>(copy.FindComponent("SecurityManager1"));
  auto* p2 = As<TzelFormPolicy>(copy.FindComponent("FormPolicy1"));
  ASSERT_NE(m2, nullptr);
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(m2->UserBindary().DataSource(), copy.FindComponent("dsUsers"));
  EXPECT_EQ(m2->UserBindary().UserNameField(), "UserName");
  EXPECT_EQ(m2->GroupBindary().GroupMembershipBindary().GroupNameField(), "GroupName");
  EXPECT_EQ(p2->GetSecurityManager(), m2);
  ASSERT_EQ(p2->Policies().Count(), 2);
  EXPECT_EQ(p2->Policies().GetItem(0)->ComponentNames().Join(","), "IWEdit1,IWEdit1");
  EXPECT_EQ(p2->Policies().GetItem(0)->PolicyKind(), 3);
  EXPECT_EQ(p2->Policies().GetItem(1)->PolicyKind(), 255);
  EXPECT_EQ(WriteComponentToText(copy), text);
}

}  // namespace
}  // namespace quelm
