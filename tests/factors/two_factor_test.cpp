// The second factors of a user, end to end over the factor store: TOTP
// enrolment and sign-in, recovery codes, passkeys, and that no secret or
// code reaches a log line, an exception's message or the store in the clear.
#include <quelm/core/TwoFactor.h>

#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <thread>

#include <quelm/platform/rtl/Log.h>
#include <quelm/platform/rtl/SysUtils.h>

#include "tests/factors/FactorStoreRules.h"
#include "tests/factors/WebAuthnTestSupport.h"

namespace quelm {
namespace {

using namespace std::chrono;
using namespace quelm::testing_webauthn;

std::shared_ptr<TzelSecurityServices> Services() {
  TzelSecuritySettings s;
  s.MaxConcurrentHashes = 2;
  return std::make_shared<TzelSecurityServices>(s);
}

class TwoFactorTest : public ::testing::Test {
 protected:
  TwoFactorTest()
      : FKeyText(TzelSecretBox::NewKeyText()),
        FStore(std::make_shared<TzelMemoryFactorStore>()),
        FServices(Services()),
        FFactors(FStore, std::make_shared<TzelSecretBox>(TzelSecretBox::FromKeyText(FKeyText)), FServices,
                 [this] { return FNow; }) {
    // Everything the library logs while a test runs.
    LibraryLog().SetSink([this](const std::string& line) {
      std::lock_guard lock(FLogMutex);
      FLog += line + "\n";
    });
  }
  ~TwoFactorTest() override { LibraryLog().SetSink({}); }

  std::string CodeNow(const std::string& secret, int offset = 0) const {
    return TzelTotp::CodeAt(secret, TzelTotp::StepAt(FNow) + offset);
  }

  // Enrols anna and gives her secret.
  std::string Enrolled() {
    const TzelTotpEnrolment e = FFactors.BeginTotp("anna", "Quelm Demo");
    EXPECT_TRUE(FFactors.CompleteTotp("anna", e, CodeNow(e.Secret)));
    return e.Secret;
  }

