// The core's one way into libsodium's small helpers: random tokens, the
// base64 forms, digests and comparisons that take the same time for any
// input, with the library started once for the process.
// Not part of the core's interface.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelm::core_detail {

// Starts libsodium, once; raises Exception when it cannot start.
void EnsureSodium();

// `bytes` random bytes in base64url without padding (RFC 4648 section 5).
std::string RandomToken(std::size_t bytes);
// `bytes` random bytes as lower-case hex.
std::string RandomHex(std::size_t bytes);

std::string Base64(std::string_view bytes);
std::string Base64Url(std::string_view bytes);  // without padding
// The bytes of base64url text without padding; nullopt when it is not that.
std::optional<std::string> FromBase64Url(std::string_view text);

// The SHA-256 digest (32 bytes).
std::string Sha256(std::string_view bytes);
// The BLAKE2b digest of `bytes` (libsodium's generichash, 32 bytes) as
// lower-case hex.
std::string DigestHex(std::string_view bytes);

// Whether a and b are equal, in a time that depends on their lengths only.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace quelm::core_detail
