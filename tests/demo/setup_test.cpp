// The demo's settings, its log and the preparation of its database.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <quelm/core/Bindings.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecretBox.h>
#include <quelm/core/SqlFactorStore.h>
#include <quelm/core/SecurityServices.h>
#include "demo/DemoApp.h"
#include "DemoTestSupport.h"
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {
namespace {

TEST(DemoArguments, ReadsEverySetting) {
  const TDemoSettings d = ParseDemoArguments({}, nullptr);
  EXPECT_EQ(d.Address, "127.0.0.1");
  EXPECT_EQ(d.Port, 8080);
  EXPECT_EQ(d.DatabasePath, "quelm-demo.db");
  EXPECT_FALSE(d.AdminPassword.has_value());

  const TDemoSettings s =
      ParseDemoArguments({"--address", "0.0.0.0", "--port=0", "--db", "x.db", "--admin-password", "pw"}, "env");
  EXPECT_EQ(s.Address, "0.0.0.0");
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.DatabasePath, "x.db");
  EXPECT_EQ(s.AdminPassword, "pw") << "the command line wins over the environment";
  EXPECT_EQ(ParseDemoArguments({}, "env").AdminPassword, "env");
  EXPECT_FALSE(ParseDemoArguments({}, "").AdminPassword.has_value());
  EXPECT_TRUE(ParseDemoArguments({"--help"}, nullptr).ShowHelp);
  EXPECT_EQ(ParseDemoArguments({"--trusted-proxy", "127.0.0.1", "--trusted-proxy=10.0.0.0/8,::1"}, nullptr).TrustedProxies,
            (std::vector<std::string>{"127.0.0.1", "10.0.0.0/8", "::1"}));
  EXPECT_EQ(d.RequireTwoFactor, kSecurityAdminPermission) << "administrators need a second factor by default";
  EXPECT_EQ(ParseDemoArguments({"--require-two-factor="}, nullptr).RequireTwoFactor, "");
  EXPECT_EQ(ParseDemoArguments({"--two-factor-key-file", "k"}, nullptr).TwoFactorKeyFile, "k");
  EXPECT_EQ(ParseDemoArguments({"--server-key-file", "/etc/quelm.key"}, nullptr).ServerKeyFile, "/etc/quelm.key");
  EXPECT_EQ(d.ServerKeyFile, "");
}

TEST(DemoFactorKey, IsMadeBesideTheDatabaseForItsOwnerOnlyAndPostgreSQLNeedsOneNamed) {
  const std::string dir = test_support::TestTempDir() + "/demo_key_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  TDemoSettings s;
  s.DatabasePath = dir + "/demo.db";
  ASSERT_NE(DemoFactorKey(s), nullptr);
  const auto perms = std::filesystem::status(s.DatabasePath + ".factors.key").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The same key at the next start: what was sealed opens.
  const std::string sealed = DemoFactorKey(s)->Seal("x");
  EXPECT_EQ(DemoFactorKey(s)->Open(sealed), "x");

  s.DatabasePath = "host=127.0.0.1 dbname=none";
  EXPECT_THROW(DemoFactorKey(s), Exception) << "no key shared by the instances";
  s.RequireTwoFactor = "";
  EXPECT_EQ(DemoFactorKey(s), nullptr);
  std::filesystem::remove_all(dir);
}

TEST(DemoArguments, RefusesWhatItCannotUse) {
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "65536"}, {"--port", "-1"}, {"--port", "80x"}, {"--port="},       {"--port"},
      {"--dbx", "a"},      {"serve"},        {"--db="},         {"--admin-password="}, {"--help=1"},
      {"--trusted-proxy", "proxy.example"}, {"--trusted-proxy="}, {"--trusted-proxy", "10.0.0.0/40"},
      {"--two-factor-key-file="}, {"--require-two-factor"}, {"--server-key-file="}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    EXPECT_THROW(ParseDemoArguments(args, nullptr), Exception);
  }
  const std::string usage = DemoUsage();
  for (const char* setting : {"--address", "--port", "--db", "--admin-password", "--trusted-proxy", "--server-key-file",
                              "--two-factor-key-file", "--require-two-factor", "--help", kAdminPasswordEnv})
    EXPECT_NE(usage.find(setting), std::string::npos) << setting;
}

