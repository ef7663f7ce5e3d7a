#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <quelm/core/AuditLog.h>
#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/password/uIWChangePasswordDlg.h>
#include <quelm/password/uIWChangePasswordForm.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/TestHost.h>
#include <quelm/platform/rtl/Streaming.h>
#include "tests/support/HostForm.h"
#include "tests/support/TestSupport.h"

namespace quelm {
namespace {

constexpr const char* kOldPassword = "old secret";

using test_support::THostForm;

// One session: the host form with the dialog, and a security manager over a
// fresh database in which anna is signed in with kOldPassword.
class ChangePassword : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSecurityCoreClasses();
    FConnection = TSQLiteConnection::Open(test_support::FreshDbPath("password_"));
    FHostForm = &FHost.Show<THostForm>();
    FManager = CreateDefaultSecurityManager(FConnection, FHost.Application().SessionOwner(), Services());
    ASSERT_TRUE(FManager->UserBindary().AddUser("anna", "Anna", kOldPassword));
    ASSERT_TRUE(FManager->Login("anna", kOldPassword).Succeeded());
    FDialog = new TzelIWChangePasswordDlg(FHostForm);
    FDialog->SetSecurityManager(FManager);
  }

  virtual std::shared_ptr<TzelSecurityServices> Services() {
    static auto services = std::make_shared<TzelSecurityServices>();
    return services;
  }

  // Opens the form and renders it.
  TIWChangePasswordForm& Open() {
    EXPECT_FALSE(FDialog->Execute());
    FHost.Render();
    EXPECT_NE(FDialog->ChangePasswordForm(), nullptr);
    return *FDialog->ChangePasswordForm();
  }

  void Submit(const std::string& current, const std::string& typed, const std::string& confirmation) {
    FHost.Type("edCurrentPassword", current);
    FHost.Type("edNewPassword", typed);
    FHost.Type("edConfirmPassword", confirmation);
    FHost.Click("btOK");
  }

  // Whether the password signs anna in, through a manager of its own as
  // another session would (it shares the throttling, so use sparingly).
  bool SignsIn(const std::string& password) {
    auto other = CreateDefaultSecurityManager(TSQLiteConnection::Open(FConnection->Path()), Services());
    return other->Login("anna", password).Succeeded();
  }

  std::shared_ptr<TSQLiteConnection> FConnection;
  TIWTestHost FHost;
  THostForm* FHostForm = nullptr;
  TzelSecurityManager* FManager = nullptr;
  TzelIWChangePasswordDlg* FDialog = nullptr;
};

TEST_F(ChangePassword, DefaultsAndTheCaptionsTheFormShows) {
  TzelIWChangePasswordDlg fresh(nullptr);
  EXPECT_EQ(fresh.SecurityManager(), nullptr);
  EXPECT_EQ(fresh.LayoutMgr(), nullptr);
  EXPECT_EQ(fresh.TitleCaption(), "Change Password");
  EXPECT_EQ(fresh.CurrentPasswordCaption(), "Current password:");
  EXPECT_EQ(fresh.NewPasswordCaption(), "New password:");
  EXPECT_EQ(fresh.ConfirmPasswordCaption(), "Confirm password");
  EXPECT_EQ(fresh.OKButtonCaption(), "OK");
  EXPECT_EQ(fresh.CancelButtonCaption(), "Cancel");

  FDialog->SetTitleCaption("Passwort");
  FDialog->SetOKButtonCaption("Speichern");
  TIWChangePasswordForm& form = Open();
  EXPECT_EQ(FHost.ActiveForm(), &form);
  EXPECT_EQ(form.Title(), "Passwort");
  EXPECT_EQ(FHost.Text("lbFormPolicy"), "Change Password");
  EXPECT_EQ(FHost.Text("lbCurrentPassword"), "Current password:");
  EXPECT_EQ(FHost.Text("lbNewPassword"), "New password:");
  EXPECT_EQ(FHost.Text("lbConfirmPassword"), "Confirm password");
  EXPECT_EQ(FHost.Text("btOK"), "Speichern");
  EXPECT_EQ(FHost.Text("btCancel"), "Cancel");
  EXPECT_EQ(FHost.Application().Alert(), "");
  // The browser's password manager offers the stored password for the
  // current one only, and a new one for the other two.
  for (const auto& [box, autocomplete] : {std::pair{"edCurrentPassword", "current-password"},
                                          std::pair{"edNewPassword", "new-password"},
                                          std::pair{"edConfirmPassword", "new-password"}}) {
    EXPECT_TRUE(form.FindControl<TIWEdit>(box)->PasswordPrompt()) << box;
    EXPECT_EQ(FHost.Field(box), "") << box;
    EXPECT_NE(test_support::OpeningTag(FHost.LastHtml(), box).find(std::string(" autocomplete=\"") + autocomplete + "\""),
              std::string::npos)
        << box;
  }
  EXPECT_EQ(form.SecurityManager(), FManager);
}

