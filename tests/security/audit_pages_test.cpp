// The audit pages: the audit viewer's paging, filters and refusals, the
// entries the administration page's commands leave, and the effective
// permissions of the selected user.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "SecurityPagesSupport.h"
#include <quelm/core/AuditLog.h>
#include <quelm/core/AuditWriter.h>
#include <quelm/security/uIWAuditDlg.h>
#include <quelm/security/uIWAuditForm.h>
#include <quelm/security/uIWEffectivePermissionsForm.h>

namespace quelm::security_test {
namespace {

class AuditPages : public SecurityPages {
 protected:
  void SetUp() override {
    SecurityPages::SetUp();
    FAuditDlg = new TzelIWAuditDlg(FHostForm);
    FAuditDlg->SetSecurityManager(FManager);
  }
  TzelAuditLog& Log() { return *FManager->AuditLog(); }
  void Insert(const std::string& time, const std::string& user, const std::string& action,
              const std::string& subject) {
    FConnection->Query("INSERT INTO \"AuditLog\" (\"Time\", \"UserName\", \"Action\", \"Subject\") VALUES (?, ?, ?, ?)",
                       {time, user, action, subject});
  }
  TIWAuditForm& OpenViewer() {
    EXPECT_FALSE(FAuditDlg->Execute());
    FHost.Render();
    auto* form = dynamic_cast<TIWAuditForm*>(FHost.ActiveForm());
    EXPECT_NE(form, nullptr);
    return *form;
  }
  std::vector<std::int64_t> Shown(const TIWAuditForm& form) {
    std::vector<std::int64_t> seq;
    for (const TzelAuditEntry& e : form.Entries()) seq.push_back(e.Sequence);
    return seq;
  }
  TzelIWAuditDlg* FAuditDlg = nullptr;
};

// Each cell of the viewer is set apart in its own direction, so that a
// name typed with a direction control reorders nothing around it.
TEST_F(AuditPages, TheViewerSetsEachCellApart) {
  const std::string reversing = "\xE2\x80\xAE" "nimda";
  Insert("2026-12-01T10:00:00.000Z", "", "SignInFailed", reversing);
  OpenViewer();
  EXPECT_NE(FHost.LastHtml().find("<td dir=\"auto\">" + reversing + "</td>"), std::string::npos);
}

TEST_F(AuditPages, TheViewerPagesNewestFirst) {
  for (int i = 1; i <= 7; ++i) Insert("2026-12-0" + std::to_string(i) + "T10:00:00.000Z", "admin", "SignIn", "x");
  FAuditDlg->SetPageSize(3);
  TIWAuditForm& form = OpenViewer();
  struct TStep {
    const char* Click;
    std::vector<std::int64_t> Shown;
    std::string Page;
    bool Newer, Older;
  };
  const std::vector<TStep> steps = {
      {nullptr, {7, 6, 5}, "Entries 1-3, newest first", false, true},
      {"btOlder", {4, 3, 2}, "Entries 4-6, newest first", true, true},
      {"btOlder", {1}, "Entries 7-7, newest first", true, false},
      {"btNewer", {4, 3, 2}, "Entries 4-6, newest first", true, true},
      {"btNewer", {7, 6, 5}, "Entries 1-3, newest first", false, true},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.Page);
    if (s.Click != nullptr) FHost.Click(s.Click);
    EXPECT_EQ(Shown(form), s.Shown);
    EXPECT_EQ(FHost.Text("lbPage"), s.Page);
    EXPECT_EQ(FHost.Enabled("btNewer"), s.Newer);
    EXPECT_EQ(FHost.Enabled("btOlder"), s.Older);
  }
  EXPECT_NE(FHost.LastHtml().find("<th scope=\"col\">Acting user</th>"), std::string::npos);
  FHost.Click("btClose");
  EXPECT_EQ(FHost.ActiveForm(), FHostForm);
}

TEST_F(AuditPages, TheViewerFiltersAndRefusesTimesItCannotRead) {
  Insert("2026-12-01T10:00:00.000Z", "admin", "SignIn", "admin");
  Insert("2026-12-02T10:00:00.000Z", "root", "UserAdded", "anna");
  Insert("2026-12-03T10:00:00.000Z", "admin", "UserRemoved", "anna");
  TIWAuditForm& form = OpenViewer();
  struct TCase {
    std::vector<std::pair<const char*, const char*>> Typed;
    std::vector<std::int64_t> Shown;
  };
  const std::vector<TCase> cases = {
      {{{"edUser", "admin"}}, {3, 1}},
      {{{"edSubject", "anna"}}, {3, 2}},
      {{{"cmbAction", "UserAdded"}}, {2}},
      // Times come in UTC, as the page script posts what the pickers hold.
      {{{"edFrom", "2026-12-02"}, {"edTo", "2026-12-03 00:00"}}, {2}},
      {{{"edFrom", "2026-12-02T09:59:59.999Z"}, {"edTo", "2026-12-02T10:00:00.001Z"}}, {2}},
      {{{"edText", "REMOVED"}}, {3}},
      {{{"edUser", "admin"}, {"edSubject", "anna"}}, {3}},
      {{{"edUser", "nobody"}}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Shown));
    FHost.Click("btClearFilter");
    for (const auto& [box, text] : c.Typed) {
      if (std::string_view(box) != "cmbAction") {
        FHost.Type(box, text);
        continue;
      }
      const auto at = std::find(audit_action::All.begin(), audit_action::All.end(), text);
      FHost.ChooseListItem(box, static_cast<int>(at - audit_action::All.begin()));
    }
    FHost.Click("btFilter");
    EXPECT_EQ(Shown(form), c.Shown);
    EXPECT_EQ(FHost.Application().Alert(), "");
  }
  EXPECT_EQ(FHost.Text("lbPage"), "No entries");