  system_clock::time_point FNow = system_clock::time_point(seconds(1700000000));
  std::string FKeyText;
  std::shared_ptr<TzelMemoryFactorStore> FStore;
  std::shared_ptr<TzelSecurityServices> FServices;
  TzelSecondFactors FFactors;
  std::mutex FLogMutex;
  std::string FLog;
};

TEST_F(TwoFactorTest, EnrolmentStoresTheSecretSealedOnlyAfterACorrectCode) {
  const TzelTotpEnrolment e = FFactors.BeginTotp("anna", "Quelm Demo");
  EXPECT_EQ(e.SecretText, TzelTotp::SecretText(e.Secret));
  EXPECT_EQ(e.Uri, TzelTotp::Uri(e.Secret, "Quelm Demo", "anna"));
  EXPECT_TRUE(e.QrSvg.starts_with("<svg "));
  EXPECT_FALSE(FFactors.CompleteTotp("anna", e, CodeNow(e.Secret, 3)));
  EXPECT_FALSE(FFactors.HasTotp("anna"));
  EXPECT_FALSE(FFactors.HasSecondFactor("anna"));

  ASSERT_TRUE(FFactors.CompleteTotp("anna", e, CodeNow(e.Secret)));
  EXPECT_TRUE(FFactors.HasSecondFactor("anna"));
  const TzelTotpFactor stored = *FStore->Totp("anna");
  for (const std::string& form : {e.Secret, e.SecretText})
    EXPECT_EQ(stored.SealedSecret.find(form), std::string::npos);
  EXPECT_EQ(stored.LastStep, TzelTotp::StepAt(FNow));
  // The enrolment's own code was used up by the enrolment.
  EXPECT_FALSE(FFactors.VerifyTotp("anna", CodeNow(e.Secret)));
}

TEST_F(TwoFactorTest, ACodeSignsInOnceEvenWhenSentTwiceAtOnce) {
  const std::string secret = Enrolled();
  FNow += seconds(TzelTotp::kStepSeconds);
  const std::string code = CodeNow(secret);
  constexpr int kRequests = 8;
  std::latch start(kRequests);
  std::atomic<int> accepted{0};
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i)
    requests.emplace_back([&] {
      start.arrive_and_wait();
      if (FFactors.VerifyTotp("anna", code)) ++accepted;
    });
  for (std::thread& t : requests) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_FALSE(FFactors.VerifyTotp("anna", code));
  // The next step's code, a little early by a fast phone, still signs in.
  EXPECT_TRUE(FFactors.VerifyTotp("anna", CodeNow(secret, 1)));
  EXPECT_FALSE(FFactors.VerifyTotp("bob", code)) << "no factor, no sign-in";
}

TEST_F(TwoFactorTest, AnotherServerKeyIsAnErrorThatNamesNoSecret) {
  const std::string secret = Enrolled();
  TzelSecondFactors wrong(FStore, std::make_shared<TzelSecretBox>(TzelSecretBox::FromKeyText(TzelSecretBox::NewKeyText())),
                          FServices, [this] { return FNow; });
  FNow += seconds(TzelTotp::kStepSeconds);
  const std::string code = CodeNow(secret);
  try {
    (void)wrong.VerifyTotp("anna", code);
    ADD_FAILURE() << "opened with another key";
  } catch (const Exception& e) {
    const std::string message = e.Message();
    for (const std::string& hidden : {secret, TzelTotp::SecretText(secret), code, FKeyText})
      EXPECT_EQ(message.find(hidden), std::string::npos) << message;
  }
  EXPECT_TRUE(FFactors.VerifyTotp("anna", code)) << "the failed try used nothing up";
}

TEST_F(TwoFactorTest, RecoveryCodesAreShownOnceStoredHashedAndEachWorksOnce) {
  const std::vector<std::string> codes = FFactors.NewRecoveryCodes("anna");
  ASSERT_EQ(codes.size(), 10u);
  const std::regex form("[0-9a-hjkmnp-tv-z]{5}-[0-9a-hjkmnp-tv-z]{5}");
  for (const std::string& c : codes) EXPECT_TRUE(std::regex_match(c, form)) << c;
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 10u);
  for (const TzelRecoveryCode& stored : FStore->RecoveryCodes("anna")) {
    EXPECT_TRUE(stored.Hash.starts_with("$argon2id$"));
    for (const std::string& c : codes) EXPECT_EQ(stored.Hash.find(c.substr(0, 5)), std::string::npos);
  }
  EXPECT_FALSE(FFactors.HasSecondFactor("anna")) << "codes alone are no second factor";

  // Typed back in capitals, without the dash, with o for 0: the same code.
  std::string typed = UpperCase(codes[3].substr(0, 5) + codes[3].substr(6));
  for (char& ch : typed)
    if (ch == '0') ch = 'O';
  EXPECT_EQ(FFactors.UseRecoveryCode("anna", typed, "127.0.0.1"), TzelPasswordCheck::Matches);
  EXPECT_EQ(FFactors.UseRecoveryCode("anna", codes[3], "127.0.0.1"), TzelPasswordCheck::DoesNotMatch);
  EXPECT_EQ(FFactors.UseRecoveryCode("bob", codes[4], "127.0.0.1"), TzelPasswordCheck::DoesNotMatch);
  EXPECT_EQ(FFactors.UseRecoveryCode("anna", "not-a-code", "127.0.0.1"), TzelPasswordCheck::DoesNotMatch);
  EXPECT_EQ(FFactors.RecoveryCodesLeft("anna"), 9);

  // New codes replace the old ones.
  const std::vector<std::string> fresh = FFactors.NewRecoveryCodes("anna");
  EXPECT_EQ(FFactors.UseRecoveryCode("anna", codes[5], "127.0.0.1"), TzelPasswordCheck::DoesNotMatch);
  EXPECT_EQ(FFactors.UseRecoveryCode("anna", fresh[0], "127.0.0.1"), TzelPasswordCheck::Matches);
  EXPECT_EQ(FFactors.RecoveryCodesLeft("anna"), 9);
}

