// The user and group edit forms: OK, Cancel, a refused post, and passwords.
#include <gtest/gtest.h>

#include <functional>

#include "SecurityPagesSupport.h"
#include <quelm/core/AuditLog.h>
#include <quelm/security/uIWEditGroupForm.h>
#include <quelm/security/uIWEditUserForm.h>

namespace quelm::security_test {
namespace {

class SecurityEditForms : public SecurityPages {
 protected:
  void SetUp() override {
    SecurityPages::SetUp();
    Seed();
    FDialog->SetOnUserAdded([this](TObject*, const std::string& n) { Events.push_back("user added:" + n); });
    FDialog->SetOnUserEdited([this](TObject*, const std::string& n) { Events.push_back("user edited:" + n); });
    FDialog->SetOnGroupAdded([this](TObject*, const std::string& n) { Events.push_back("group added:" + n); });
    FDialog->SetOnGroupEdited([this](TObject*, const std::string& n) { Events.push_back("group edited:" + n); });
    Form = &Open();
  }

  std::string StoredPassword(const std::string& user) {
    EXPECT_TRUE(UB().LocateKey(TVariant(user)));
    return Users().FieldByName("Password").AsString();
  }

  TIWSecDlgForm* Form = nullptr;
  std::vector<std::string> Events;
};

TEST_F(SecurityEditForms, AddUserOkStoresTheHashRebuildsAndReportsTheAddition) {
  FHost.Click("btAddUser");
  EXPECT_EQ(FHost.Field("edPassword"), "");
  EXPECT_EQ(FHost.Field("edVerify"), "");
  FHost.Type("edUserName", "carl");
  FHost.Type("edFullName", "Carl C");
  FHost.Type("edPassword", "s3cret pass");
  FHost.Type("edVerify", "s3cret pass");
  FHost.Click("cbOK");
  EXPECT_EQ(FHost.ActiveForm(), Form);
  EXPECT_EQ(Users().State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Events, std::vector<std::string>{"user added:carl"});
  EXPECT_EQ(Tree("tvUsers"), (std::vector<std::string>{"anna", "read", "write", "ben", "carl"}));
  EXPECT_EQ(Tree("tvUserMembers"), (std::vector<std::string>{"anna", "ben", "carl"}));
  EXPECT_EQ(Tree("tvGroupMembers"), (std::vector<std::string>{"admins", "staff", "anna", "anna", "ben"}));

  const std::string stored = StoredPassword("carl");
  EXPECT_NE(stored, "s3cret pass");
  EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
  EXPECT_EQ(Users().FieldByName("FullName").AsString(), "Carl C");
  EXPECT_EQ(Users().FieldByName("Enabled").AsString(), "true");  // the check box's value
  EXPECT_TRUE(FManager->Login("carl", "s3cret pass").Succeeded());
}

TEST_F(SecurityEditForms, EditOkWithoutChangesKeepsThePasswordAndReportsTheEdit) {
  ASSERT_TRUE(UB().LocateKey(TVariant("ben")));
  Users().Edit();
  UB().StorePassword("old password");
  Users().Post();
  const std::string stored = StoredPassword("ben");

  FHost.ClickTreeItem("tvUsers", "ben");
  FHost.Click("btEditUser");
  EXPECT_EQ(FHost.Field("edPassword"), "");
  EXPECT_EQ(FHost.LastHtml().find(stored), std::string::npos);
  FHost.Click("cbOK");
  EXPECT_EQ(StoredPassword("ben"), stored);
  EXPECT_EQ(Events, std::vector<std::string>{"user edited:ben"});
  EXPECT_EQ(FHost.ActiveForm(), Form);
}

// Ben's enabled field holds "T" and his full name nothing: boxes left as they
// were write nothing back, so nothing is saved or audited; only a change of
// state is, in the box's own spelling.
TEST_F(SecurityEditForms, OnlyWhatChangedIsSavedAndAudited) {
  ASSERT_TRUE(UB().LocateKey(TVariant("ben")));
  Users().Edit();
  Users().FieldByName("FullName").Clear();
  Users().Post();
  TzelAuditLog& log = *FManager->AuditLog();
  auto lastSequence = [&] {
    const auto page = log.ReadPage({}, 0, 1);
    return page.empty() ? std::int64_t{0} : page[0].Sequence;
  };
  auto auditedSince = [&](std::int64_t after) {
    std::vector<std::string> out;
    for (const TzelAuditEntry& e : log.ReadPage({}, 0, 100))
      if (e.Sequence > after) out.insert(out.begin(), e.Action + " " + e.Subject);
    return out;
  };
  auto saveBen = [&](const std::function<void()>& change) {
    const std::int64_t before = lastSequence();
    FHost.ClickTreeItem("tvUserMembers", "ben");
    FHost.ClickTreeItem("tvUsers", "ben");
    FHost.Click("btEditUser");
    change();
    FHost.Click("cbOK");
    EXPECT_TRUE(UB().LocateKey(TVariant("ben")));
    return auditedSince(before);
  };

  EXPECT_EQ(saveBen([] {}), std::vector<std::string>{});
  EXPECT_EQ(Users().FieldByName("Enabled").AsString(), "T");
  EXPECT_TRUE(Users().FieldByName("FullName").IsNull());

  EXPECT_EQ(saveBen([&] { FHost.Check("cbEnabled", false); }), std::vector<std::string>{"UserDisabled ben"});
  EXPECT_EQ(Users().FieldByName("Enabled").AsString(), "false");

  EXPECT_EQ(saveBen([&] {
              FHost.Check("cbEnabled", true);
              FHost.Type("edFullName", "Ben B");
            }),
            (std::vector<std::string>{"UserEdited ben", "UserEnabled ben"}));
  EXPECT_EQ(Users().FieldByName("Enabled").AsString(), "true");
  EXPECT_EQ(Users().FieldByName("FullName").AsString(), "Ben B");
}

TEST_F(SecurityEditForms, RenamedUserIsReportedUnderItsNewName) {
  FHost.ClickTreeItem("tvUsers", "ben");
  FHost.Click("btEditUser");
  FHost.Type("edUserName", "benjamin");
  FHost.Click("cbOK");
  EXPECT_EQ(Events, std::vector<std::string>{"user edited:benjamin"});
  EXPECT_EQ(Tree("tvUserMembers"), (std::vector<std::string>{"anna", "benjamin"}));
}

// Names come in their order, letter case aside, after every add and rename
// and on a page opened again in the same session, as on a new session's.
TEST_F(SecurityEditForms, TreesKeepTheNameOrderAfterAddsRenamesAndReopening) {
  auto roots = [&](const char* tree) {
    std::vector<std::string> names;
    for (const TIWTreeViewItem* item : FHost.ActiveForm()->FindControl<TIWTreeView>(tree)->Items())
      if (item->Parent() == nullptr) names.push_back(item->KeyList()[0]);
    return names;
  };
  FHost.Click("btAddUser");
  FHost.Type("edUserName", "aaron");
  FHost.Click("cbOK");
  ASSERT_EQ(Form->tvUsers->Items()[4]->KeyList()[0], "ben");  // after aaron, anna, read, write
  FHost.ClickTreeItem("tvUsers", "ben");
  FHost.Click("btEditUser");
  FHost.Type("edUserName", "Abe");
  FHost.Click("cbOK");
  FHost.ChooseTab("tabPermissions", 1);
  FHost.Click("btAddGroup");
  FHost.Type("edGroupName", "Beta");
  FHost.Click("cbOK");
  const std::vector<std::string> users{"aaron", "Abe", "anna"}, groups{"admins", "Beta", "staff"};
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page == 0 ? "the page that made the changes" : "the page opened again");
    EXPECT_EQ(roots("tvUsers"), users);
    EXPECT_EQ(roots("tvUserMembers"), users);
    EXPECT_EQ(roots("tvGroups"), groups);
    EXPECT_EQ(roots("tvGroupMembers"), groups);
    FHost.Click("btClose");
    Form = &Open();
  }
}