  FHost.Click("btClearFilter");
  FHost.Type("edUser", "root");
  for (const char* impossible : {"last week", "2026-02-31", "2026-12-24 25:61"}) {
    FHost.Type("edTo", impossible);
    FHost.Click("btFilter");
    EXPECT_EQ(FHost.Application().Alert(), TIWAuditForm::kBadTimeMessage) << impossible;
    EXPECT_EQ(Shown(form), (std::vector<std::int64_t>{3, 2, 1})) << impossible;  // the page as it was
  }
}

TEST_F(AuditPages, TheActionsToChooseAreTheActionsThereAreAndTimesShowInTheBrowsersZone) {
  Insert("2026-12-01T10:00:00.000Z", "admin", "SignIn", "admin");
  TIWAuditForm& form = OpenViewer();
  const std::vector<std::string> choices = FHost.Application().LastPage().Find("cmbAction")->Items;
  EXPECT_EQ(choices.size(), audit_action::All.size());
  for (std::string_view action : audit_action::All)
    EXPECT_NE(std::find(choices.begin(), choices.end(), action), choices.end()) << action;
  EXPECT_EQ(FHost.Text("cmbAction"), "Any action");
  // Picked in the browser's zone, the boxes hold UTC; each time is one cell
  // the page script shows in the browser's zone, its UTC time on hover.
  const std::string& html = FHost.LastHtml();
  EXPECT_NE(html.find("<input type=\"datetime-local\" id=\"edFrom\""), std::string::npos);
  EXPECT_NE(html.find("<time datetime=\"2026-12-01T10:00:00.000Z\" title=\"2026-12-01T10:00:00.000Z\" "
                      "data-iw-local=\"1\">2026-12-01T10:00:00.000Z</time>"),
            std::string::npos);
  // Cleared, the choice is none again.
  FHost.ChooseListItem("cmbAction", 3);
  FHost.Click("btClearFilter");
  EXPECT_EQ(form.cmbAction->ItemIndex(), -1);
  // A value no choice has leaves the choice as it was.
  FHost.ChooseListItem("cmbAction", 2);
  FHost.Click("btFilter");
  auto fields = FHost.PageFields();
  std::erase_if(fields, [](const auto& f) { return f.first == "cmbAction"; });
  fields.push_back({"cmbAction", "99"});
  fields.push_back({"__event", "btFilter"});
  FHost.Send({TIWRequest::TKind::Submit, fields});
  EXPECT_EQ(form.cmbAction->ItemIndex(), 2);
}

