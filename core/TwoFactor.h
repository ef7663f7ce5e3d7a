// Second factors of a sign-in: a TOTP authenticator app, ten one-time
// recovery codes and passkeys, kept per user in a TzelFactorStore.
//
// TOTP: BeginTotp makes a new secret and what the enrolment page shows (the
// secret as text, the otpauth:// address and its QR code); the factor is
// stored only when CompleteTotp is given a correct code for it, sealed under
// the server key (core/SecretBox.h), with that code's step as the last one
// accepted. VerifyTotp accepts each code once (core/Totp.h) and keeps its
// step in the store in the same step, so neither a replay nor two requests
// sent at once with the same code get through.
//
// Recovery codes are shown once, when made, and stored as argon2id hashes
// made by the security services' hashing pool, as passwords are; each is
// accepted once. Ten codes of 10 characters each (50 bits), written
// "xxxxx-xxxxx" in lower case from an alphabet without look-alike letters;
// what a user types back is read without regard to case, blanks and dashes,
// and with o read as 0 and i and l as 1.
//
// Nothing here writes to a log or puts a secret, a code or a recovery code
// into an exception's message.
//
// Thread safety: every member may be called from any thread at once.
// Lifetime: holds shared references to its store, server key and services.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/core/FactorStore.h>
#include <quelm/core/SecretBox.h>
#include <quelm/core/SecurityServices.h>
#include <quelm/core/Totp.h>
#include <quelm/core/WebAuthn.h>

namespace quelm {

// An enrolment under way: what the page shows, and the secret that
// CompleteTotp stores. Move-only; the secret is wiped when it goes.
struct TzelTotpEnrolment {
  std::string Secret;      // raw bytes, never shown
  std::string SecretText;  // base32, for typing into an app
  std::string Uri;         // otpauth://
  std::string QrSvg;       // the QR code of Uri, inline SVG

  TzelTotpEnrolment() = default;
  TzelTotpEnrolment(TzelTotpEnrolment&&) noexcept = default;
  TzelTotpEnrolment& operator=(TzelTotpEnrolment&&) noexcept = default;
  TzelTotpEnrolment(const TzelTotpEnrolment&) = delete;
  TzelTotpEnrolment& operator=(const TzelTotpEnrolment&) = delete;
  ~TzelTotpEnrolment();
};

class TzelSecondFactors {
 public:
  static constexpr int kRecoveryCodes = 10;

  // REQUIRES: store, box and services are not null; otherwise raises
  // Exception. An empty clock means the system clock.
  TzelSecondFactors(std::shared_ptr<TzelFactorStore> store, std::shared_ptr<const TzelSecretBox> box,
                    std::shared_ptr<TzelSecurityServices> services, TzelWallClock clock = {});

  // --- TOTP
  // A new secret for `user`, named `issuer` in the app. Stores nothing.
  TzelTotpEnrolment BeginTotp(const std::string& user, std::string_view issuer) const;
  // Stores the enrolment's secret as the user's TOTP factor (replacing one
  // before it) when `code` is its code now; false, and nothing stored, when
  // not.
  bool CompleteTotp(const std::string& user, const TzelTotpEnrolment& enrolment, std::string_view code);
  bool HasTotp(const std::string& user);
  // Whether `code` is a code of the user's secret within a step of now, for
  // a step after the last one accepted; if so that step is now the last
  // accepted. False for a user without TOTP. Raises Exception when the
  // stored secret cannot be opened with the server key.
  bool VerifyTotp(const std::string& user, std::string_view code);

  // --- Recovery codes
  // Ten new codes for the user, replacing any earlier ones: the only time
  // they are seen.
  std::vector<std::string> NewRecoveryCodes(const std::string& user);
  int RecoveryCodesLeft(const std::string& user);
  // Matches (and the code is used up), DoesNotMatch, or Busy when the
  // hashing queue had no room for the client address (nothing is used up).
  TzelPasswordCheck UseRecoveryCode(const std::string& user, std::string_view code, const std::string& address);
  // The same, checked in the place of a sign-in attempt under way.
  // REQUIRES: attempt.Begun().
  TzelPasswordCheck UseRecoveryCode(const std::string& user, std::string_view code, TzelSignInAttempt& attempt);

  // --- Passkeys
  // Checks a registration answer (core/WebAuthn.h) and, when it passes,
  // stores the passkey for the user. Raises EUserError when the passkey is
  // registered already.
  TzelWebAuthnError AddPasskey(const std::string& user, const TzelWebAuthn& webAuthn,
                               TzelWebAuthnChallenge&& challenge, std::string_view clientDataJson,
                               std::string_view attestationObject);
  // The credential ids of the user's passkeys, for a browser to offer (or,
  // when a new one is made, to leave out).
  std::vector<std::string> PasskeyIds(const std::string& user);
  // The user handle a new passkey of `user` carries: 16 bytes of a digest of
  // the name, the same at every enrolment, so that an authenticator keeps
  // one passkey per account. Nothing is ever looked up by it.
  static std::string PasskeyUserHandle(const std::string& user);
  // Checks an assertion with the user's passkey `credentialId` and, when it
  // passes, stores its counter, in one step with the check that it rose.
  TzelWebAuthnError VerifyPasskey(const std::string& user, const TzelWebAuthn& webAuthn,
                                  TzelWebAuthnChallenge&& challenge, std::string_view credentialId,
                                  std::string_view clientDataJson, std::string_view authenticatorData,
                                  std::string_view signature);

  // Whether the user has TOTP or a passkey (recovery codes alone are none).
  bool HasSecondFactor(const std::string& user);
  // Removes the user's TOTP, recovery codes and passkeys.
  void RemoveSecondFactors(const std::string& user);
  // Moves them to the user's new name (TzelFactorStore::RenameUser).
  void RenameUser(const std::string& from, const std::string& to);

 private:
  std::shared_ptr<TzelFactorStore> FStore;
  std::shared_ptr<const TzelSecretBox> FBox;
  std::shared_ptr<TzelSecurityServices> FServices;
  TzelTotp FTotp;

  TzelPasswordCheck UseRecoveryCodeWith(const std::string& user, std::string_view code,
                                        const std::function<TzelPasswordCheck(const std::string&, const std::string&)>& check);
};

}  // namespace quelm
