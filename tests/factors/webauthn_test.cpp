// Passkeys: registration with attestation "none" and assertions, for ES256
// and EdDSA keys, and each check that refuses a forged, misdirected or
// replayed answer.
#include <quelm/core/WebAuthn.h>

#include <gtest/gtest.h>

#include <quelm/platform/rtl/SysUtils.h>

#include "tests/factors/WebAuthnTestSupport.h"

namespace quelm {
namespace {

using namespace quelm::testing_webauthn;
using E = TzelWebAuthnError;

const std::string kRp = "localhost";
const std::string kOrigin = "http://localhost:8080";

class WebAuthnTest : public ::testing::TestWithParam<TzelCoseAlgorithm> {
 protected:
  WebAuthnTest() : FWebAuthn({kRp, {kOrigin, "http://localhost:8081"}}, [this] { return FNow; }) {}

  // A registered passkey, as a store would keep it.
  TzelPasskey Registered(const TAuthenticator& a, std::uint32_t counter = 0) {
    TzelWebAuthnChallenge c = FWebAuthn.NewChallenge();
    const std::string cd = ClientData("webauthn.create", c.Bytes(), kOrigin);
    const TzelPasskeyRegistration r = FWebAuthn.VerifyRegistration(
        std::move(c), cd, TAuthenticator::AttestationObject(a.RegistrationData(kRp, kUp | kAt, counter)));
    EXPECT_EQ(r.Error, E::None) << Describe(r.Error);
    return r.Passkey;
  }

