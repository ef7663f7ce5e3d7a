// Time-based one-time passwords (RFC 6238) as authenticator apps make them:
// HMAC-SHA-1, 6 digits, a new code every 30 seconds counted from the Unix
// epoch. A code is accepted for its own step and one step either side, so a
// clock a little off on either end still signs in; and only for a step later
// than the last one accepted for the same secret, so a code seen over a
// shoulder, or sent twice, does not sign in again.
//
// The step of every accepted code must be kept with the secret: Accept takes
// the last accepted step as a required argument and answers with the step to
// keep in its place. TzelSecondFactors (core/TwoFactor.h) does this against
// its store in one step, which is what a sign-in should use.
//
// Thread safety: every member may be called from any thread at once.
// Lifetime: a TzelTotp holds its clock only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <quelm/core/WallClock.h>

namespace quelm {

class TzelTotp {
 public:
  static constexpr int kDigits = 6;
  static constexpr int kStepSeconds = 30;
  static constexpr int kDriftSteps = 1;
  static constexpr std::size_t kSecretBytes = 20;  // 160 bits, as for HMAC-SHA-1

  // An empty clock means std::chrono::system_clock.
  explicit TzelTotp(TzelWallClock clock = {});

  // A new secret: kSecretBytes random bytes.
  static std::string NewSecret();
  // The secret as people type it into an app: base32 (RFC 4648), unpadded.
  static std::string SecretText(std::string_view secret);
  // The otpauth:// address that an authenticator app reads from a QR code:
  // label "issuer:account", with the issuer, algorithm, digits and period.
  // REQUIRES: `issuer` and `account` are not empty.
  static std::string Uri(std::string_view secret, std::string_view issuer, std::string_view account);

  // The step of a time: whole periods since the Unix epoch.
  static std::int64_t StepAt(std::chrono::system_clock::time_point at);
  // The code of a step, `digits` long (6 for apps; RFC 6238's examples use 8).
  // REQUIRES: 6 <= digits <= 8, step >= 0.
  static std::string CodeAt(std::string_view secret, std::int64_t step, int digits = kDigits);

  // The step now, by the clock.
  std::int64_t CurrentStep() const;
  // The step that `code` (6 digits; blanks ignored) matches, within one step
  // of now and later than `lastAcceptedStep` (nullopt: none accepted yet);
  // nullopt when it matches none of those. Keep the answer as the new last
  // accepted step.
  [[nodiscard]] std::optional<std::int64_t> Accept(std::string_view secret, std::string_view code,
                                                   std::optional<std::int64_t> lastAcceptedStep) const;

 private:
  TzelWallClock FClock;
};

}  // namespace quelm
