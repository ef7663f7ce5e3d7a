// The dialog component: defaults, streaming, Execute's checks and the form it
// configures, and the relay of the form's events.
#include <gtest/gtest.h>

#include "SecurityPagesSupport.h"
#include <quelm/platform/rtl/Streaming.h>

namespace quelm::security_test {
namespace {

TEST(SecurityDialog, DefaultsAndStreamedProperties) {
  TzelIWSecurityDlg dlg(nullptr);
  EXPECT_EQ(dlg.FormCaption(), "Security Settings");
  EXPECT_EQ(dlg.UsersCaption(), "Users");
  EXPECT_EQ(dlg.GroupsCaption(), "Groups");
  EXPECT_EQ(dlg.MembershipCaption(), "Membership");
  EXPECT_TRUE(dlg.ShowGroups());
  EXPECT_TRUE(dlg.CanAddUser());
  EXPECT_TRUE(dlg.CanDeleteUser());
  EXPECT_TRUE(dlg.CanEditUser());
  EXPECT_TRUE(dlg.CanAddGroup());
  EXPECT_TRUE(dlg.CanDeleteGroup());
  EXPECT_TRUE(dlg.CanEditGroup());
  EXPECT_EQ(dlg.SecurityManager(), nullptr);
  EXPECT_FALSE(dlg.OnUserAdded());

  std::vector<std::string> names;
  for (const TPropInfo* p : TzelIWSecurityDlg::StaticClassInfo().AllProps())
    if (p->Name != "Name" && p->Name != "Tag") names.push_back(p->Name);
  const std::vector<std::string> expected = {
      "CanAddUser",  "CanDeleteUser", "CanEditUser",   "CanAddGroup",       "CanDeleteGroup", "CanEditGroup",
      "ShowStatus", "FormCaption", "UsersCaption",  "GroupsCaption", "MembershipCaption", "ShowGroups",     "SecurityManager",
      "RequiredPermission", "OnUserAdded", "OnUserDeleted", "OnUserEdited", "OnGroupAdded", "OnGroupDeleted",
      "OnGroupEdited"};
  EXPECT_EQ(names, expected);

  // Booleans at their default are left out; the captions are always written.
  dlg.SetName("Dlg");
  dlg.SetShowGroups(false);
  const std::string text = WriteComponentToText(dlg);
  EXPECT_NE(text.find("ShowGroups = false"), std::string::npos) << text;
  EXPECT_EQ(text.find("CanAddUser"), std::string::npos) << text;
  EXPECT_NE(text.find("FormCaption = \"Security Settings\""), std::string::npos) << text;
  EXPECT_NE(text.find("MembershipCaption = \"Membership\""), std::string::npos) << text;
}

TEST_F(SecurityPages, DialogIsReadFromTheFormsTextWithItsHandlersBoundByName) {
  RegisterSecurityDialogClasses();
  std::vector<std::string> seen;
  FHostForm->RegisterMethod("HostUserAdded", std::function<void(TObject*, const std::string&)>(
                                                 [&seen](TObject*, const std::string& n) { seen.push_back(n); }));
  ReadComponentFromText(*FHostForm,
                        "object HostForm: TIWAppForm\n"
                        "  object StreamedDlg: TzelIWSecurityDlg\n"
                        "    ShowGroups = false\n"
                        "    UsersCaption = \"People\"\n"
                        "    OnUserAdded = HostUserAdded\n"
                        "  end\n"
                        "end\n");
  auto* dlg = dynamic_cast<TzelIWSecurityDlg*>(FHostForm->FindComponent("StreamedDlg"));
  ASSERT_NE(dlg, nullptr);
  EXPECT_FALSE(dlg->ShowGroups());
  EXPECT_EQ(dlg->UsersCaption(), "People");
  EXPECT_EQ(dlg->FormCaption(), "Security Settings");
  ASSERT_TRUE(dlg->OnUserAdded());
  dlg->OnUserAdded()(dlg, "anna");
  EXPECT_EQ(seen, std::vector<std::string>{"anna"});
  EXPECT_NE(WriteComponentToText(*dlg).find("OnUserAdded = HostUserAdded"), std::string::npos);
}

TEST_F(SecurityPages, ManagerReferenceIsKeptAndClearedWhenTheManagerGoes) {
  FDialog->SetSecurityManager(FManager);
  EXPECT_EQ(FDialog->SecurityManager(), FManager);
  delete FManager;  // the session owner forgets it
  FManager = nullptr;
  EXPECT_EQ(FDialog->SecurityManager(), nullptr);
  try {
    FDialog->Execute();
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "You must specify a Security Controller");
  }
}

TEST_F(SecurityPages, ExecuteRefusesBeforeAnyFormExists) {
  const int forms = FHost.Application().FormCount();
  FDialog->SetSecurityManager(nullptr);
  try {
    FDialog->Execute();
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "You must specify a Security Controller");
  }
  FDialog->SetSecurityManager(FManager);

