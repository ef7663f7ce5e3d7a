#include <quelm/core/TwoFactor.h>

#include <algorithm>

#include <quelm/core/QrCode.h>
#include "core/internal/Sodium.h"

namespace quelm {

namespace {

// Crockford's base32 alphabet: no i, l, o or u to mistake.
constexpr std::string_view kCodeAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr int kCodeCharacters = 10;

// What a user typed as a recovery code, in the form that was hashed; empty
// when it cannot be one.
std::string NormalisedCode(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    c = LowerCase(c);
    if (c == 'o') c = '0';
    if (c == 'i' || c == 'l') c = '1';
    if (kCodeAlphabet.find(c) == std::string_view::npos || out.size() == kCodeCharacters) {
      core_detail::Wipe(out);
      return {};
    }
    out += c;
  }
  if (out.size() != kCodeCharacters) core_detail::Wipe(out);
  return out;
}

}  // namespace

TzelTotpEnrolment::~TzelTotpEnrolment() {
  sodium_memzero(Secret.data(), Secret.size());
  sodium_memzero(SecretText.data(), SecretText.size());
  sodium_memzero(Uri.data(), Uri.size());
}

TzelSecondFactors::TzelSecondFactors(std::shared_ptr<TzelFactorStore> store, std::shared_ptr<const TzelSecretBox> box,
                                     std::shared_ptr<TzelSecurityServices> services, TzelWallClock clock)
    : FStore(std::move(store)), FBox(std::move(box)), FServices(std::move(services)), FTotp(std::move(clock)) {
  if (!FStore || !FBox || !FServices) throw Exception("Second factors need a store, a server key and the services.");
  core_detail::NeedSodium();
}

// ---------------------------------------------------------------------------
// TOTP

TzelTotpEnrolment TzelSecondFactors::BeginTotp(const std::string& user, std::string_view issuer) const {
  TzelTotpEnrolment e;
  e.Secret = TzelTotp::NewSecret();
  e.SecretText = TzelTotp::SecretText(e.Secret);
  e.Uri = TzelTotp::Uri(e.Secret, issuer, user);
  e.QrSvg = QrCodeSvg(e.Uri);
  return e;
}

bool TzelSecondFactors::CompleteTotp(const std::string& user, const TzelTotpEnrolment& enrolment,
                                     std::string_view code) {
  if (enrolment.Secret.size() != TzelTotp::kSecretBytes) return false;
  const std::optional<std::int64_t> step = FTotp.Accept(enrolment.Secret, code, std::nullopt);
  if (!step) return false;
  FStore->SetTotp(user, TzelTotpFactor{FBox->Seal(enrolment.Secret), step});
  return true;
}

bool TzelSecondFactors::HasTotp(const std::string& user) { return FStore->Totp(user).has_value(); }

bool TzelSecondFactors::VerifyTotp(const std::string& user, std::string_view code) {
  const std::optional<TzelTotpFactor> factor = FStore->Totp(user);
  if (!factor) return false;
  std::string secret = FBox->Open(factor->SealedSecret);
  const std::optional<std::int64_t> step = FTotp.Accept(secret, code, factor->LastStep);
  core_detail::Wipe(secret);
  // The store takes the step only if no other request took it (or a later
  // one) meanwhile.
  return step && FStore->AcceptTotpStep(user, *step);
}

// ---------------------------------------------------------------------------
// Recovery codes

std::vector<std::string> TzelSecondFactors::NewRecoveryCodes(const std::string& user) {
  std::vector<std::string> codes, hashes;
  for (int i = 0; i < kRecoveryCodes; ++i) {
    std::string plain;
    for (int c = 0; c < kCodeCharacters; ++c)
      plain += kCodeAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kCodeAlphabet.size()))];
    hashes.push_back(FServices->HashPassword(plain));
    codes.push_back(plain.substr(0, kCodeCharacters / 2) + "-" + plain.substr(kCodeCharacters / 2));
    core_detail::Wipe(plain);
  }
  FStore->SetRecoveryCodes(user, hashes);
  return codes;
}

int TzelSecondFactors::RecoveryCodesLeft(const std::string& user) {
  const std::vector<TzelRecoveryCode> codes = FStore->RecoveryCodes(user);
  return static_cast<int>(std::count_if(codes.begin(), codes.end(), [](const TzelRecoveryCode& c) { return !c.Used; }));
}