TEST_F(TwoFactorTest, APasskeyIsRegisteredOnceAndItsCounterKept) {
  const TzelWebAuthn webAuthn({"localhost", {"http://localhost:8080"}}, [this] { return FNow; });
  const TAuthenticator a(TzelCoseAlgorithm::ES256);
  const auto registration = [&] {
    TzelWebAuthnChallenge c = webAuthn.NewChallenge();
    const std::string cd = ClientData("webauthn.create", c.Bytes(), "http://localhost:8080");
    return FFactors.AddPasskey("anna", webAuthn, std::move(c), cd,
                               TAuthenticator::AttestationObject(a.RegistrationData("localhost")));
  };
  ASSERT_EQ(registration(), TzelWebAuthnError::None);
  EXPECT_TRUE(FFactors.HasSecondFactor("anna"));
  EXPECT_THROW(registration(), EUserError);
  const auto signIn = [&](const std::string& user, std::uint32_t counter, const std::string& id) {
    TzelWebAuthnChallenge c = webAuthn.NewChallenge();
    const std::string cd = ClientData("webauthn.get", c.Bytes(), "http://localhost:8080");
    const std::string ad = TAuthenticator::Header("localhost", kUp, counter);
    return FFactors.VerifyPasskey(user, webAuthn, std::move(c), id, cd, ad, a.Sign(ad, cd));
  };
  EXPECT_EQ(signIn("anna", 1, a.CredentialId()), TzelWebAuthnError::None);
  EXPECT_EQ(signIn("anna", 1, a.CredentialId()), TzelWebAuthnError::CounterNotIncreased);
  EXPECT_EQ(signIn("anna", 7, a.CredentialId()), TzelWebAuthnError::None);
  EXPECT_EQ(FStore->Passkeys("anna").front().Counter, 7u);
  EXPECT_EQ(signIn("bob", 8, a.CredentialId()), TzelWebAuthnError::UnknownPasskey);
  EXPECT_EQ(signIn("anna", 8, "another id"), TzelWebAuthnError::UnknownPasskey);

  FFactors.RemoveSecondFactors("anna");
  EXPECT_FALSE(FFactors.HasSecondFactor("anna"));
  EXPECT_EQ(signIn("anna", 9, a.CredentialId()), TzelWebAuthnError::UnknownPasskey);
}

TEST_F(TwoFactorTest, NoSecretOrCodeReachesTheLog) {
  const TzelTotpEnrolment e = FFactors.BeginTotp("anna", "Quelm Demo");
  const std::string wrongCode = CodeNow(e.Secret, 5);
  EXPECT_FALSE(FFactors.CompleteTotp("anna", e, wrongCode));
  ASSERT_TRUE(FFactors.CompleteTotp("anna", e, CodeNow(e.Secret)));
  FNow += seconds(TzelTotp::kStepSeconds);
  const std::string code = CodeNow(e.Secret);
  EXPECT_TRUE(FFactors.VerifyTotp("anna", code));
  EXPECT_FALSE(FFactors.VerifyTotp("anna", code));
  const std::vector<std::string> codes = FFactors.NewRecoveryCodes("anna");
  EXPECT_EQ(FFactors.UseRecoveryCode("anna", codes[0], "127.0.0.1"), TzelPasswordCheck::Matches);
  EXPECT_EQ(FFactors.UseRecoveryCode("anna", codes[0], "127.0.0.1"), TzelPasswordCheck::DoesNotMatch);

  LibraryLog().Flush();
  std::lock_guard lock(FLogMutex);
  std::vector<std::string> hidden{e.SecretText, code, wrongCode, FKeyText};
  hidden.insert(hidden.end(), codes.begin(), codes.end());
  for (const std::string& h : hidden) EXPECT_EQ(FLog.find(h), std::string::npos) << h;
}

TEST(MemoryFactorStore, UsesEachStepCodeAndCounterOnce) {
  TzelMemoryFactorStore store;
  test_support::CheckFactorStoreRules(store);
}

}  // namespace
}  // namespace quelm
