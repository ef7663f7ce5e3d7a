// quelm-design on the example layout and a database of the default schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <quelm/core/DefaultSchema.h>
#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/vcl/Shell.h>
#include "tools/design/DesignTool.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) { return test_support::ReadTextFile(p.string()); }

// Each test runs on SQLite and, where a server is configured, once more on
// PostgreSQL, with the layout's datasets of that store's class.
class DesignTool : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (Pg() && !test_support::PgAvailable()) GTEST_SKIP() << "no PostgreSQL server configured";
    FDatabase = std::make_unique<test_support::TTestDatabase>(Pg(), "tool_");
    FDb = FDatabase->Setting();
    FConnection = FDatabase->Open();
    CreateDefaultSecuritySchema(*FConnection);
    FConnection->ExecuteScript(
        "INSERT INTO \"Users\" (\"UserName\", \"FullName\") VALUES ('alice','Alice Archer'),('bob','Bob Baker');"
        "INSERT INTO \"Permissions\" (\"PermissionName\", \"FormName\", \"Action\") "
        "VALUES ('EditSalary','',''),('ViewReports','','');");
    FLayout = test_support::FreshDbPath("tool_layout_") + ".layout";
    FOriginal = ReadFile(fs::path(QUELM_SOURCE_DIR) / "examples/design/TEmployeesForm.layout");
    if (Pg()) FOriginal = ReplaceAll(FOriginal, "TSQLiteDataSet", "TPgDataSet");
    WriteLayout(FOriginal);
  }
  bool Pg() const { return GetParam(); }
  static std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  }
  void WriteLayout(const std::string& text) { std::ofstream(FLayout, std::ios::binary | std::ios::trunc) << text; }
  // Replaces the first occurrence of `from` in the example layout.
  void Miswire(const std::string& from, const std::string& to) {
    std::string text = FOriginal;
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    WriteLayout(text.replace(at, from.size(), to));
  }
  int Run(std::vector<std::string> args) {
    FOut.str("");
    FErr.str("");
    std::istringstream in;
    return RunDesignTool(args, {in, FOut, FErr, FLauncher});
  }
  // Every row of a table, its values joined by "|".
  std::vector<std::string> Rows(const std::string& table) {
    TComponent owner(nullptr);
    TDataSet* ds = FDatabase->Open()->CreateTableDataSet(owner, table, "");
    ds->Open();
    std::vector<std::string> rows;
    for (ds->First(); !ds->Eof(); ds->Next()) {
      std::string row;
      for (int i = 0; i < ds->FieldCount(); ++i) row += (i ? "|" : "") + ds->Fields(i).AsString();
      rows.push_back(row);
    }
    return rows;
  }

  std::unique_ptr<test_support::TTestDatabase> FDatabase;
  std::string FDb, FLayout, FOriginal;
  std::shared_ptr<TDBConnection> FConnection;
  std::ostringstream FOut, FErr;
  TRecordingLauncher FLauncher;
};

INSTANTIATE_TEST_SUITE_P(Stores, DesignTool, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "PostgreSQL" : "SQLite"; });