TEST_F(AuditPages, DownloadGivesEveryEntryOfTheFilterOldestFirstAsCsvOrJsonLines) {
  Insert("2026-12-01T10:00:00.000Z", "admin", "SignIn", "admin");
  Insert("2026-12-02T10:00:00.000Z", "=cmd|' /C calc'!A0", "SignInFailed", "=cmd|' /C calc'!A0");
  Insert("2026-12-03T10:00:00.000Z", "admin", "UserAdded", "anna, \"the\" boss");
  FAuditDlg->SetPageSize(1);  // more entries than a page shows
  OpenViewer();
  FHost.Click("btDownload");
  EXPECT_EQ(FHost.Application().Status(), "The download holds 3 entries.");
  // The page fetches it; once.
  ASSERT_NE(FHost.Application().DownloadAddress(), "");
  // A page loaded whole names where it waits (a background answer does, as
  // its "download").
  if (!FHost.BackgroundPosts()) {
    EXPECT_NE(FHost.LastHtml().find("data-iw-download=\"/download?id="), std::string::npos);
  }
  const TIWResponse csv = FHost.Download();
  EXPECT_EQ(csv.Status, 200);
  EXPECT_EQ(csv.ContentType, "text/csv; charset=utf-8");
  EXPECT_NE(std::find(csv.Headers.begin(), csv.Headers.end(),
                      std::pair<std::string, std::string>{"Content-Disposition", "attachment; filename=\"audit-log.csv\""}),
            csv.Headers.end());
  EXPECT_EQ(csv.Body,
            "seq,time,user,address,action,subject,details\r\n"
            "1,2026-12-01T10:00:00.000Z,admin,,SignIn,admin,\r\n"
            // A name that a spreadsheet would run as a formula is defused.
            "2,2026-12-02T10:00:00.000Z,\"'=cmd|' /C calc'!A0\",,SignInFailed,\"'=cmd|' /C calc'!A0\",\r\n"
            "3,2026-12-03T10:00:00.000Z,admin,,UserAdded,\"anna, \"\"the\"\" boss\",\r\n");
  EXPECT_EQ(FHost.Application().DownloadAddress(), "");
  EXPECT_THROW(FHost.Download(), EIWRefused);
  // The filter applied, as JSON lines: the writer quelm-audit uses.
  FHost.ChooseListItem("cmbAction", static_cast<int>(std::find(audit_action::All.begin(), audit_action::All.end(),
                                                               audit_action::UserAdded) -
                                                     audit_action::All.begin()));
  FHost.Click("btFilter");
  FHost.ChooseListItem("cmbFormat", 1);
  FHost.Click("btDownload");
  const TIWResponse json = FHost.Download();
  EXPECT_EQ(json.ContentType, "application/x-ndjson; charset=utf-8");
  TzelAuditEntry third = Log().ReadPage({}, 0, 1).front();
  EXPECT_EQ(json.Body, AuditEntryJson(third) + "\n");
  // The next action forgets a file that was not fetched.
  FHost.Click("btDownload");
  FHost.Click("btFilter");
  EXPECT_EQ(FHost.Application().DownloadAddress(), "");
}

