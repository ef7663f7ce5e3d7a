// libsodium for the security core's own .cpp files; not part of its
// interface.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm::core_detail {

// Makes sure libsodium is ready (sodium_init may be called any number of
// times, from any thread). Raises Exception when it cannot start.
inline void NeedSodium() {
  if (sodium_init() < 0) throw Exception("The cryptographic library could not be initialised.");
}

// `size` random bytes from libsodium.
inline std::string RandomBytes(std::size_t size) {
  NeedSodium();
  std::string out(size, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

// Base64 (`variant` is one of libsodium's sodium_base64_VARIANT_*).
inline std::string ToBase64(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The bytes of base64 `text`, or false when it is not base64 of that variant
// (a whole text, nothing left over).
inline bool FromBase64(std::string_view text, int variant, std::string& out) {
  out.assign(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    sodium_memzero(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(size);
  return true;
}

// Wipes a string that held a secret and leaves it empty.
inline void Wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// `size` random bytes in base64url without padding: a token to put in an
// address or a form.
inline std::string RandomToken(std::size_t size) {
  std::string bytes = RandomBytes(size);
  std::string out = ToBase64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  Wipe(bytes);
  return out;
}

// The SHA-256 digest of `bytes` (32 bytes).
inline std::string Sha256(std::string_view bytes) {
  NeedSodium();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

// The BLAKE2b digest of `bytes` (generichash, 32 bytes) in lower-case hex:
// what a store keeps instead of a token, or of a name it need not know.
inline std::string DigestHex(std::string_view bytes) {
  NeedSodium();
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Whether a and b are equal, in a time that depends on their lengths only.
inline bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace quelm::core_detail
