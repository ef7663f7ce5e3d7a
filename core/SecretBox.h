// Secrets at rest: a value (a second factor's secret, say) sealed with
// libsodium's secretbox (XSalsa20-Poly1305) under the server's key, so that
// a copy of the database alone does not give the secrets away.
//
// The key is 32 random bytes, written as base64 text. It comes from a
// setting (the text itself) or from a key file holding that text, which must
// be readable by its owner only; a key file is created (mode 0600, never
// over an existing file) only when the settings ask for it. A missing,
// malformed or wrong key is an error: nothing is ever stored unsealed and
// nothing falls back to another key. Sealed values carry a fresh random nonce
// each, so sealing the same secret twice gives different texts; opening one
// with another key fails. No message of this module quotes a key or a
// secret.
//
// Thread safety: a TzelSecretBox is immutable once made; Seal and Open may be
// called from any thread at once. Lifetime: the key lives in guarded memory
// (sodium_malloc) that is wiped when the box goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelm {

// Where the server key comes from; a plain value. Exactly one of KeyText and
// KeyFile is set.
struct TzelServerKeySettings {
  // The key itself, as base64 text (TzelSecretBox::NewKeyText makes one).
  std::string KeyText;
  // A file holding that text.
  std::string KeyFile;
  // Make KeyFile with a new key when it does not exist yet.
  bool CreateKeyFile = false;
};

class TzelSecretBox {
 public:
  static constexpr std::size_t kKeyBytes = 32;

  // The box of the settings' key. Raises Exception when neither or both of
  // KeyText and KeyFile are set, when the key file is missing (and not to be
  // created), unreadable or readable by others, or when the text is not 32
  // bytes in base64.
  static TzelSecretBox FromSettings(const TzelServerKeySettings& settings);
  // REQUIRES: `text` is 32 bytes in base64 (blanks around it are ignored);
  // otherwise raises Exception.
  static TzelSecretBox FromKeyText(std::string_view text);
  // A new random key as text, for a setting or a key file.
  static std::string NewKeyText();

  TzelSecretBox(TzelSecretBox&& other) noexcept;
  TzelSecretBox& operator=(TzelSecretBox&& other) noexcept;
  TzelSecretBox(const TzelSecretBox&) = delete;
  TzelSecretBox& operator=(const TzelSecretBox&) = delete;
  ~TzelSecretBox();

  // The sealed form of `plain`: printable text fit for a database column.
  std::string Seal(std::string_view plain) const;
  // The value that Seal sealed. Raises Exception when `sealed` was sealed
  // under another key, was altered, or is not a sealed value at all.
  std::string Open(std::string_view sealed) const;

  // A keyed digest (32 bytes) of `message` under a key derived from the
  // server key for `purpose`, never the key that seals: so that a value the
  // server hands out (a device token, say) can be checked when it comes
  // back, and made by nobody without the key. REQUIRES: `purpose` is 8
  // characters; otherwise raises Exception.
  std::string Digest(std::string_view purpose, std::string_view message) const;

 private:
  TzelSecretBox();
  unsigned char* FKey = nullptr;  // kKeyBytes, sodium_malloc'd; null once moved from
};

}  // namespace quelm
