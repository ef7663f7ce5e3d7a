// quelm-design on the example layout and a database of the default schema.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <quelm/core/DefaultSchema.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/vcl/Shell.h>
#include "design/tool/DesignTool.h"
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

class DesignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    FDb = test_support::FreshDbPath("tool_");
    FConnection = TSQLiteConnection::Open(FDb);
    CreateDefaultSecuritySchema(*FConnection);
    FConnection->ExecuteScript(
        "INSERT INTO Users(UserName, FullName) VALUES('alice','Alice Archer'),('bob','Bob Baker');"
        "INSERT INTO Permissions(PermissionName, FormName, Action) VALUES('EditSalary','',''),('ViewReports','','');");
    FLayout = FDb + ".layout";
    FOriginal = ReadFile(fs::path(QUELM_SOURCE_DIR) / "examples/design/TEmployeesForm.layout");
    WriteLayout(FOriginal);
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
    TSQLiteDataSet ds(nullptr);
    ds.SetConnection(TSQLiteConnection::Open(FDb));
    ds.SetTableName(table);
    ds.Open();
    std::vector<std::string> rows;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      std::string row;
      for (int i = 0; i < ds.FieldCount(); ++i) row += (i ? "|" : "") + ds.Fields(i).AsString();
      rows.push_back(row);
    }
    return rows;
  }

  std::string FDb, FLayout, FOriginal;
  std::shared_ptr<TSQLiteConnection> FConnection;
  std::ostringstream FOut, FErr;
  TRecordingLauncher FLauncher;
};

TEST_F(DesignTool, ListsThePaletteAndAComponentsProperties) {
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

TEST_F(DesignTool, CheckPassesOnAWiredLayoutAndFailsWithTheExactMessageOfEachMiswiring) {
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

TEST_F(DesignTool, AVerbIsDrivenThroughItsTerminalWindowAndTheResultIsSaved) {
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

TEST_F(DesignTool, TheVersionDialogShowsTheAboutBoxAndItsLinkOpensTheFixedAddress) {
  ASSERT_EQ(Run({"dialog", FLayout, "SecurityManager1", "Version", "--keys", "<Tab><Enter><BackTab><Enter>"}), 0) << FErr.str();
  EXPECT_NE(FOut.str().find("Quelm IW Security 2.4.2.2"), std::string::npos) << FOut.str();
  EXPECT_EQ(FLauncher.Opened, (std::vector<std::string>{"https://www.quelm.example/"}));
  EXPECT_EQ(ReadFile(FLayout), FOriginal);  // nothing changed, nothing saved
}

TEST_F(DesignTool, SetGoesThroughThePropertysEditorAndSaves) {
  ASSERT_EQ(Run({"set", FLayout, "SecurityManager1", "UserBindary.FullNameField", "Users.FullName", "--db", FDb}), 0)
      << FErr.str();
  EXPECT_EQ(FOut.str(), "SecurityManager1.UserBindary.FullNameField = FullName\nSaved " + FLayout + ".\n");
  ASSERT_EQ(Run({"set", FLayout, "SecurityManager1", "Version", "9.9"}), 0);
  EXPECT_EQ(ReadFile(FLayout).find("9.9"), std::string::npos);
}

TEST_F(DesignTool, UsageErrorsExitWithTwo) {
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(Run({"frobnicate"}), 2);
  EXPECT_EQ(Run({"check", FLayout}), 2);
  EXPECT_EQ(Run({"check", FLayout + ".missing", "--db", FDb}), 2);
  EXPECT_EQ(Run({"check", FLayout, "--db", FDb + ".missing"}), 2);
  EXPECT_FALSE(fs::exists(FDb + ".missing"));
  EXPECT_EQ(Run({"properties", FLayout, "NoSuchComponent"}), 2);
  EXPECT_EQ(Run({"verb", FLayout, "SecurityManager1", "Frobnicate", "--db", FDb}), 2);
  WriteLayout("object X: TX\n  Bogus = 1\nend\n");
  EXPECT_EQ(Run({"components", FLayout}), 2);
  EXPECT_NE(FErr.str().find("Bogus"), std::string::npos) << FErr.str();
}

}  // namespace
}  // namespace quelm
