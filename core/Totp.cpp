#include <quelm/core/Totp.h>

#include <liboath/oath.h>

#include <cstdlib>
#include <mutex>

#include "core/internal/Sodium.h"

namespace quelm {

namespace {

void NeedOath() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = oath_init() == OATH_OK; });
  if (!ok) throw Exception("The one-time password library could not be initialised.");
}

// RFC 3986's unreserved characters stay; everything else is %XX.
std::string PercentEncoded(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

TzelTotp::TzelTotp(TzelWallClock clock) : FClock(std::move(clock)) {
  if (!FClock) FClock = [] { return std::chrono::system_clock::now(); };
}

std::string TzelTotp::NewSecret() { return core_detail::RandomBytes(kSecretBytes); }

std::string TzelTotp::SecretText(std::string_view secret) {
  NeedOath();
  char* out = nullptr;
  std::size_t size = 0;
  if (oath_base32_encode(secret.data(), secret.size(), &out, &size) != OATH_OK)
    throw Exception("Not enough memory to write the one-time password secret.");
  std::string text(out, size);
  sodium_memzero(out, size);
  std::free(out);
  // Apps take the secret unpadded.
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string TzelTotp::Uri(std::string_view secret, std::string_view issuer, std::string_view account) {
  std::string text = SecretText(secret);
  const std::string is = PercentEncoded(issuer);
  std::string uri = "otpauth://totp/" + is + ":" + PercentEncoded(account) + "?secret=" + text + "&issuer=" + is +
                    "&algorithm=SHA1&digits=" + std::to_string(kDigits) + "&period=" + std::to_string(kStepSeconds);
  core_detail::Wipe(text);
  return uri;
}

std::int64_t TzelTotp::StepAt(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Floor division: a time before the epoch has no step worth using, but
  // must not land on step 0 either.
  return seconds >= 0 ? seconds / kStepSeconds : -((-seconds + kStepSeconds - 1) / kStepSeconds);
}

std::string TzelTotp::CodeAt(std::string_view secret, std::int64_t step, int digits) {
  NeedOath();
  char code[16] = {};
  // liboath counts from time 0 in steps of kStepSeconds: the step's first
  // second gives the step's code.
  const time_t at = static_cast<time_t>(step) * kStepSeconds;
  if (oath_totp_generate2(secret.data(), secret.size(), at, kStepSeconds, 0, static_cast<unsigned>(digits), 0, code) !=
      OATH_OK)
    throw Exception("The one-time code cannot be computed.");
  std::string out(code);
  sodium_memzero(code, sizeof code);
  return out;
}

std::int64_t TzelTotp::CurrentStep() const { return StepAt(FClock()); }

std::optional<std::int64_t> TzelTotp::Accept(std::string_view secret, std::string_view code,
                                             std::optional<std::int64_t> lastAcceptedStep) const {
  std::string digits;
  for (const char c : code) {
    if (c == ' ') continue;
    if (c < '0' || c > '9') return std::nullopt;
    digits += c;
  }
  if (digits.size() != static_cast<std::size_t>(kDigits)) return std::nullopt;
  const std::int64_t now = CurrentStep();
  std::optional<std::int64_t> matched;
  // Every step of the window is computed and compared, whichever matches, so
  // the time taken tells nothing of which did.
  for (std::int64_t step = now - kDriftSteps; step <= now + kDriftSteps; ++step) {
    if (step < 0) continue;
    std::string expected = CodeAt(secret, step, kDigits);
    const bool same = sodium_memcmp(expected.data(), digits.data(), digits.size()) == 0;
    core_detail::Wipe(expected);
    if (same && (!lastAcceptedStep || step > *lastAcceptedStep) && !matched) matched = step;
  }
  core_detail::Wipe(digits);
  return matched;
}

}  // namespace quelm