TzelPasswordCheck TzelSecondFactors::UseRecoveryCode(const std::string& user, std::string_view code,
                                                     const std::string& address) {
  return UseRecoveryCodeWith(user, code, [&](const std::string& hash, const std::string& plain) {
    return FServices->CheckPassword(hash, plain, address);
  });
}

TzelPasswordCheck TzelSecondFactors::UseRecoveryCode(const std::string& user, std::string_view code,
                                                     TzelSignInAttempt& attempt) {
  return UseRecoveryCodeWith(user, code,
                             [&](const std::string& hash, const std::string& plain) { return attempt.Check(hash, plain); });
}

TzelPasswordCheck TzelSecondFactors::UseRecoveryCodeWith(
    const std::string& user, std::string_view code,
    const std::function<TzelPasswordCheck(const std::string&, const std::string&)>& check) {
  std::string plain = NormalisedCode(code);
  TzelPasswordCheck answer = TzelPasswordCheck::DoesNotMatch;
  if (!plain.empty()) {
    for (const TzelRecoveryCode& c : FStore->RecoveryCodes(user)) {
      if (c.Used) continue;
      const TzelPasswordCheck matched = check(c.Hash, plain);
      if (matched == TzelPasswordCheck::DoesNotMatch) continue;
      // Used up in one step: a second request with the same code at the
      // same time does not get it too.
      answer = matched == TzelPasswordCheck::Busy || FStore->UseRecoveryCode(user, c.Hash)
                   ? matched
                   : TzelPasswordCheck::DoesNotMatch;
      break;
    }
  }
  core_detail::Wipe(plain);
  return answer;
}

// ---------------------------------------------------------------------------
// Passkeys

TzelWebAuthnError TzelSecondFactors::AddPasskey(const std::string& user, const TzelWebAuthn& webAuthn,
                                                TzelWebAuthnChallenge&& challenge, std::string_view clientDataJson,
                                                std::string_view attestationObject) {
  const TzelPasskeyRegistration r = webAuthn.VerifyRegistration(std::move(challenge), clientDataJson, attestationObject);
  if (r.Error == TzelWebAuthnError::None) FStore->AddPasskey(user, r.Passkey);
  return r.Error;
}

TzelWebAuthnError TzelSecondFactors::VerifyPasskey(const std::string& user, const TzelWebAuthn& webAuthn,
                                                   TzelWebAuthnChallenge&& challenge, std::string_view credentialId,
                                                   std::string_view clientDataJson,
                                                   std::string_view authenticatorData, std::string_view signature) {
  // The challenge is spent whatever follows.
  TzelWebAuthnChallenge used = std::move(challenge);
  for (const TzelPasskey& p : FStore->Passkeys(user)) {
    if (p.CredentialId != credentialId) continue;
    const TzelPasskeyAssertion a =
        webAuthn.VerifyAssertion(std::move(used), p, clientDataJson, authenticatorData, signature);
    if (a.Error != TzelWebAuthnError::None) return a.Error;
    return FStore->AdvancePasskeyCounter(user, p.CredentialId, a.Counter) ? TzelWebAuthnError::None
                                                                          : TzelWebAuthnError::CounterNotIncreased;
  }
  return TzelWebAuthnError::UnknownPasskey;
}

std::vector<std::string> TzelSecondFactors::PasskeyIds(const std::string& user) {
  std::vector<std::string> ids;
  for (const TzelPasskey& p : FStore->Passkeys(user)) ids.push_back(p.CredentialId);
  return ids;
}

std::string TzelSecondFactors::PasskeyUserHandle(const std::string& user) {
  return core_detail::Sha256("quelm passkey user\n" + user).substr(0, 16);
}

bool TzelSecondFactors::HasSecondFactor(const std::string& user) {
  return HasTotp(user) || !FStore->Passkeys(user).empty();
}

void TzelSecondFactors::RemoveSecondFactors(const std::string& user) { FStore->RemoveAll(user); }

void TzelSecondFactors::RenameUser(const std::string& from, const std::string& to) { FStore->RenameUser(from, to); }

}  // namespace quelm