TEST_F(ChangePassword, ExecuteWithoutSecurityManagerOrWebFormCreatesNothing) {
  const int forms = FHost.Application().FormCount();
  FDialog->SetSecurityManager(nullptr);
  try {
    FDialog->Execute();
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "You must specify a Security Controller");
  }
  TzelIWChangePasswordDlg loose(nullptr);
  loose.SetSecurityManager(FManager);
  EXPECT_THROW(loose.Execute(), Exception);
  EXPECT_EQ(FHost.Application().FormCount(), forms);
  EXPECT_EQ(FDialog->ChangePasswordForm(), nullptr);
}

TEST_F(ChangePassword, SuccessfulChangeClosesTheFormAndTheNewPasswordSignsIn) {
  Open();
  Submit(kOldPassword, "new secret", "new secret");
  EXPECT_EQ(FHost.ActiveForm(), FHostForm);
  EXPECT_EQ(FDialog->ChangePasswordForm(), nullptr);  // released and freed
  EXPECT_TRUE(SignsIn("new secret"));
  EXPECT_FALSE(SignsIn(kOldPassword));
}

TEST_F(ChangePassword, RefusalsLeaveThePasswordAndTheFormAndCancelStillCloses) {
  struct {
    const char* Current;
    const char* Typed;
    const char* Confirmation;
    const char* Message;
  } const cases[] = {
      {kOldPassword, "new secret", "new secreT", "The new password and its confirmation do not match."},
      {kOldPassword, "new secret", "", "The new password and its confirmation do not match."},
      {"wrong", "new secret", "new secret", "The current password is not correct."},
      {"", "new secret", "new secret", "The current password is not correct."},
  };
  TIWChangePasswordForm& form = Open();
  for (const auto& c : cases) {
    Submit(c.Current, c.Typed, c.Confirmation);
    EXPECT_EQ(FHost.ActiveForm(), &form) << c.Message;
    EXPECT_EQ(FHost.LastOutcome(), TIWResponse::TOutcome::Rendered);
    EXPECT_EQ(FHost.Application().Alert(), c.Message);
    // Nothing typed stays behind in the form.
    EXPECT_EQ(form.edCurrentPassword->Text(), "");
    EXPECT_EQ(form.edNewPassword->Text(), "");
  }
  // Each wrong current password is in the trail as a failed sign-in of
  // anna's account by anna; a slip in the confirmation is not.
  int failed = 0;
  for (const TzelAuditEntry& e : FManager->AuditLog()->ReadPage({}, 0, 100))
    if (e.Action == audit_action::SignInFailed && e.UserName == "anna" && e.Subject == "anna" &&
        e.Details == audit_reason::WrongCurrentPassword)
      ++failed;
  EXPECT_EQ(failed, 2);
  FHost.Click("btCancel");
  EXPECT_EQ(FHost.ActiveForm(), FHostForm);
  EXPECT_TRUE(SignsIn(kOldPassword));
}

TEST_F(ChangePassword, TheNewPasswordIsPassedOnAndTheCoreRefusesWhatBreaksItsRules) {
  const struct {
    std::string Typed;
    const char* Message;
  } cases[] = {
      {"", "The password must be at least 8 characters long."},
      {"x", "The password must be at least 8 characters long."},
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8\xC3\xA0", "The password must be at least 8 characters long."},
      {std::string(1025, 'p'), "The password must be at most 1024 bytes long."},
  };
  TIWChangePasswordForm& form = Open();
  for (const auto& c : cases) {
    Submit(kOldPassword, c.Typed, c.Typed);
    EXPECT_EQ(FHost.LastOutcome(), TIWResponse::TOutcome::Alerted) << c.Message;
    EXPECT_EQ(FHost.LastMessage(), c.Message);
    EXPECT_EQ(FHost.ActiveForm(), &form) << "the form stays open";
  }
  // Eight characters of two bytes each are long enough.
  Submit(kOldPassword, "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8\xC3\xA0\xC3\xB1",
         "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8\xC3\xA0\xC3\xB1");
  EXPECT_EQ(FHost.ActiveForm(), FHostForm);
  EXPECT_FALSE(SignsIn(kOldPassword));
}

