// The security manager's component editor and the permissions window.
#include "tests/design/DesignTestSupport.h"

#include <quelm/core/desktop/PermissionsDlg.h>
#include <quelm/platform/vcl/ComCtrls.h>

namespace quelm::design_test {
namespace {

using SecManEditor = DesignedForm;

const std::vector<bool> kAllClosed(6, false);
const std::vector<bool> kAllOpen(6, true);

std::vector<TzelBindary*> Bindings(TzelSecurityManager& m) {
  return {&m.UserBindary(), &m.UserBindary().UserPermissions(), &m.GroupBindary(),
          &m.GroupBindary().GroupPermissions(), &m.GroupBindary().GroupMembershipBindary(), &m.PermissionBindary()};
}

TEST_F(SecManEditor, TheTwelveChecksRunInOrderBeforeAnythingIsOpenedOrShown) {
  const char* paths[] = {"UserBindary", "UserBindary.UserPermissions", "GroupBindary",
                         "GroupBindary.GroupPermissions", "GroupBindary.GroupMembershipBindary", "PermissionBindary"};
  for (int check = 0; check < 12; ++check) {
    SCOPED_TRACE(check + 1);
    SetUp();  // a freshly wired form for every check
    std::vector<TzelBindary*> b = Bindings(*FManager);
    const auto i = static_cast<std::size_t>(check / 2);
    const bool dataSource = check % 2 == 0;
    if (dataSource) b[i]->SetDataSource(nullptr);
    else b[i]->DataSource()->SetDataSet(nullptr);
    // Every later binding is unwired too: the earliest failure is reported.
    for (std::size_t j = i + 1; j < b.size(); ++j) b[j]->SetDataSource(nullptr);
    const std::string expected = dataSource ? std::string("You must specify a DataSource for the SecurityManager's ") + paths[i] + "."
                                            : std::string("You must specify a DataSet for the DataSource of the SecurityManager's ") + paths[i] + ".";
    auto editor = EditorOf(*FManager);
    for (auto run : {std::function<void()>([&] { editor->ExecuteVerb(0); }), std::function<void()>([&] { editor->Edit(); })}) {
      try {
        run();
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
    EXPECT_TRUE(FHost.Shown.empty());
    EXPECT_EQ(FDesigner->ModifiedCount(), 0);
    for (TzelBindary* binding : b)
      if (TDataSet* ds = binding->FindDataSet()) {
        EXPECT_FALSE(ds->Active());
      }
  }
}

TEST_F(SecManEditor, DatasetsAreOpenWhileTheWindowShowsAndOnlyThoseItOpenedAreClosed) {
  std::vector<bool> during;
  for (int result : {mrOk, mrCancel}) {
    FHost.Answer = [&](TForm& f) {
      EXPECT_EQ(As<TfrmPermissionsDlg>(f).SecurityManager, FManager);
      during = Active();
      f.SetModalResult(result);
    };
    EditorOf(*FManager)->ExecuteVerb(0);
    EXPECT_EQ(during, kAllOpen);
    EXPECT_EQ(Active(), kAllClosed);
  }
  EXPECT_EQ(FHost.Shown, (std::vector<std::string>{"TfrmPermissionsDlg", "TfrmPermissionsDlg"}));
  EXPECT_EQ(FDesigner->ModifiedCount(), 2);  // once per verb, confirmed or not

  FHost.Answer = nullptr;
  DataSets()[0]->Open();
  EditorOf(*FManager)->Edit();  // a double-click
  EXPECT_EQ(Active(), (std::vector<bool>{true, false, false, false, false, false}));
  EXPECT_EQ(FDesigner->ModifiedCount(), 2);
}

TEST_F(SecManEditor, AFailingWindowOrDatasetClosesWhatWasOpenedAndSendsNoModified) {
  FHost.Answer = [](TForm&) { throw EDatabaseError("the window broke"); };
  EXPECT_THROW(EditorOf(*FManager)->ExecuteVerb(0), EDatabaseError);
  EXPECT_EQ(Active(), kAllClosed);

  FHost.Answer = nullptr;
  DataSets()[2]->Open();
  As<TSQLiteDataSet>(PermissionDataSet()).SetTableName("NoSuchTable");
  EXPECT_THROW(EditorOf(*FManager)->ExecuteVerb(0), Exception);
  EXPECT_EQ(Active(), (std::vector<bool>{false, false, true, false, false, false}));
  EXPECT_TRUE(FHost.Shown.size() == 1);
  EXPECT_EQ(FDesigner->ModifiedCount(), 0);
}

TEST_F(SecManEditor, OneVerbAndOtherIndicesOnlyCheck) {
  auto editor = EditorOf(*FManager);
  EXPECT_EQ(editor->GetVerbCount(), 1);
  EXPECT_EQ(editor->GetVerb(0), "Edit Permissions...");
  EXPECT_EQ(editor->GetVerb(1), "");
  editor->ExecuteVerb(1);
  EXPECT_TRUE(FHost.Shown.empty());
  EXPECT_EQ(FDesigner->ModifiedCount(), 0);
  FManager->PermissionBindary().SetDataSource(nullptr);
  EXPECT_THROW(editor->ExecuteVerb(1), Exception);
}

std::vector<std::string> Texts(const TTreeView& tree) {
  std::vector<std::string> out;
  for (const TTreeNode* n : tree.VisibleNodes()) out.push_back(std::string(static_cast<std::size_t>(n->Level()) * 2, ' ') + n->Text());
  return out;
}

TTreeNode* Node(TTreeView& tree, const std::string& text) {
  for (int i = 0; i < tree.Items().Count(); ++i)
    if (tree.Items().Item(i)->Text() == text) return tree.Items().Item(i);
  throw Exception("no node " + text);
}

TEST_F(SecManEditor, ThePermissionsWindowListsAndGrantsAndRevokesThroughTheBindings) {
  FConnection->ExecuteScript(
      "INSERT INTO Users(UserName) VALUES('alice'),('bob');"
      "INSERT INTO Groups(GroupName) VALUES('Staff');"
      "INSERT INTO Permissions(PermissionName, FormName, Action) VALUES('EditSalary','',''),"
      "('ViewReports','',''),('EditSalary','Form1','0:');"
      "INSERT INTO UserPermissions VALUES('bob','ViewReports');");
  TzelUserAccessBindary& userPerms = FManager->UserBindary().UserPermissions();
  FHost.Answer = [&](TForm& f) {
    auto& dlg = As<TfrmPermissionsDlg>(f);
    EXPECT_EQ(Texts(*dlg.tvUsers), (std::vector<std::string>{"alice", "bob", "  ViewReports"}));
    EXPECT_EQ(Texts(*dlg.tvGroups), (std::vector<std::string>{"Staff"}));
    EXPECT_EQ(Texts(*dlg.tvPermissions), (std::vector<std::string>{"EditSalary", "ViewReports"}));
    dlg.btGrant->Click();  // nothing chosen: refused in the window
    EXPECT_EQ(dlg.lbStatus->Caption(), "Select a user or a group, and a permission.");
    Node(*dlg.tvUsers, "alice")->Select();
    Node(*dlg.tvPermissions, "EditSalary")->Select();
    dlg.btGrant->Click();
    EXPECT_TRUE(userPerms.HasPermission("alice", "EditSalary"));
    dlg.btGrant->Click();
    EXPECT_EQ(dlg.lbStatus->Caption(), "alice already holds EditSalary.");
    Node(*dlg.tvGroups, "Staff")->Select();
    dlg.btGrant->Click();
    EXPECT_TRUE(FManager->GroupBindary().GroupPermissions().HasPermission("Staff", "EditSalary"));
    EXPECT_EQ(Texts(*dlg.tvUsers), (std::vector<std::string>{"alice", "  EditSalary", "bob", "  ViewReports"}));
    Node(*dlg.tvUsers, "ViewReports")->Select();
    dlg.btRevoke->Click();
    EXPECT_FALSE(userPerms.HasPermission("bob", "ViewReports"));
    f.SetModalResult(mrCancel);  // the changes are written already
  };
  EditorOf(*FManager)->ExecuteVerb(0);
  EXPECT_TRUE(userPerms.HasPermission("alice", "EditSalary"));
  EXPECT_EQ(Active(), kAllClosed);
}

}  // namespace
}  // namespace quelm::design_test