TEST_F(SecurityEditForms, MismatchedPasswordsKeepTheFormOpenAndSaySo) {
  FHost.Click("btAddUser");
  auto* edit = dynamic_cast<TIWEditUserForm*>(FHost.ActiveForm());
  ASSERT_NE(edit, nullptr);
  EXPECT_FALSE(FHost.Visible("lbPasswordMismatch"));
  FHost.Type("edUserName", "carl");
  FHost.Type("edPassword", "only here");
  FHost.Click("cbOK");
  EXPECT_EQ(FHost.ActiveForm(), edit);
  EXPECT_TRUE(FHost.Visible("lbPasswordMismatch"));
  EXPECT_EQ(FHost.Text("lbPasswordMismatch"), "The passwords do not match.");
  EXPECT_EQ(FHost.Field("edPassword"), "");  // never rendered back
  EXPECT_EQ(Users().State(), TDataSetState::dsInsert);
  EXPECT_EQ(Users().FieldByName("Password").AsString(), "");
  EXPECT_EQ(Events, std::vector<std::string>{});

  // Both boxes left empty: the user is saved without a password.
  FHost.Click("cbOK");
  EXPECT_EQ(FHost.ActiveForm(), Form);
  EXPECT_EQ(StoredPassword("carl"), "");
  EXPECT_EQ(Events, std::vector<std::string>{"user added:carl"});
}