TEST_F(ChangePassword, WithNobodySignedInTheCoreRefusesTheChange) {
  Open();
  Submit("wrong", "new secret", "new secret");
  FManager->Logout();
  Submit(kOldPassword, "new secret", "new secret");
  EXPECT_EQ(FHost.LastOutcome(), TIWResponse::TOutcome::Alerted);
  EXPECT_EQ(FHost.LastMessage(), "Nobody is signed in.");
  // One message, in the page's one place for them: the refusal before it is
  // gone.
  const std::string& html = FHost.LastHtml();
  EXPECT_EQ(html.find("role=\"alert\""), html.rfind("role=\"alert\""));
  EXPECT_EQ(html.find("The current password is not correct."), std::string::npos);
  EXPECT_NE(dynamic_cast<TIWChangePasswordForm*>(FHost.ActiveForm()), nullptr);
  EXPECT_TRUE(SignsIn(kOldPassword));
}

TEST_F(ChangePassword, ForgetsDestroyedManagersLayoutsAndForms) {
  auto* layout = new TIWContainerLayout(FHostForm);
  FDialog->SetLayoutMgr(layout);
  TIWChangePasswordForm& form = Open();
  EXPECT_EQ(form.LayoutMgr(), layout);
  delete layout;
  EXPECT_EQ(FDialog->LayoutMgr(), nullptr);
  FHost.Click("btCancel");
  EXPECT_EQ(FDialog->ChangePasswordForm(), nullptr);

  delete FManager;
  EXPECT_EQ(FDialog->SecurityManager(), nullptr);
  EXPECT_THROW(FDialog->Execute(), Exception);
}

TEST_F(ChangePassword, TheDialogIsReadFromAFormLayout) {
  RegisterChangePasswordClasses();
  ReadComponentFromText(*FHostForm, R"(
    object HostForm: TIWAppForm
      object Layout1: TIWContainerLayout
      end
      object PasswordDlg: TzelIWChangePasswordDlg
        TitleCaption = "Kennwort"
        ConfirmPasswordCaption = "Wiederholen"
        LayoutMgr = Layout1
      end
    end)",
                        "test layout");
  auto* dialog = dynamic_cast<TzelIWChangePasswordDlg*>(FHostForm->FindComponent("PasswordDlg"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->TitleCaption(), "Kennwort");
  EXPECT_EQ(dialog->ConfirmPasswordCaption(), "Wiederholen");
  EXPECT_EQ(dialog->NewPasswordCaption(), "New password:");
  ASSERT_NE(dialog->LayoutMgr(), nullptr);
  delete dialog->LayoutMgr();
  EXPECT_EQ(dialog->LayoutMgr(), nullptr);
}

// Guesses through the form count toward the sign-in throttling: once the
// account is throttled even the right password is refused.
class ChangePasswordThrottled : public ChangePassword {
 protected:
  std::shared_ptr<TzelSecurityServices> Services() override {
    if (!FServices) {
      TzelSecuritySettings settings;
      settings.FreeFailures = 1;
      // A clock that stands still, so the wait reads the same every time.
      const auto now = std::chrono::steady_clock::now();
      FServices = std::make_shared<TzelSecurityServices>(settings, [now] { return now; });
    }
    return FServices;
  }
  std::shared_ptr<TzelSecurityServices> FServices;
};

TEST_F(ChangePasswordThrottled, WrongGuessesCountTowardTheThrottling) {
  Open();
  Submit("guess", "new secret", "new secret");
  EXPECT_EQ(FHost.Application().Alert(), "The current password is not correct.");
  // The right password, but the account is throttled: the page says so.
  Submit(kOldPassword, "new secret", "new secret");
  EXPECT_EQ(FHost.Application().Alert(), "Too many failed sign-ins. Please try again in 30 seconds.");
  EXPECT_NE(dynamic_cast<TIWChangePasswordForm*>(FHost.ActiveForm()), nullptr);
  EXPECT_EQ(FManager->Login("anna", kOldPassword).Status, TzelLoginStatus::Throttled);
}

}  // namespace
}  // namespace quelm
