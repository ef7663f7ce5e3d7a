// quelm-design on the example layout and a database of the default schema.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <quelm/core/DefaultSchema.h>
#include <quelm/platform/db/DBConnection.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/vcl/Shell.h>
#include "design/tool/DesignTool.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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
            "SecurityManager1 field names: ok\n2 components checked.\n");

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
  const std::string saved = ReadFile(FLayout);
  EXPECT_NE(saved.find("PolicyName = \"Salary\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("ComponentNames = (\"edSalary\")"), std::string::npos) << saved;
  for (const char* kept : {"object EmployeesForm: TEmployeesForm", "Title = \"Employees\"", "OnRender = EmployeesRender",
                           "OnClick = btSaveClick"})
    EXPECT_NE(saved.find(kept), std::string::npos) << kept;

  EXPECT_EQ(Rows("Permissions"), (std::vector<std::string>{"EditSalary||", "ViewReports||",
                                                            "Salary|EmployeesForm|3:edSalary"}));
  ASSERT_EQ(Run({"check", FLayout, "--db", FDb}), 0) << FErr.str();  // the saved layout reads back
}

TEST_P(DesignTool, TheVersionDialogShowsTheAboutBoxAndItsLinkOpensTheFixedAddress) {
  ASSERT_EQ(Run({"dialog", FLayout, "SecurityManager1", "Version", "--keys", "<Tab><Enter><BackTab><Enter>"}), 0) << FErr.str();
  EXPECT_NE(FOut.str().find("Quelm IW Security 2.4.2.2"), std::string::npos) << FOut.str();
  EXPECT_EQ(FLauncher.Opened, (std::vector<std::string>{"https://www.quelm.example/"}));
  EXPECT_EQ(ReadFile(FLayout), FOriginal);  // nothing changed, nothing saved
}

TEST_P(DesignTool, SetGoesThroughThePropertysEditorAndSaves) {
  ASSERT_EQ(Run({"set", FLayout, "SecurityManager1", "UserBindary.FullNameField", "Users.FullName", "--db", FDb}), 0)
      << FErr.str();
  EXPECT_EQ(FOut.str(), "SecurityManager1.UserBindary.FullNameField = FullName\nSaved " + FLayout + ".\n");
  ASSERT_EQ(Run({"set", FLayout, "SecurityManager1", "Version", "9.9"}), 0);
  EXPECT_EQ(ReadFile(FLayout).find("9.9"), std::string::npos);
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

}  // namespace
}  // namespace quelm