TEST_F(SecurityEditForms, RefusedPostKeepsTheFormAndEverythingTyped) {
  FHost.Click("btAddUser");
  auto* edit = dynamic_cast<TIWEditUserForm*>(FHost.ActiveForm());
  ASSERT_NE(edit, nullptr);
  FHost.Type("edUserName", "anna");  // taken
  FHost.Type("edFullName", "Second Anna");
  FHost.Type("edPassword", "typed once");
  FHost.Type("edVerify", "typed once");
  FHost.Click("cbOK");
  EXPECT_EQ(FHost.LastOutcome(), TIWResponse::TOutcome::Alerted);
  // The page says which rule the record broke, without the engine's text.
  EXPECT_EQ(FHost.LastMessage(), "A record with this UserName already exists.");
  EXPECT_EQ(FHost.LastHtml().find("constraint"), std::string::npos);
  EXPECT_EQ(FHost.ActiveForm(), edit);
  EXPECT_EQ(Users().State(), TDataSetState::dsInsert);
  EXPECT_EQ(Users().FieldByName("FullName").AsString(), "Second Anna");
  EXPECT_EQ(Events, std::vector<std::string>{});

  FHost.Render();
  EXPECT_EQ(FHost.Text("edFullName"), "Second Anna");
  FHost.Type("edUserName", "anne");
  FHost.Click("cbOK");  // the boxes arrive empty: the password typed before is kept
  EXPECT_EQ(FHost.ActiveForm(), Form);
  EXPECT_EQ(Events, std::vector<std::string>{"user added:anne"});
  EXPECT_EQ(StoredPassword("anne").rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(UB().LocateKey(TVariant("anna")));
}

TEST_F(SecurityEditForms, CancelDiscardsAndReportsNothing) {
  FHost.Click("btAddUser");
  FHost.Type("edUserName", "carl");
  FHost.Click("btCancel");
  EXPECT_EQ(FHost.ActiveForm(), Form);
  EXPECT_FALSE(UB().LocateKey(TVariant("carl")));
  EXPECT_EQ(Users().RecordCount(), 2);

  FHost.ClickTreeItem("tvUsers", "anna");
  FHost.Click("btEditUser");
  FHost.Type("edFullName", "changed");
  FHost.Click("btCancel");
  ASSERT_TRUE(UB().LocateKey(TVariant("anna")));
  EXPECT_EQ(Users().FieldByName("FullName").AsString(), "anna full");

  FHost.Click("btAddGroup");
  FHost.Type("edGroupName", "temps");
  FHost.Click("btCancel");
  EXPECT_FALSE(GB().LocateKey(TVariant("temps")));
  EXPECT_EQ(Events, std::vector<std::string>{});
}

TEST_F(SecurityEditForms, GroupOkReportsAdditionsAndEditsAndSurvivesARefusedPost) {
  FHost.Click("btAddGroup");
  FHost.Type("edGroupName", "staff");  // taken
  FHost.Type("edGroupDescription", "temporary staff");
  FHost.Click("cbOK");
  EXPECT_EQ(FHost.LastOutcome(), TIWResponse::TOutcome::Alerted);
  EXPECT_NE(dynamic_cast<TIWEditGroupForm*>(FHost.ActiveForm()), nullptr);
  EXPECT_EQ(Groups().State(), TDataSetState::dsInsert);
  FHost.Render();
  EXPECT_EQ(FHost.Text("edGroupDescription"), "temporary staff");
  FHost.Type("edGroupName", "temps");
  FHost.Click("cbOK");
  EXPECT_EQ(FHost.ActiveForm(), Form);
  EXPECT_EQ(Events, std::vector<std::string>{"group added:temps"});
  // Read again after the refused post: in the store's order.
  EXPECT_EQ(Tree("tvGroups"), (std::vector<std::string>{"admins", "staff", "read", "temps"}));

  FHost.ClickTreeItem("tvGroups", "admins");
  FHost.Click("btEditGroup");
  EXPECT_EQ(FHost.Text("lbFormPolicy"), "Edit Group");
  FHost.Type("edGroupName", "administrators");
  FHost.Click("cbOK");
  EXPECT_EQ(Events.back(), "group edited:administrators");
  // The renamed group keeps its member.
  EXPECT_EQ(Tree("tvGroupMembers"),
            (std::vector<std::string>{"administrators", "staff", "temps", "anna", "anna", "ben"}));
}

}  // namespace
}  // namespace quelm::security_test