  // Unwired bindings: the wiring check's messages, in binding order.
  struct TCase {
    TzelBindary* Binding;
    bool DropDataSet;  // keep the data source, drop its dataset
    const char* Message;
  } cases[] = {
      {&UB(), false, "You must specify a DataSource for the SecurityManager's UserBindary."},
      {&UB().UserPermissions(), true,
       "You must specify a DataSet for the DataSource of the SecurityManager's UserBindary.UserPermissions."},
      {&GB().GroupMembershipBindary(), false,
       "You must specify a DataSource for the SecurityManager's GroupBindary.GroupMembershipBindary."},
      {&FManager->PermissionBindary(), true,
       "You must specify a DataSet for the DataSource of the SecurityManager's PermissionBindary."},
  };
  for (const TCase& c : cases) {
    TDataSource* source = c.Binding->DataSource();
    TDataSet* ds = source->DataSet();
    if (c.DropDataSet)
      source->SetDataSet(nullptr);
    else
      c.Binding->SetDataSource(nullptr);
    try {
      FDialog->Execute();
      ADD_FAILURE() << "no error for " << c.Message;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
    if (c.DropDataSet)
      source->SetDataSet(ds);
    else
      c.Binding->SetDataSource(source);
  }

  // A dialog that belongs to no web application.
  TzelIWSecurityDlg loose(nullptr);
  loose.SetSecurityManager(FManager);
  try {
    loose.Execute();
    ADD_FAILURE() << "a dialog without a web form ran";
  } catch (const EUserError& e) {
    EXPECT_STREQ(e.what(), "You must specify a web form as the owner of the dialog.");
  }
  EXPECT_EQ(FHost.Application().FormCount(), forms);
}

TEST_F(SecurityPages, ADatasetThatFailsToOpenLeavesNoFormBehind) {
  auto* perms = dynamic_cast<TSQLiteDataSet*>(&Perms());
  ASSERT_NE(perms, nullptr);
  perms->Close();
  perms->SetTableName("NoSuchTable");
  const int forms = FHost.Application().FormCount();
  EXPECT_THROW(FDialog->Execute(), EDatabaseError);
  FHost.Application().FreeReleasedForms();
  EXPECT_EQ(FHost.Application().FormCount(), forms);
  EXPECT_EQ(FHost.ActiveForm(), FHostForm);
}

TEST_F(SecurityPages, ExecuteOpensTheDatasetsAndConfiguresTheForm) {
  Seed();
  for (TDataSet* ds : {&Users(), &UserPerms(), &Groups(), &GroupPerms(), &Members(), &Perms()}) ds->Close();
  FDialog->SetFormCaption("Sicherheit");
  FDialog->SetUsersCaption("Benutzer");
  FDialog->SetGroupsCaption("Gruppen");
  FDialog->SetMembershipCaption("Mitglieder");
  TIWSecDlgForm& form = Open();
  for (TDataSet* ds : {&Users(), &UserPerms(), &Groups(), &GroupPerms(), &Members(), &Perms()})
    EXPECT_TRUE(ds->Active());
  EXPECT_EQ(form.SecurityManager(), FManager);
  EXPECT_EQ(form.Title(), "Sicherheit");
  EXPECT_EQ(FHost.Text("IWTabControl1Page0"), "Benutzer");
  EXPECT_EQ(FHost.Text("IWTabControl1Page1"), "Gruppen");
  EXPECT_EQ(FHost.Text("IWTabControl1Page2"), "Mitglieder");
  EXPECT_EQ(FHost.Text("tabPermissions"), "Benutzer");
  EXPECT_TRUE(FHost.Visible("IWTabControl1Page1"));
  EXPECT_TRUE(FHost.Visible("IWTabControl1Page2"));
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{"anna", "read", "write", "ben"}));
}