TEST_F(AuditPages, TheViewerIsRefusedWithoutItsSetUpOrTheRequiredPermission) {
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    std::string Message;
  };
  TzelAuditLog* log = FManager->AuditLog();
  const std::vector<TCase> cases = {
      {"no manager", [&] { FAuditDlg->SetSecurityManager(nullptr); }, "You must specify a Security Controller"},
      {"no audit log", [&] { FManager->SetAuditLog(nullptr); },
       "You must specify an AuditLog for the Security Controller"},
      {"nobody holding the permission", [&] { FAuditDlg->SetRequiredPermission("SecurityAdmin"); },
       "This needs SecurityAdmin, which you do not hold."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FAuditDlg->SetSecurityManager(FManager);
    FManager->SetAuditLog(log);
    FAuditDlg->SetRequiredPermission("");
    c.Arrange();
    const int forms = FHost.Application().FormCount();
    try {
      FAuditDlg->Execute();
      ADD_FAILURE() << "no refusal";
    } catch (const EUserError& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
    EXPECT_EQ(FHost.Application().FormCount(), forms);
  }
  TzelIWAuditDlg orphan(nullptr);
  orphan.SetSecurityManager(FManager);
  EXPECT_THROW(orphan.Execute(), EUserError);
}

TEST_F(AuditPages, EveryCommandOfTheAdministrationPageLeavesOneEntry) {
  Seed();
  Open();
  struct TCase {
    const char* Name;
    std::function<void()> Command;
    std::string_view Action;
    std::string Subject, Details;
  };
  const std::vector<TCase> cases = {
      {"grant to user",
       [&] {
         FHost.ClickTreeItem("tvUsers", "anna");
         FHost.ClickTreeItem("tvPermissions", "admin");
         FHost.Click("btAddPermisson");
       },
       audit_action::PermissionGrantedToUser, "anna", "permission admin"},
      {"revoke from user",
       [&] {
         FHost.ClickTreeItem("tvUsers", {"anna", "read"});
         FHost.Click("btRemovePermission");
       },
       audit_action::PermissionRevokedFromUser, "anna", "permission read"},
      {"grant to group",
       [&] {
         FHost.ClickTreeItem("tvGroups", "admins");
         FHost.ClickTreeItem("tvPermGroups", "write");
         FHost.Click("btAddPermGroup");
       },
       audit_action::PermissionGrantedToGroup, "admins", "permission write"},
      {"revoke from group",
       [&] {
         FHost.ClickTreeItem("tvGroups", {"staff", "read"});
         FHost.Click("btRemovePermGroup");
       },
       audit_action::PermissionRevokedFromGroup, "staff", "permission read"},
      {"add member",
       [&] {
         FHost.ClickTreeItem("tvGroupMembers", "admins");
         FHost.ClickTreeItem("tvUserMembers", "ben");
         FHost.Click("btAddPermMembers");
       },
       audit_action::MemberAdded, "ben", "group admins"},
      {"remove member",
       [&] {
         FHost.ClickTreeItem("tvGroupMembers", {"staff", "ben"});
         FHost.Click("btRemovePermMembers");
       },
       audit_action::MemberRemoved, "ben", "group staff"},
      {"add user",
       [&] {
         FHost.ChooseTab("tabPermissions", 0);
         FHost.Click("btAddUser");
         FHost.Type("edUserName", "carl");
         FHost.Type("edPassword", "carl's password");
         FHost.Type("edVerify", "carl's password");
         FHost.Click("cbOK");
       },
       audit_action::UserAdded, "carl", ""},
      {"edit user",
       [&] {
         FHost.ClickTreeItem("tvUsers", "carl");
         FHost.Click("btEditUser");
         FHost.Type("edFullName", "Carl Jung");
         FHost.Click("cbOK");
       },
       audit_action::UserEdited, "carl", "FullName"},
      {"disable user",
       [&] {
         FHost.ClickTreeItem("tvUsers", "carl");
         FHost.Click("btEditUser");
         FHost.Check("cbEnabled", false);
         FHost.Click("cbOK");
       },
       audit_action::UserDisabled, "carl", ""},
      {"enable user",
       [&] {
         FHost.ClickTreeItem("tvUsers", "carl");
         FHost.Click("btEditUser");
         FHost.Check("cbEnabled", true);
         FHost.Click("cbOK");
       },
       audit_action::UserEnabled, "carl", ""},
      {"set a user's password",
       [&] {
         FHost.ClickTreeItem("tvUsers", "carl");
         FHost.Click("btEditUser");
         FHost.Type("edPassword", "carl's new password");
         FHost.Type("edVerify", "carl's new password");
         FHost.Click("cbOK");
       },
       audit_action::PasswordSet, "carl", ""},
      {"remove user",
       [&] {
         FHost.ClickTreeItem("tvUsers", "carl");
         FHost.Click("btRemove");
       },
       audit_action::UserRemoved, "carl", ""},
      {"add group",
       [&] {
         FHost.ChooseTab("tabPermissions", 1);
         FHost.Click("btAddGroup");
         FHost.Type("edGroupName", "auditors");
         FHost.Click("cbOK");
       },
       audit_action::GroupAdded, "auditors", ""},
      {"remove group",
       [&] {
         FHost.ClickTreeItem("tvGroups", "auditors");
         FHost.Click("btRemoveGroup");
       },
       audit_action::GroupRemoved, "auditors", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::size_t before = Log().ReadPage({}, 0, 100).size();
    c.Command();
    const std::vector<TzelAuditEntry> after = Log().ReadPage({}, 0, 100);
    ASSERT_EQ(after.size(), before + 1) << after[0].Action;
    EXPECT_EQ(after[0].Action, c.Action);
    EXPECT_EQ(after[0].Subject, c.Subject);
    EXPECT_EQ(after[0].Details, c.Details);
    const std::string text = after[0].Subject + after[0].Details;
    EXPECT_EQ(text.find("password"), std::string::npos);
  }
}

TEST_F(AuditPages, TheSelectedUsersEffectivePermissionsOpenOnAPageOfTheirOwn) {
  Seed();
  Open();
  EXPECT_FALSE(FHost.Visible("btEffectivePermissions"));
  FHost.ClickTreeItem("tvUsers", {"anna", "write"});  // a grant stands for its user
  ASSERT_TRUE(FHost.Visible("btEffectivePermissions"));
  EXPECT_EQ(FHost.Text("btEffectivePermissions"), "Effective permissions of anna");
  FHost.ChooseTab("tabPermissions", 1);
  FHost.ClickTreeItem("tvGroups", "staff");  // posts the tab shown
  EXPECT_FALSE(FHost.Visible("btEffectivePermissions"));
  FHost.ChooseTab("tabPermissions", 0);
  FHost.ClickTreeItem("tvUsers", {"anna", "write"});

  FHost.Click("btEffectivePermissions");
  auto* page = dynamic_cast<TIWEffectivePermissionsForm*>(FHost.ActiveForm());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(FHost.Text("lbTitle"), "Effective permissions of anna");
  EXPECT_EQ(FHost.Text("tblPermissions"), "read | yes | staff\nwrite | yes | ");
  FHost.Click("btClose");
  EXPECT_NE(dynamic_cast<TIWSecDlgForm*>(FHost.ActiveForm()), nullptr);

  FHost.ClickTreeItem("tvUsers", "ben");
  FHost.Click("btEffectivePermissions");
  EXPECT_EQ(FHost.Text("tblPermissions"), "read | no | staff");
}

}  // namespace
}  // namespace quelm::security_test