  std::chrono::system_clock::time_point FNow = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  TzelWebAuthn FWebAuthn;
};

TEST_P(WebAuthnTest, RegistersAKeyAndSignsInWithIt) {
  const TAuthenticator a(GetParam());
  const TzelPasskey p = Registered(a, 5);
  EXPECT_EQ(p.CredentialId, a.CredentialId());
  EXPECT_EQ(p.PublicKey, a.PublicKey());
  EXPECT_EQ(p.Algorithm, GetParam());
  EXPECT_EQ(p.Counter, 5u);

  TzelWebAuthnChallenge c = FWebAuthn.NewChallenge();
  EXPECT_EQ(c.Bytes().size(), 32u);
  EXPECT_EQ(c.Text(), Base64Url(c.Bytes()));
  const std::string cd = ClientData("webauthn.get", c.Bytes(), "http://localhost:8081");
  const std::string ad = TAuthenticator::Header(kRp, kUp | kUv, 6);
  const TzelPasskeyAssertion r = FWebAuthn.VerifyAssertion(std::move(c), p, cd, ad, a.Sign(ad, cd));
  EXPECT_EQ(r.Error, E::None) << Describe(r.Error);
  EXPECT_EQ(r.Counter, 6u);
  EXPECT_TRUE(c.Empty()) << "the challenge is spent";  // NOLINT(bugprone-use-after-move)
}

// Each case changes one thing of a good assertion.
TEST_P(WebAuthnTest, RefusesEveryAssertionThatIsNotRight) {
  const TAuthenticator a(GetParam());
  const TAuthenticator other(GetParam());
  const TzelPasskey p = Registered(a, 10);
  struct TCase {
    const char* Name;
    E Expected;
    std::string Type = "webauthn.get", Origin = kOrigin, RpId = kRp;
    unsigned char Flags = kUp;
    std::uint32_t Counter = 11;
    bool OtherChallenge = false, Tamper = false, OtherKey = false, Late = false;
    std::string Extra = "";
  };
  const TCase cases[] = {
      {.Name = "good", .Expected = E::None},
      {.Name = "wrong origin", .Expected = E::WrongOrigin, .Origin = "http://evil.example:8080"},
      {.Name = "an origin that only begins like ours", .Expected = E::WrongOrigin, .Origin = kOrigin + ".evil.example"},
      {.Name = "wrong rp id", .Expected = E::WrongRelyingParty, .RpId = "evil.example"},
      {.Name = "wrong challenge", .Expected = E::WrongChallenge, .OtherChallenge = true},
      {.Name = "replayed counter", .Expected = E::CounterNotIncreased, .Counter = 10},
      {.Name = "tampered signature", .Expected = E::BadSignature, .Tamper = true},
      {.Name = "another key's signature", .Expected = E::BadSignature, .OtherKey = true},
      {.Name = "user not present", .Expected = E::UserNotPresent, .Flags = kUv},
      {.Name = "a registration's type", .Expected = E::WrongType, .Type = "webauthn.create"},
      {.Name = "an expired challenge", .Expected = E::ChallengeExpired, .Late = true},
      {.Name = "from another site's frame", .Expected = E::CrossOrigin, .Extra = ",\"crossOrigin\":true"},
  };
  for (const TCase& k : cases) {
    TzelWebAuthnChallenge c = FWebAuthn.NewChallenge();
    const std::string sent = k.OtherChallenge ? FWebAuthn.NewChallenge().Bytes() : c.Bytes();
    std::string cd = ClientData(k.Type, sent, k.Origin);
    if (!k.Extra.empty()) cd = "{\"type\":\"" + k.Type + "\",\"challenge\":\"" + Base64Url(sent) +
                               "\",\"origin\":\"" + k.Origin + "\"" + k.Extra + "}";
    const std::string ad = TAuthenticator::Header(k.RpId, k.Flags, k.Counter);
    std::string sig = (k.OtherKey ? other : a).Sign(ad, cd);
    if (k.Tamper) sig[sig.size() - 3] ^= 0x01;
    const auto saved = FNow;
    if (k.Late) FNow += TzelWebAuthn::kChallengeLifetime + std::chrono::seconds(1);
    EXPECT_EQ(FWebAuthn.VerifyAssertion(std::move(c), p, cd, ad, sig).Error, k.Expected) << k.Name;
    FNow = saved;
  }
}

TEST_P(WebAuthnTest, AChallengeServesOneCeremony) {
  const TAuthenticator a(GetParam());
  const TzelPasskey p = Registered(a);
  TzelWebAuthnChallenge c = FWebAuthn.NewChallenge();
  const std::string bytes = c.Bytes();
  const std::string cd = ClientData("webauthn.get", bytes, kOrigin);
  const std::string ad = TAuthenticator::Header(kRp, kUp, 0);
  const std::string sig = a.Sign(ad, cd);
  // A failed try spends the challenge as a good one does.
  EXPECT_EQ(FWebAuthn.VerifyAssertion(std::move(c), p, cd, ad, sig + "x").Error, E::BadSignature);
  EXPECT_EQ(FWebAuthn.VerifyAssertion(std::move(c), p, cd, ad, sig).Error, E::WrongChallenge);
  // A counter that stays at zero is an authenticator that keeps none.
  TzelWebAuthnChallenge again = FWebAuthn.NewChallenge();
  const std::string cd2 = ClientData("webauthn.get", again.Bytes(), kOrigin);
  EXPECT_EQ(FWebAuthn.VerifyAssertion(std::move(again), p, cd2, ad, a.Sign(ad, cd2)).Error, E::None);
}

TEST_P(WebAuthnTest, RegistrationChecksTheCeremonyTheFormatAndTheKey) {
  const TAuthenticator a(GetParam());
  struct TCase {
    const char* Name;
    E Expected;
    std::string Origin = kOrigin, RpId = kRp, Fmt = "none";
    unsigned char Flags = kUp | kAt;
    std::int64_t Alg = 0;
    bool OtherChallenge = false, Truncate = false;
  };
  const TCase cases[] = {
      {.Name = "good", .Expected = E::None},
      {.Name = "wrong origin", .Expected = E::WrongOrigin, .Origin = "https://localhost:8080"},
      {.Name = "wrong rp id", .Expected = E::WrongRelyingParty, .RpId = "localhost.evil.example"},
      {.Name = "packed attestation", .Expected = E::UnsupportedAttestation, .Fmt = "packed"},
      {.Name = "user not present", .Expected = E::UserNotPresent, .Flags = kAt},
      {.Name = "RS256 key", .Expected = E::UnsupportedKey, .Alg = -257},
      {.Name = "wrong challenge", .Expected = E::WrongChallenge, .OtherChallenge = true},
      {.Name = "cut short", .Expected = E::Malformed, .Truncate = true},
  };
  for (const TCase& k : cases) {
    TzelWebAuthnChallenge c = FWebAuthn.NewChallenge();
    const std::string sent = k.OtherChallenge ? FWebAuthn.NewChallenge().Bytes() : c.Bytes();
    std::string ad = a.RegistrationData(k.RpId, k.Flags, 0, k.Alg);
    if (k.Truncate) ad.resize(ad.size() - 5);
    const TzelPasskeyRegistration r = FWebAuthn.VerifyRegistration(
        std::move(c), ClientData("webauthn.create", sent, k.Origin), TAuthenticator::AttestationObject(ad, k.Fmt));
    EXPECT_EQ(r.Error, k.Expected) << k.Name;
  }
  // Not CBOR, or not an attestation object, is unreadable rather than a crash.
  for (const std::string& junk : {std::string(), std::string("\xa1\x63", 2), std::string("{}"),
                                  TAuthenticator::AttestationObject("short")}) {
    TzelWebAuthnChallenge c = FWebAuthn.NewChallenge();
    const std::string cd = ClientData("webauthn.create", c.Bytes(), kOrigin);
    EXPECT_EQ(FWebAuthn.VerifyRegistration(std::move(c), cd, junk).Error, E::Malformed);
  }
  TzelWebAuthnChallenge c = FWebAuthn.NewChallenge();
  EXPECT_EQ(FWebAuthn.VerifyRegistration(std::move(c), "not json", "").Error, E::Malformed);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, WebAuthnTest,
                         ::testing::Values(TzelCoseAlgorithm::ES256, TzelCoseAlgorithm::EdDSA),
                         [](const auto& info) { return info.param == TzelCoseAlgorithm::ES256 ? "ES256" : "EdDSA"; });

TEST(WebAuthn, ARelyingPartyNeedsAnIdAndAnOrigin) {
  EXPECT_THROW(TzelWebAuthn({"", {kOrigin}}), Exception);
  EXPECT_THROW(TzelWebAuthn({kRp, {}}), Exception);
}

}  // namespace
}  // namespace quelm