// Datasets a session holds open from an earlier page are read again when
// another session changed the store, so the next page shows the change.
TEST_F(SecurityPages, ANewPageShowsWhatAnotherSessionStoredSince) {
  Seed();
  Open();
  auto other = CreateDefaultSecurityManager(TSQLiteConnection::Open(FConnection->Path()), SharedServices());
  ASSERT_TRUE(other->UserBindary().AddUser("carl", "Carl", "carl-pass-1"));
  ASSERT_TRUE(other->UserBindary().UserPermissions().GrantPermission("carl", "admin"));
  ASSERT_TRUE(Users().Active()) << "held open by the session";
  Open();
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{"anna", "read", "write", "ben", "carl", "admin"}));
}

TEST_F(SecurityPages, ShowGroupsFalseShowsOnlyTheUsersPage) {
  FDialog->SetShowGroups(false);
  Open();
  EXPECT_TRUE(FHost.Visible("IWTabControl1Page0"));
  EXPECT_FALSE(FHost.Visible("IWTabControl1Page1"));
  EXPECT_FALSE(FHost.Visible("IWTabControl1Page2"));
  EXPECT_FALSE(FHost.Visible("tvGroups"));
}

TEST_F(SecurityPages, CanAddUserAndGroupFalseHoldForTheLifeOfTheForm) {
  Seed();
  FDialog->SetCanAddUser(false);
  FDialog->SetCanAddGroup(false);
  TIWSecDlgForm& form = Open();
  EXPECT_FALSE(FHost.Enabled("btAddUser"));
  EXPECT_FALSE(FHost.Enabled("btAddGroup"));
  FHost.ClickTreeItem("tvUsers", "anna");
  FHost.ClickTreeItem("tvGroups", "admins");
  EXPECT_FALSE(FHost.Enabled("btAddUser"));
  EXPECT_FALSE(FHost.Enabled("btAddGroup"));
  EXPECT_THROW(FHost.Click("btAddUser"), EIWRefused);
  // Called directly, as a forged request would reach it: refused all the same.
  const int forms = FHost.Application().FormCount();
  form.btAddUserClick(nullptr);
  form.btAddGroupClick(nullptr);
  EXPECT_EQ(FHost.Application().FormCount(), forms);
  EXPECT_EQ(Users().State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Groups().State(), TDataSetState::dsBrowse);
}

TEST_F(SecurityPages, TwoExecutesOpenTwoIndependentFormsAndReturnFalse) {
  Seed();
  TIWSecDlgForm& first = Open();
  FHost.ClickTreeItem("tvUsers", "anna");
  TIWSecDlgForm& second = Open();
  EXPECT_NE(&first, &second);
  EXPECT_EQ(FHost.ActiveForm(), &second);
  EXPECT_EQ(first.tvUsersIndex, 0);
  EXPECT_EQ(second.tvUsersIndex, -1);
  FHost.Click("btClose");
  EXPECT_EQ(FHost.ActiveForm(), &first);
  EXPECT_EQ(first.tvUsersIndex, 0);
}

TEST_F(SecurityPages, TriggersRelayWithTheDialogAsSender) {
  Seed();
  std::vector<std::pair<TObject*, std::string>> seen;
  auto record = [&](const char* what) {
    return [&seen, what](TObject* sender, const std::string& name) { seen.emplace_back(sender, what + (":" + name)); };
  };
  FDialog->SetOnUserAdded(record("user added"));
  FDialog->SetOnUserDeleted(record("user deleted"));
  FDialog->SetOnGroupEdited(record("group edited"));
  TIWSecDlgForm& form = Open();
  form.OnUserAdded()(&form, "x");
  form.OnUserDeleted()(&form, "y");
  form.OnGroupEdited()(&form, "z");
  form.OnUserEdited()(&form, "nobody listens");  // no handler: nothing happens
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [sender, _] : seen) EXPECT_EQ(sender, FDialog);
  EXPECT_EQ(seen[0].second, "user added:x");
  EXPECT_EQ(seen[1].second, "user deleted:y");
  EXPECT_EQ(seen[2].second, "group edited:z");

  // A form that outlives its dialog relays nothing.
  delete FDialog;
  FDialog = nullptr;
  form.OnUserAdded()(&form, "late");
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace quelm::security_test
