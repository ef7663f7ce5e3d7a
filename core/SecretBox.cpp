#include <quelm/core/SecretBox.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/internal/Sodium.h"

namespace quelm {

namespace {

using core_detail::FromBase64;
using core_detail::ToBase64;
using core_detail::Wipe;

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
// Sealed values begin with this mark, so a later format can be told apart.
constexpr std::string_view kSealedMark = "sb1:";
// A key file holds a line of base64; anything much longer is not one.
constexpr std::size_t kMaxKeyFileBytes = 256;

std::string Blankless(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// Writes a new key file: created, never replaced, readable by its owner only.
void CreateKeyFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;  // made meanwhile by another process: read that one
    throw Exception("The server key file " + path + " cannot be created.");
  }
  std::string text = TzelSecretBox::NewKeyText() + "\n";
  bool ok = fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = fsync(fd) == 0 && ok;
  close(fd);
  Wipe(text);
  if (!ok) {
    unlink(path.c_str());
    throw Exception("The server key file " + path + " cannot be written.");
  }
}

std::string ReadKeyFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) throw Exception("The server key file " + path + " does not exist.");
    throw Exception("The server key file " + path + " cannot be read.");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw Exception("The server key file " + path + " is not a regular file.");
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    throw Exception("The server key file " + path + " must be readable by its owner only (mode 0600).");
  }
  std::string text(kMaxKeyFileBytes + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      Wipe(text);
      throw Exception("The server key file " + path + " cannot be read.");
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  close(fd);
  if (size > kMaxKeyFileBytes) {
    Wipe(text);
    throw Exception("The server key file " + path + " does not hold a key.");
  }
  std::string key = Blankless(std::string_view(text).substr(0, size));
  Wipe(text);
  return key;
}

}  // namespace

TzelSecretBox::TzelSecretBox() {
  core_detail::NeedSodium();
  FKey = static_cast<unsigned char*>(sodium_malloc(kKeyBytes));
  if (FKey == nullptr) throw Exception("Not enough memory for the server key.");
}

TzelSecretBox::TzelSecretBox(TzelSecretBox&& other) noexcept : FKey(std::exchange(other.FKey, nullptr)) {}

TzelSecretBox& TzelSecretBox::operator=(TzelSecretBox&& other) noexcept {
  if (this != &other) {
    if (FKey != nullptr) sodium_free(FKey);
    FKey = std::exchange(other.FKey, nullptr);
  }
  return *this;
}

TzelSecretBox::~TzelSecretBox() {
  if (FKey != nullptr) sodium_free(FKey);  // wipes it first
}

std::string TzelSecretBox::NewKeyText() {
  std::string key = core_detail::RandomBytes(kKeyBytes);
  std::string text = ToBase64(key, kVariant);
  Wipe(key);
  return text;
}

TzelSecretBox TzelSecretBox::FromKeyText(std::string_view text) {
  std::string key;
  if (!FromBase64(Blankless(text), kVariant, key) || key.size() != kKeyBytes) {
    Wipe(key);
    throw Exception("The server key must be 32 bytes written in base64.");
  }
  TzelSecretBox box;
  std::copy(key.begin(), key.end(), box.FKey);
  Wipe(key);
  return box;
}

TzelSecretBox TzelSecretBox::FromSettings(const TzelServerKeySettings& settings) {
  const bool text = !settings.KeyText.empty(), file = !settings.KeyFile.empty();
  if (text == file) throw Exception("Set either the server key or the server key file, and not both.");
  if (text) return FromKeyText(settings.KeyText);
  if (settings.CreateKeyFile) CreateKeyFile(settings.KeyFile);
  std::string key = ReadKeyFile(settings.KeyFile);
  try {
    TzelSecretBox box = FromKeyText(key);
    Wipe(key);
    return box;
  } catch (const Exception&) {
    Wipe(key);
    throw Exception("The server key file " + settings.KeyFile + " does not hold a key of 32 bytes in base64.");
  }
}

std::string TzelSecretBox::Seal(std::string_view plain) const {
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), out, FKey);
  return std::string(kSealedMark) + ToBase64(box, kVariant);
}

std::string TzelSecretBox::Open(std::string_view sealed) const {
  static const std::string kRefused =
      "A stored secret cannot be opened: it was sealed under another server key, or it was altered.";
  std::string box;
  if (!sealed.starts_with(kSealedMark) || !FromBase64(sealed.substr(kSealedMark.size()), kVariant, box) ||
      box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    throw Exception(kRefused);
  const auto* in = reinterpret_cast<const unsigned char*>(box.data());
  std::string plain(box.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                 box.size() - crypto_secretbox_NONCEBYTES, in, FKey) != 0)
    throw Exception(kRefused);
  return plain;
}

std::string TzelSecretBox::Digest(std::string_view purpose, std::string_view message) const {
  if (purpose.size() != crypto_kdf_CONTEXTBYTES) throw Exception("A digest's purpose is 8 characters.");
  const std::string context(purpose);
  unsigned char key[crypto_generichash_KEYBYTES];
  static_assert(crypto_generichash_KEYBYTES >= crypto_kdf_BYTES_MIN && crypto_generichash_KEYBYTES <= crypto_kdf_BYTES_MAX);
  crypto_kdf_derive_from_key(key, sizeof key, 1, context.c_str(), FKey);
  std::string out(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(), key, sizeof key);
  sodium_memzero(key, sizeof key);
  return out;
}

}  // namespace quelm
