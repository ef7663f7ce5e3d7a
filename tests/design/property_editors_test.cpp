// The data field editor, the version editor with the about box, and the
// host's default editors as the object inspector uses them.
#include "tests/design/DesignTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <quelm/design/uIWAboutZELSecurity.h>
#include <quelm/platform/ide/DesignEditors.h>
#include <quelm/platform/rtl/MemDS.h>

namespace quelm::design_test {
namespace {

using PropertyEditors = DesignedForm;

std::vector<std::string> Values(TPropertyEditor& e) {
  std::vector<std::string> out;
  e.GetValues([&](const std::string& v) { out.push_back(v); });
  return out;
}

TEST_F(PropertyEditors, AFieldNameOffersTheFieldsOfItsOwnBindingsDataset) {
  TzelGroupBindary& groups = FManager->GroupBindary();
  auto editor = PropertyEditor({&groups}, "GroupNameField");
  EXPECT_EQ(editor->GetAttributes(), (TPropertyAttributes{TPropertyAttribute::paValueList,
                                                          TPropertyAttribute::paMultiSelect,
                                                          TPropertyAttribute::paSortList}));
  EXPECT_EQ(Values(*editor), (std::vector<std::string>{"GroupName", "GroupDescription"}));
  EXPECT_FALSE(groups.RequireDataSet().Active());  // listed without opening
  EXPECT_EQ(editor->GetValue(), "GroupName");

  // No dataset, then no data source: an empty list, and typing still stores.
  groups.DataSource()->SetDataSet(nullptr);
  EXPECT_TRUE(Values(*editor).empty());
  groups.SetDataSource(nullptr);
  EXPECT_TRUE(Values(*editor).empty());
  editor->SetValue("Name");
  EXPECT_EQ(groups.GroupNameField(), "Name");
}

TEST_F(PropertyEditors, ATypedQualifierIsStrippedUpToTheFirstDot) {
  TzelUserBindary& users = FManager->UserBindary();
  const struct {
    const char* Typed;
    const char* Stored;
  } cases[] = {{"Users.UserName", "UserName"}, {"UserName", "UserName"}, {"a.b.c", "b.c"},
               {".UserName", "UserName"},      {"UserName.", ""}};
  for (const auto& c : cases) {
    PropertyEditor({&users}, "UserNameField")->SetValue(c.Typed);
    EXPECT_EQ(users.UserNameField(), c.Stored) << c.Typed;
  }
  EXPECT_EQ(FDesigner->ModifiedCount(), 5);
}

TEST_F(PropertyEditors, WithTwoBindingsSelectedTheFirstListsAndBothStore) {
  TzelUserBindary& users = FManager->UserBindary();
  TzelGroupMembershipBindary& members = FManager->GroupBindary().GroupMembershipBindary();
  auto editor = PropertyEditor({&members, &users}, "UserNameField");
  EXPECT_EQ(Values(*editor), (std::vector<std::string>{"UserName", "GroupName"}));
  EXPECT_TRUE(editor->AllEqual());
  editor->SetValue("GroupMembers.Login");
  EXPECT_EQ(users.UserNameField(), "Login");
  EXPECT_EQ(members.UserNameField(), "Login");
  EXPECT_EQ(FDesigner->ModifiedCount(), 1);
  members.SetUserNameField("Other");
  EXPECT_FALSE(editor->AllEqual());
}

TEST_F(PropertyEditors, ADatasetThatCannotListItsFieldsReportsAndTheValueStays) {
  struct TBrokenDataSet : TMemDataSet {
    using TMemDataSet::TMemDataSet;
    std::shared_ptr<const std::vector<TFieldDef>> DoGetFieldDefs() const override {
      throw EDatabaseError("disk I/O error");
    }
  };
  TzelUserBindary& users = FManager->UserBindary();
  TBrokenDataSet broken(nullptr);
  users.DataSource()->SetDataSet(&broken);
  auto editor = PropertyEditor({&users}, "UserNameField");
  EXPECT_THROW(Values(*editor), EDatabaseError);
  EXPECT_EQ(users.UserNameField(), "UserName");
  users.DataSource()->SetDataSet(nullptr);
}

// --- Version ---------------------------------------------------------------

TEST_F(PropertyEditors, VersionAlwaysShowsThePackageVersionAndIgnoresTyping) {
  FManager->SetVersion("1.0");
  FFormPolicy->SetVersion("1.0");
  auto editor = PropertyEditor({FManager}, "Version");
  EXPECT_EQ(editor->GetValue(), "2.4.2.2");
  editor->SetValue("9.9");
  EXPECT_EQ(FManager->Version(), "1.0");
  EXPECT_EQ(FDesigner->ModifiedCount(), 0);
  EXPECT_EQ(editor->GetAttributes(), (TPropertyAttributes{TPropertyAttribute::paDialog,
                                                          TPropertyAttribute::paMultiSelect,
                                                          TPropertyAttribute::paRevertable}));

  // A manager and a form policy together still show the row.
  const TSelection both{FManager, FFormPolicy};
  bool shown = false;
  for (const auto& e : FRegistry.GetPropertyEditors(*FDesigner, both))
    if (e->GetName() == "Version") {
      shown = true;
      EXPECT_EQ(e->GetValue(), "2.4.2.2");
      EXPECT_TRUE(e->AllEqual());
    }
  EXPECT_TRUE(shown);
  FFormPolicy->SetVersion("2.0");
  EXPECT_FALSE(PropertyEditor({FManager, FFormPolicy}, "Version")->AllEqual());
}

TEST_F(PropertyEditors, TheAboutBoxTitleCarriesTheVersionOnceAndItsLinksOpenFixedAddresses) {
  std::vector<std::string> titles;
  FHost.Answer = [&](TForm& f) {
    auto& box = As<TfrmAboutZelUtilities>(f);
    titles.push_back(box.labTitle->Caption());
    EXPECT_EQ(box.Caption(), "About the Quelm IW Security");
    EXPECT_EQ(box.ClientWidth(), 387);
    EXPECT_EQ(box.ClientHeight(), 272);
    EXPECT_EQ(box.Label1->Caption(), kMakerWebAddress);
    EXPECT_EQ(box.Label5->Caption(), kSupportMailAddress);
    EXPECT_EQ(box.Label7->Caption(), kSalesMailAddress);
    EXPECT_EQ(box.TabOrderControls().front(), box.btnOK);
    box.Label1->Click();
    box.Label5->Click();
    box.Label7->Click();
    box.btnOK->Click();
    EXPECT_EQ(box.ModalResult(), mrOk);
  };
  auto editor = PropertyEditor({FFormPolicy}, "Version");
  editor->Edit();
  editor->Edit();
  EXPECT_EQ(titles, (std::vector<std::string>{"Quelm IW Security 2.4.2.2", "Quelm IW Security 2.4.2.2"}));
  const std::vector<std::string> once{"https://www.quelm.example/", "mailto:support@quelm.example",
                                      "mailto:sales@quelm.example"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(FLauncher.Opened, twice);
  FHost.Answer = [](TForm&) { throw Exception("no display"); };
  EXPECT_THROW(editor->Edit(), Exception);
}

TEST(Launcher, TheAddressReachesTheOpenerAsOneArgumentWithoutAShell) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(test_support::TestTempDir()) / "launcher";
  fs::create_directories(dir);
  const fs::path opener = dir / "opener.sh", out = dir / "args.pipe";
  fs::remove(out);
  ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
  {
    std::ofstream s(opener);
    s << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << out.string() << "'\n";
  }
  fs::permissions(opener, fs::perms::owner_all);
  // The test reads the pipe from before the opener starts until the opener
  // closes it, so it waits exactly as long as the opener takes.
  const int reader = open(out.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string address = "mailto:a@b.example?subject=x y; touch $HOME/pwned `id`";
  TXdgOpenLauncher(opener.string()).Open(address);
  std::string got;
  for (pollfd p{reader, POLLIN, 0}; poll(&p, 1, 10000) > 0;) {
    char buf[512];
    const ssize_t n = read(reader, buf, sizeof buf);
    if (n <= 0) break;  // the opener closed the pipe
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(reader);
  EXPECT_EQ(got, "1|" + address);
  TXdgOpenLauncher("/nonexistent/opener").Open(address);  // nothing happens
}

// --- The host's defaults ---------------------------------------------------

TEST_F(PropertyEditors, DefaultEditorsShowAndSetReferencesValuesAndSubProperties) {
  auto ref = PropertyEditor({FFormPolicy}, "SecurityManager");
  EXPECT_EQ(ref->GetValue(), "SecurityManager1");
  EXPECT_EQ(Values(*ref), (std::vector<std::string>{"SecurityManager1"}));
  EXPECT_THROW(ref->SetValue("FormPolicy1"), Exception);  // not a security manager
  ref->SetValue("");
  EXPECT_EQ(FFormPolicy->GetSecurityManager(), nullptr);
  ref->SetValue("securitymanager1");
  EXPECT_EQ(FFormPolicy->GetSecurityManager(), FManager);

  auto bindings = PropertyEditor({FManager}, "UserBindary");
  EXPECT_EQ(bindings->GetValue(), "(TzelUserBindary)");
  std::vector<std::string> subs;
  bindings->GetProperties([&](std::unique_ptr<TPropertyEditor> e) { subs.push_back(e->GetName()); });
  EXPECT_NE(std::find(subs.begin(), subs.end(), "UserPermissions"), subs.end());
  EXPECT_NE(std::find(subs.begin(), subs.end(), "EnabledField"), subs.end());

  TEdit edit(FRoot.get());
  auto visible = PropertyEditor({&edit}, "Visible");
  EXPECT_EQ(visible->GetValue(), "True");
  visible->SetValue("false");
  EXPECT_FALSE(edit.Visible());
  auto align = PropertyEditor({&edit}, "Align");
  align->SetValue("alClient");
  EXPECT_EQ(edit.Align(), TAlign::alClient);
  EXPECT_THROW(align->SetValue("alMiddle"), EConvertError);
  EXPECT_EQ(edit.Align(), TAlign::alClient);
}

}  // namespace
}  // namespace quelm::design_test