TEST_P(DesignTool, ListsThePaletteAndAComponentsProperties) {
  ASSERT_EQ(Run({"palette"}), 0) << FErr.str();
  EXPECT_EQ(FOut.str(),
            "Quelm IW Security\n"
            "  TzelIWSecurityDlg  (palette image TZELIWSECURITYDLG, 24x24, 256 colours)\n"
            "  TzelIWFormPolicyDlg  (palette image TZELIWFORMPOLICYDLG, 24x24, 256 colours)\n"
            "  TzelIWChangePasswordDlg  (palette image TZELIWCHANGEPASSWORDDLG, 24x24, 256 colours)\n");

  ASSERT_EQ(Run({"properties", FLayout, "SecurityManager1", "--db", FDb}), 0) << FErr.str();
  const std::string out = FOut.str();
  for (const char* expected :
       {"    UserNameField                 UserName                    TzelDataFieldProperty\n"
        "      values: AccessCount, CreatedDate, CreatedTime, Enabled, FullName, LastAccess, LastAccessTime, "
        "Password, UserName\n",
        "      PermissionField             PermissionName              TzelDataFieldProperty\n"
        "        values: PermissionName, UserName\n",
        "  Version                         2.4.2.2                     TVersionEditor [...]\n"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\nin\n" << out;
}

TEST_P(DesignTool, CheckPassesOnAWiredLayoutAndFailsWithTheExactMessageOfEachMiswiring) {
  ASSERT_EQ(Run({"check", FLayout, "--db", FDb}), 0) << FErr.str();
  EXPECT_EQ(FOut.str(),
            "SecurityManager1 (TzelSecManEditor): ok\nFormPolicy1 (TzelFormPolicyEditor): ok\n"
            "SecurityDlg1 (TzelIWSecurityDlg): ok\nSecurityManager1 field names: ok\n3 components checked.\n");

  const struct {
    const char* From;
    const char* To;
    const char* Message;
  } cases[] = {
      {"      DataSource = dsUsers\n", "", "You must specify a DataSource for the SecurityManager's UserBindary."},
      {"    DataSet = tbUsers\n", "", "You must specify a DataSet for the DataSource of the SecurityManager's UserBindary."},
      {"        DataSource = dsUserPermissions\n", "",
       "You must specify a DataSource for the SecurityManager's UserBindary.UserPermissions."},
      {"    DataSet = tbGroupPermissions\n", "",
       "You must specify a DataSet for the DataSource of the SecurityManager's GroupBindary.GroupPermissions."},
      {"        DataSource = dsGroupMembers\n", "",
       "You must specify a DataSource for the SecurityManager's GroupBindary.GroupMembershipBindary."},
      {"    DataSet = tbPermissions\n", "",
       "You must specify a DataSet for the DataSource of the SecurityManager's PermissionBindary."},
      {"    SecurityManager = SecurityManager1\n  end\n  object SecurityDlg1", "  end\n  object SecurityDlg1",
       "You must specify a SecurityManager."},
      // Dialogs that name nothing to work on, as their Execute would say.
      {"    SecurityManager = SecurityManager1\n  end\n  object lbSalary", "  end\n  object lbSalary",
       "You must specify a Security Controller"},
      {"  object lbSalary", "  object PasswordDlg1: TzelIWChangePasswordDlg\n  end\n  object lbSalary",
       "You must specify a Security Controller"},
      {"  object lbSalary", "  object PolicyDlg1: TzelIWFormPolicyDlg\n  end\n  object lbSalary",
       "You must specify a FormPolicy."},
      // Wired, but to names the database does not have.
      {"      FullNameField = \"FullName\"", "      FullNameField = \"FullNme\"",
       "SecurityManager1.UserBindary.FullNameField names the field 'FullNme', which the dataset tbUsers does not have."},
      {"    TableName = \"GroupMembers\"", "    TableName = \"GroupMember\"",
       "SecurityManager1.GroupBindary.GroupMembershipBindary.UserNameField: the dataset tbGroupMembers cannot list "
       "its fields: no such table: GroupMember"},
  };
  for (const auto& c : cases) {
    Miswire(c.From, c.To);
    EXPECT_EQ(Run({"check", FLayout, "--db", FDb}), 1) << c.Message;
    EXPECT_EQ(FErr.str(), std::string(c.Message) + "\n");
  }
}

// A page of the library whose layout an application replaces: its events
// must name handlers the page's class offers, of their signatures; on any
// form, one name cannot stand for handlers of two signatures.
TEST_P(DesignTool, CheckHoldsALayoutsHandlersToThoseItsFormClassOffers) {
  for (const char* page : {"TIWSecDlgForm", "TIWEditUserForm", "TIWEditGroupForm", "TIWAuditForm",
                           "TIWEffectivePermissionsForm", "TIWChangePasswordForm", "TIWFormPolicyDesigner"}) {
    SCOPED_TRACE(page);
    FOriginal = ReadFile(fs::path(QUELM_SOURCE_DIR) / "resources/forms" / (std::string(page) + ".layout"));
    WriteLayout(FOriginal);
    ASSERT_EQ(Run({"check", FLayout, "--db", FDb}), 0) << FErr.str();
    EXPECT_NE(FOut.str().find(std::string("handlers (") + page + "): ok\n"), std::string::npos) << FOut.str();
  }
  const struct {
    const char* Page;
    const char* From;
    const char* To;
    const char* Message;
  } cases[] = {
      {"TIWEditUserForm", "OnClick = cbOKClick", "OnClick = cbOKClik",
       "cbOK.OnClick names the handler 'cbOKClik', which TIWEditUserForm does not offer."},
      {"TIWSecDlgForm", "OnTreeItemClick = tvUsersTreeItemClick", "OnTreeItemClick = btCloseClick",
       "tvUsers.OnTreeItemClick names the handler 'btCloseClick', which TIWSecDlgForm offers as void(TObject* "
       "Sender), not as void(TObject* Sender, TIWTreeViewItem* ATreeViewItem)."},
      {"TIWSecDlgForm", "OnRender = IWAppFormRender", "OnRender = IWAppFormRendr",
       "IWSecDlgForm.OnRender names the handler 'IWAppFormRendr', which TIWSecDlgForm does not offer."},
  };
  for (const auto& c : cases) {
    FOriginal = ReadFile(fs::path(QUELM_SOURCE_DIR) / "resources/forms" / (std::string(c.Page) + ".layout"));
    Miswire(c.From, c.To);
    EXPECT_EQ(Run({"check", FLayout, "--db", FDb}), 1) << c.Message;
    EXPECT_EQ(FErr.str(), std::string(c.Message) + "\n");
  }
  // A form the tool does not know: its handlers cannot be looked up, but one
  // name for a notification and a custom policy is a mistake all the same.
  FOriginal = ReadFile(fs::path(QUELM_SOURCE_DIR) / "examples/design/TEmployeesForm.layout");
  if (Pg()) FOriginal = ReplaceAll(FOriginal, "TSQLiteDataSet", "TPgDataSet");
  Miswire("  object FormPolicy1: TzelFormPolicy\n",
          "  object FormPolicy1: TzelFormPolicy\n    OnCustomPolicy = EmployeesRender\n");
  EXPECT_EQ(Run({"check", FLayout, "--db", FDb}), 1);
  EXPECT_EQ(FErr.str(),
            "EmployeesForm.OnRender and FormPolicy1.OnCustomPolicy name the handler 'EmployeesRender', which "
            "cannot be both void(TObject* Sender) and void(TObject* Sender, TzelPolicyItem& Policy, TComponent* "
            "Component).\n");
  EXPECT_EQ(FOut.str().find("EmployeesForm handlers: FAILED\n") != std::string::npos, true) << FOut.str();
}

TEST_P(DesignTool, AVerbIsDrivenThroughItsTerminalWindowAndTheResultIsSaved) {
  // Users tree: select alice; permissions tree: EditSalary; Grant; close.
  ASSERT_EQ(Run({"verb", FLayout, "SecurityManager1", "Edit Permissions...", "--db", FDb, "--keys",
                 "<Down><Tab><Tab><Down><Tab><Enter><Esc>"}),
            0)
      << FErr.str();
  EXPECT_NE(FOut.str().find("Granted EditSalary to alice."), std::string::npos) << FOut.str();
  EXPECT_EQ(Rows("UserPermissions"), (std::vector<std::string>{"alice|EditSalary"}));

  // The policy window: a new policy "Salary", read-only, governing edSalary.
  ASSERT_EQ(Run({"verb", FLayout, "FormPolicy1", "0", "--db", FDb, "--keys",
                 "<Tab><Up><Tab>Salary<Tab><Enter><Tab><Tab><Enter>"
                 "<Tab><Tab><Tab><Tab><Tab><Enter><Tab><Enter>"}),
            0)
      << FErr.str();
  EXPECT_NE(FOut.str().find("Kind of Salary: read-only"), std::string::npos) << FOut.str();
  EXPECT_NE(FOut.str().find("Saved "), std::string::npos);
  // The new policy is all that changed in the layout's text: its comments,
  // the handlers' names and everything else stay as they were.
  std::string expected = FOriginal;
  const std::string policy = "  object FormPolicy1: TzelFormPolicy\n";
  expected.insert(expected.find(policy) + policy.size(),
                  "    Policies [\n"
                  "      item\n"
                  "        PolicyName = \"Salary\"\n"
                  "        ComponentNames = (\"edSalary\")\n"
                  "        PolicyKind = 3\n"
                  "      end\n"
                  "    ]\n");
  EXPECT_EQ(ReadFile(FLayout), expected);

  EXPECT_EQ(Rows("Permissions"), (std::vector<std::string>{"EditSalary||", "ViewReports||",
                                                            "Salary|EmployeesForm|3:edSalary"}));
  ASSERT_EQ(Run({"check", FLayout, "--db", FDb}), 0) << FErr.str();  // the saved layout reads back
}

TEST_P(DesignTool, ThePermissionsWindowKeepsItsTitleAndSelectionOnTheScreenAt300Users) {
  std::string users = "INSERT INTO \"Users\" (\"UserName\", \"FullName\") VALUES ";
  for (int i = 0; i < 298; ++i) users += std::string(i ? "," : "") + "('user" + std::to_string(1000 + i) + "','')";
  FConnection->ExecuteScript(users + ";");
  std::string keys;
  for (int i = 0; i < 250; ++i) keys += "<Down>";
  ASSERT_EQ(Run({"verb", FLayout, "SecurityManager1", "Edit Permissions...", "--db", FDb, "--keys", keys + "<Esc>"}), 0)
      << FErr.str();
  // Frames follow one another with a blank line between; each fits 24 lines.
  const std::string out = FOut.str();
  int frames = 0;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find("\n\n", at);
    end = end == std::string::npos ? out.size() : end + 2;
    const std::string frame = out.substr(at, end - at);
    at = end;
    ++frames;
    EXPECT_EQ(frame.rfind("+-- Edit Permissions ", 0), 0u) << frame;
    EXPECT_LE(std::count(frame.begin(), frame.end(), '\n'), 25) << frame;
    if (frames > 1) {
      EXPECT_NE(frame.find("\n    * "), std::string::npos) << frame;  // the selected user
    }
  }
  EXPECT_EQ(frames, 251);  // the first, and one after each key but the last
}

TEST_P(DesignTool, ACancelledOrEmptyEditLeavesTheLayoutUntouched) {
  // Closing the permissions window at once, cancelling the policy window,
  // and setting a value to what it already is: no change, nothing saved.
  const std::vector<std::vector<std::string>> runs = {
      {"verb", FLayout, "SecurityManager1", "Edit Permissions...", "--db", FDb, "--keys", "<Esc>"},
      {"verb", FLayout, "FormPolicy1", "Edit Form Policy...", "--db", FDb, "--keys", "<Esc>"},
      {"edit", FLayout, "SecurityManager1", "--db", FDb, "--keys", "<Esc>"},
      {"set", FLayout, "SecurityManager1", "UserBindary.FullNameField", "Users.FullName", "--db", FDb},
  };
  for (const auto& args : runs) {
    ASSERT_EQ(Run(args), 0) << args[0] << " " << args[2] << ": " << FErr.str();
    EXPECT_EQ(FOut.str().find("Saved"), std::string::npos) << args[0] << " " << args[2] << ":\n" << FOut.str();
    EXPECT_EQ(ReadFile(FLayout), FOriginal) << args[0] << " " << args[2];
  }
}

TEST_P(DesignTool, TheVersionDialogShowsTheAboutBoxAndItsLinkOpensTheFixedAddress) {
  ASSERT_EQ(Run({"dialog", FLayout, "SecurityManager1", "Version", "--keys", "<Tab><Enter><BackTab><Enter>"}), 0) << FErr.str();
  EXPECT_NE(FOut.str().find("Quelm IW Security 2.4.2.2"), std::string::npos) << FOut.str();
  EXPECT_EQ(FLauncher.Opened, (std::vector<std::string>{"https://www.quelm.example/"}));
  EXPECT_EQ(ReadFile(FLayout), FOriginal);  // nothing changed, nothing saved
}

TEST_P(DesignTool, SetGoesThroughThePropertysEditorAndChangesOnlyThatValue) {
  // A comment beside the value survives its change.
  Miswire("      FullNameField = \"FullName\"\n", "      FullNameField = \"FullName\"  # shown on the pages\n");
  const std::string before = ReadFile(FLayout);
  ASSERT_EQ(Run({"set", FLayout, "SecurityManager1", "UserBindary.FullNameField", "Users.UserName", "--db", FDb}), 0)
      << FErr.str();
  EXPECT_EQ(FOut.str(), "SecurityManager1.UserBindary.FullNameField = UserName\nSaved " + FLayout + ".\n");
  std::string expected = before;
  const std::string from = "FullNameField = \"FullName\"";
  expected.replace(expected.find(from), from.size(), "FullNameField = \"UserName\"");
  EXPECT_EQ(ReadFile(FLayout), expected);

  ASSERT_EQ(Run({"set", FLayout, "SecurityManager1", "Version", "9.9"}), 0);
  EXPECT_EQ(ReadFile(FLayout), expected);  // the version editor takes nothing typed
}

TEST_P(DesignTool, SetRefusesAFieldNameTheDatabaseDoesNotHave) {
  EXPECT_EQ(Run({"set", FLayout, "SecurityManager1", "UserBindary.FullNameField", "NoSuchColumn", "--db", FDb}), 1);
  EXPECT_EQ(FErr.str(),
            "SecurityManager1.UserBindary.FullNameField names the field 'NoSuchColumn', which the dataset tbUsers "
            "does not have.\n");
  EXPECT_EQ(FOut.str(), "");
  EXPECT_EQ(ReadFile(FLayout), FOriginal);
  // A name differing only in case is the same field, as field lookups take it.
  EXPECT_EQ(Run({"set", FLayout, "SecurityManager1", "UserBindary.UserPermissions.PermissionField", "permissionname",
                 "--db", FDb}),
            0)
      << FErr.str();
}

TEST_P(DesignTool, UsageErrorsExitWithTwo) {
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(Run({"frobnicate"}), 2);
  EXPECT_EQ(Run({"check", FLayout}), 2);
  EXPECT_EQ(Run({"check", FLayout + ".missing", "--db", FDb}), 2);
  if (!Pg()) {
    EXPECT_EQ(Run({"check", FLayout, "--db", FDb + ".missing"}), 2);
    EXPECT_EQ(FErr.str().rfind("quelm-design: " + FDb + ".missing: no such database file\n", 0), 0) << FErr.str();
    EXPECT_FALSE(fs::exists(FDb + ".missing"));
  }
  EXPECT_EQ(Run({"properties", FLayout, "NoSuchComponent"}), 2);
  EXPECT_EQ(Run({"verb", FLayout, "SecurityManager1", "Frobnicate", "--db", FDb}), 2);
  WriteLayout("object X: TX\n  Bogus = 1\nend\n");
  EXPECT_EQ(Run({"components", FLayout}), 2);
  EXPECT_NE(FErr.str().find("Bogus"), std::string::npos) << FErr.str();
}

TEST_P(DesignTool, TheLayoutsDatasetsMustBeOfTheDatabasesStore) {
  WriteLayout(Pg() ? ReplaceAll(FOriginal, "TPgDataSet", "TSQLiteDataSet")
                   : ReplaceAll(FOriginal, "TSQLiteDataSet", "TPgDataSet"));
  EXPECT_EQ(Run({"check", FLayout, "--db", FDb}), 2);
  const std::string expected = Pg() ? "tbUsers is a TSQLiteDataSet, but " + FConnection->Description() +
                                          " is opened by a TPgDataSet."
                                    : "tbUsers is a TPgDataSet, but " + FDb + " is opened by a TSQLiteDataSet.";
  EXPECT_EQ(FErr.str().rfind("quelm-design: " + expected + "\n", 0), 0) << FErr.str();
}

TEST_P(DesignTool, ASettingsPasswordShowsInNoOutputOrError) {
  const std::string secret = "Sekr1t-do-not-show";
  struct Case {
    std::string Setting;
    const char* Error;  // how the message begins
  };
  std::vector<Case> cases = {
      {"postgresql://nobody:" + secret + "@127.0.0.1:1/db", "Cannot connect to PostgreSQL (postgresql: host=127.0.0.1"},
      {"host=127.0.0.1 port=1 user=nobody password=" + secret, "Cannot connect to PostgreSQL (postgresql: host=127.0.0.1"},
      {"host=127.0.0.1 password " + secret, "The PostgreSQL connection setting is not valid"},
      {"postgresq://nobody:" + secret + "@127.0.0.1/db", "The database setting is neither an SQLite file path"},
      {"dbname = app password = " + secret, "The database setting is neither an SQLite file path"},
  };
  if (Pg()) cases.push_back({FDb + " user=nobody_here password=" + secret, "Cannot connect to PostgreSQL"});
  for (const auto& c : cases) {
    EXPECT_EQ(Run({"check", FLayout, "--db", c.Setting}), 2) << c.Setting;
    EXPECT_EQ(FErr.str().rfind(std::string("quelm-design: ") + c.Error, 0), 0) << FErr.str();
    EXPECT_EQ((FOut.str() + FErr.str()).find(secret), std::string::npos) << FOut.str() << FErr.str();
  }

  // A working setting that carries the password itself.
  const char* password = std::getenv("QUELM_TEST_PG_PASSWORD");
  if (!Pg() || password == nullptr || *password == '\0') return;
  const std::string withPassword = FDb + " password=" + password;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", FLayout, "--db", withPassword},
        std::vector<std::string>{"properties", FLayout, "SecurityManager1", "--db", withPassword}}) {
    EXPECT_EQ(Run(args), 0) << FErr.str();
    EXPECT_EQ((FOut.str() + FErr.str()).find(password), std::string::npos);
  }
  WriteLayout(ReplaceAll(FOriginal, "    TableName = \"Users\"", "    TableName = \"Userz\""));
  EXPECT_EQ(Run({"check", FLayout, "--db", withPassword}), 1);
  EXPECT_NE(FErr.str().find("Userz"), std::string::npos) << FErr.str();
  EXPECT_EQ((FOut.str() + FErr.str()).find(password), std::string::npos) << FErr.str();
}