TEST(DemoLog, NoInputCanStartALineOfItsOwn) {
  std::vector<std::string> lines;
  TDemoLog log([&](const std::string& l) { lines.push_back(l); });
  log.Write("sign-in failed for user 'x\n2026-01-01T00:00:00Z user 'admin' signed in'");
  log.Flush();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_NE(lines[0].find("x\\x0A2026"), std::string::npos) << lines[0];
  // The time stamp a thread keeps for a second heads every line.
  log.Write("again");
  log.Flush();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines)
    EXPECT_TRUE(std::regex_search(l, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ "))) << l;
  EXPECT_EQ(lines[1].substr(21), "again");
  EXPECT_EQ(TDemoLog::Clean("a\tb\x7F" "c\xC3\xA9"), "a\\x09b\\x7Fc\xC3\xA9") << "UTF-8 is kept";
}

class DemoDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    FPath = demo_testing::FreshDbPath("demo_");
    FServices = std::make_shared<TzelSecurityServices>();
  }
  std::unique_ptr<TzelSecurityManager> Open() {
    return CreateDefaultSecurityManager(TSQLiteConnection::Open(FPath), FServices);
  }
  std::string FPath;
  std::shared_ptr<TzelSecurityServices> FServices;
};

TEST_F(DemoDatabase, AFirstStartSeedsAndAGeneratedPasswordSignsIn) {
  const TDemoDatabaseReport r = PrepareDemoDatabase(FPath, std::nullopt, FServices);
  EXPECT_TRUE(r.Seeded);
  ASSERT_EQ(r.GeneratedAdminPassword.size(), 16u);
  auto m = Open();
  EXPECT_TRUE(m->Login("admin", r.GeneratedAdminPassword).Succeeded());
  EXPECT_TRUE(m->CurrentUserHasPermission(kSecurityAdminPermission));
  EXPECT_TRUE(m->UserHasPermission("anna", "EditSalary")) << "through Managers";
  EXPECT_FALSE(m->UserHasPermission("ben", "EditSalary"));
  EXPECT_FALSE(m->UserHasPermission("ben", kSecurityAdminPermission));
  EXPECT_NE(GenerateDemoPassword(), GenerateDemoPassword());
}

TEST_F(DemoDatabase, ALaterStartKeepsTheDataAndChangesThePasswordOnlyWhenGiven) {
  PrepareDemoDatabase(FPath, std::string("first-pw"), FServices);
  {
    auto m = Open();
    ASSERT_TRUE(m->UserBindary().AddUser("dora", "Dora", "dora-pass"));
  }
  const TDemoDatabaseReport again = PrepareDemoDatabase(FPath, std::nullopt, FServices);
  EXPECT_FALSE(again.AnySecondFactor);
  TzelSqlFactorStore(TSQLiteConnection::Open(FPath), TzelSqlFactorStore::TTables::Existing)
      .SetTotp("dora", TzelTotpFactor{"sealed", std::nullopt});
  EXPECT_TRUE(PrepareDemoDatabase(FPath, std::nullopt, FServices).AnySecondFactor)
      << "a start without the factors' key would sign dora in by her password alone";
  EXPECT_FALSE(again.Seeded);
  EXPECT_FALSE(again.AdminPasswordReset);
  EXPECT_TRUE(again.GeneratedAdminPassword.empty());
  auto m = Open();
  EXPECT_TRUE(m->Login("admin", "first-pw").Succeeded());
  EXPECT_TRUE(m->Login("dora", "dora-pass").Succeeded()) << "not reseeded";

  // Given on a later start, the password replaces admin's, and an account
  // that lost SecurityAdmin gets it back.
  ASSERT_TRUE(m->UserBindary().UserPermissions().RevokePermission("admin", kSecurityAdminPermission));
  EXPECT_TRUE(PrepareDemoDatabase(FPath, std::string("second-pw"), FServices).AdminPasswordReset);
  EXPECT_FALSE(m->Login("admin", "first-pw").Succeeded());
  EXPECT_TRUE(m->Login("admin", "second-pw").Succeeded());
  EXPECT_TRUE(m->CurrentUserHasPermission(kSecurityAdminPermission));
}

// The key that device tokens are made with lives beside an SQLite database,
// made at the first start: a browser is still known after a restart.
TEST_F(DemoDatabase, TheServerKeyFileBesideTheDatabaseOutlivesTheProcess) {
  TDemoSettings settings;
  settings.DatabasePath = FPath;
  std::vector<std::string> lines;
  TDemoLog log([&](const std::string& l) { lines.push_back(l); });
  const auto now = std::chrono::system_clock::now();
  const std::string token = MakeDemoServices(settings, log)->DeviceToken("admin", now);
  EXPECT_EQ(std::filesystem::status(FPath + ".key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(MakeDemoServices(settings, log)->DeviceOf(token, "admin", now), TzelDevice::Trusted);
  EXPECT_TRUE(lines.empty());
  std::filesystem::remove(FPath + ".key");
}

}  // namespace
}  // namespace quelm