// Hostile layouts: very deep, very wide. The width part runs under the
// test's deadline (tests/design/CMakeLists.txt), which work growing with the
// square of the components' number overruns many times over.
TEST(DesignToolLimits, DeepLayoutsAreRefusedAndWideOnesTakeTimeInProportion) {
  const std::string path = test_support::FreshDbPath("tool_limits_") + ".layout";
  std::ostringstream out, err;
  std::istringstream in;
  TRecordingLauncher launcher;
  auto run = [&](const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    return RunDesignTool(args, {in, out, err, launcher});
  };

  std::string deep = "object F: TDeepForm\n";
  for (int i = 0; i < 50000; ++i) deep += "object r" + std::to_string(i) + ": TIWRegion\n";
  for (int i = 0; i <= 50000; ++i) deep += "end\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << deep;
  EXPECT_EQ(run({"components", path}), 2);
  EXPECT_EQ(err.str().rfind("quelm-design: " + path + ": Objects nested more than 100 levels deep are not read (line 101", 0),
            0)
      << err.str().substr(0, 300);

  constexpr int kSiblings = 200000;
  std::string wide = "# many labels\nobject F: TWideForm\n";
  for (int i = 0; i < kSiblings; ++i) wide += "  object lb" + std::to_string(i) + ": TIWLabel\n  end\n";
  wide += "end\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << wide;
  ASSERT_EQ(run({"components", path}), 0) << err.str();
  const std::string listed = out.str();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), kSiblings);
  EXPECT_EQ(listed.substr(listed.size() - 19), "lb199999: TIWLabel\n");
  // An edit of the last one is written in place.
  ASSERT_EQ(run({"set", path, "lb199999", "Caption", "Last"}), 0) << err.str();
  std::string expected = wide;
  expected.insert(expected.rfind("  end\n"), "    Caption = \"Last\"\n");
  EXPECT_EQ(ReadFile(path), expected);
}

}  // namespace
}  // namespace quelm
