#include <quelm/core/WebAuthn.h>

#include <cbor.h>
#include <fido.h>
#include <fido/eddsa.h>
#include <fido/es256.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "core/internal/Sodium.h"

namespace quelm {

namespace {

using TError = TzelWebAuthnError;

// Authenticator data: rpIdHash (32), flags (1), counter (4), then for a
// registration the attested credential: AAGUID (16), id length (2), id, key.
constexpr std::size_t kRpIdHashBytes = 32;
constexpr std::size_t kHeaderBytes = kRpIdHashBytes + 1 + 4;
constexpr std::size_t kAaguidBytes = 16;
constexpr std::size_t kMaxCredentialIdBytes = 1023;
constexpr unsigned char kUserPresent = 0x01;
constexpr unsigned char kAttestedData = 0x40;
constexpr unsigned char kExtensions = 0x80;

// COSE key parameters and values.
constexpr std::int64_t kCoseKty = 1, kCoseAlg = 3, kCoseCrv = -1, kCoseX = -2, kCoseY = -3;
constexpr std::int64_t kKtyOkp = 1, kKtyEc2 = 2, kCrvP256 = 1, kCrvEd25519 = 6;

void NeedFido() {
  static std::once_flag once;
  std::call_once(once, [] { fido_init(0); });
}

struct TCborFree {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using TCbor = std::unique_ptr<cbor_item_t, TCborFree>;

// One whole CBOR item from the start of `bytes`; `read` says how many bytes
// it took. Null when the bytes do not begin with a well-formed item.
TCbor LoadCbor(std::string_view bytes, std::size_t& read) {
  cbor_load_result result{};
  TCbor item(cbor_load(reinterpret_cast<cbor_data>(bytes.data()), bytes.size(), &result));
  if (result.error.code != CBOR_ERR_NONE) return nullptr;
  read = result.read;
  return item;
}

std::optional<std::string> CborText(const cbor_item_t* item) {
  if (!cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

std::optional<std::string> CborBytes(const cbor_item_t* item) {
  if (!cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)), cbor_bytestring_length(item));
}

std::optional<std::int64_t> CborInt(const cbor_item_t* item) {
  if (cbor_isa_uint(item)) {
    const std::uint64_t v = cbor_get_int(item);
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (cbor_isa_negint(item)) {
    const std::uint64_t v = cbor_get_int(item);
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return -1 - static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::uint32_t BigEndian32(std::string_view b) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

// The checks every authenticator data gets: its length, the relying party's
// hash and the user's presence.
TError CheckAuthenticatorData(std::string_view data, const std::string& rpId) {
  if (data.size() < kHeaderBytes) return TError::Malformed;
  if (!core_detail::SameSecret(data.substr(0, kRpIdHashBytes), core_detail::Sha256(rpId)))
    return TError::WrongRelyingParty;
  if ((static_cast<unsigned char>(data[kRpIdHashBytes]) & kUserPresent) == 0) return TError::UserNotPresent;
  return TError::None;
}

// The public key of a COSE_Key map, in the stored form: ES256 keys on P-256
// and EdDSA keys on Ed25519, and nothing else.
TError ParseCoseKey(const cbor_item_t* key, TzelPasskey& out) {
  if (!cbor_isa_map(key) || !cbor_map_is_definite(key)) return TError::Malformed;
  std::optional<std::int64_t> kty, alg, crv;
  std::optional<std::string> x, y;
  std::set<std::int64_t> seen;
  const cbor_pair* pairs = cbor_map_handle(key);
  for (std::size_t i = 0; i < cbor_map_size(key); ++i) {
    const std::optional<std::int64_t> label = CborInt(pairs[i].key);
    if (!label) continue;  // text labels belong to no parameter used here
    if (!seen.insert(*label).second) return TError::Malformed;
    if (*label == kCoseKty) kty = CborInt(pairs[i].value);
    if (*label == kCoseAlg) alg = CborInt(pairs[i].value);
    if (*label == kCoseCrv) crv = CborInt(pairs[i].value);
    if (*label == kCoseX) x = CborBytes(pairs[i].value);
    if (*label == kCoseY) y = CborBytes(pairs[i].value);
  }
  if (!kty || !alg) return TError::Malformed;
  if (*alg == static_cast<int>(TzelCoseAlgorithm::ES256)) {
    if (*kty != kKtyEc2 || crv != kCrvP256 || !x || !y || x->size() != 32 || y->size() != 32)
      return TError::UnsupportedKey;
    out.Algorithm = TzelCoseAlgorithm::ES256;
    out.PublicKey = *x + *y;
  } else if (*alg == static_cast<int>(TzelCoseAlgorithm::EdDSA)) {
    if (*kty != kKtyOkp || crv != kCrvEd25519 || !x || x->size() != 32 || y) return TError::UnsupportedKey;
    out.Algorithm = TzelCoseAlgorithm::EdDSA;
    out.PublicKey = *x;
  } else {
    return TError::UnsupportedKey;
  }
  return TError::None;
}

// libfido2's public key of a stored passkey, and its COSE type.
class TFidoKey {
 public:
  explicit TFidoKey(const TzelPasskey& passkey) : FAlgorithm(passkey.Algorithm) {
    const std::string& k = passkey.PublicKey;
    if (FAlgorithm == TzelCoseAlgorithm::ES256) {
      FEs256 = es256_pk_new();
      FOk = FEs256 != nullptr && k.size() == 64 && es256_pk_from_ptr(FEs256, k.data(), k.size()) == FIDO_OK;
    } else if (FAlgorithm == TzelCoseAlgorithm::EdDSA) {
      FEddsa = eddsa_pk_new();
      FOk = FEddsa != nullptr && k.size() == 32 && eddsa_pk_from_ptr(FEddsa, k.data(), k.size()) == FIDO_OK;
    }
  }
  ~TFidoKey() {
    if (FEs256 != nullptr) es256_pk_free(&FEs256);
    if (FEddsa != nullptr) eddsa_pk_free(&FEddsa);
  }
  TFidoKey(const TFidoKey&) = delete;
  TFidoKey& operator=(const TFidoKey&) = delete;
  bool Ok() const { return FOk; }
  int Cose() const { return FAlgorithm == TzelCoseAlgorithm::ES256 ? COSE_ES256 : COSE_EDDSA; }
  const void* Pointer() const {
    return FEs256 != nullptr ? static_cast<const void*>(FEs256) : static_cast<const void*>(FEddsa);
  }

 private:
  TzelCoseAlgorithm FAlgorithm;
  es256_pk_t* FEs256 = nullptr;
  eddsa_pk_t* FEddsa = nullptr;
  bool FOk = false;
};

struct TAssertFree {
  void operator()(fido_assert_t* a) const { fido_assert_free(&a); }
};

// The signature check, by libfido2: the relying party's hash and the user's
// presence once more, and the signature over authenticatorData ||
// SHA-256(clientDataJSON) with the stored key.
TError VerifySignature(const TzelPasskey& passkey, const std::string& rpId, std::string_view clientDataJson,
                       std::string_view authenticatorData, std::string_view signature) {
  NeedFido();
  const TFidoKey key(passkey);
  if (!key.Ok()) return TError::UnsupportedKey;
  std::unique_ptr<fido_assert_t, TAssertFree> assertion(fido_assert_new());
  if (!assertion) throw Exception("Not enough memory to check a passkey.");
  fido_assert_t* a = assertion.get();
  const auto* cd = reinterpret_cast<const unsigned char*>(clientDataJson.data());
  const auto* ad = reinterpret_cast<const unsigned char*>(authenticatorData.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  if (signature.empty() || fido_assert_set_count(a, 1) != FIDO_OK || fido_assert_set_rp(a, rpId.c_str()) != FIDO_OK ||
      fido_assert_set_clientdata(a, cd, clientDataJson.size()) != FIDO_OK ||
      fido_assert_set_up(a, FIDO_OPT_TRUE) != FIDO_OK)
    return TError::Malformed;
  if (fido_assert_set_authdata_raw(a, 0, ad, authenticatorData.size()) != FIDO_OK) return TError::Malformed;
  if (fido_assert_set_sig(a, 0, sig, signature.size()) != FIDO_OK) return TError::Malformed;
  return fido_assert_verify(a, 0, key.Cose(), key.Pointer()) == FIDO_OK ? TError::None : TError::BadSignature;
}

}  // namespace

const char* Describe(TzelWebAuthnError error) {
  switch (error) {
    case TError::None: return "accepted";
    case TError::Malformed: return "the passkey's answer could not be read";
    case TError::WrongType: return "the passkey's answer is for another ceremony";
    case TError::WrongChallenge: return "the passkey's answer is not for the challenge issued";
    case TError::ChallengeExpired: return "the passkey challenge expired";
    case TError::WrongOrigin: return "the passkey was asked for from another origin";
    case TError::CrossOrigin: return "the passkey was asked for from a frame of another site";
    case TError::WrongRelyingParty: return "the passkey is for another relying party";
    case TError::UserNotPresent: return "the authenticator did not see the user";
    case TError::UnsupportedAttestation: return "the passkey's attestation format is not accepted";
    case TError::UnsupportedKey: return "the passkey's key type is not accepted";
    case TError::BadSignature: return "the passkey's signature does not verify";
    case TError::CounterNotIncreased: return "the passkey's signature counter did not increase";
    case TError::UnknownPasskey: return "the passkey is not registered for the user";
  }
  return "refused";
}

// ---------------------------------------------------------------------------
// Challenges

TzelWebAuthnChallenge::TzelWebAuthnChallenge(TzelWebAuthnChallenge&& other) noexcept
    : FBytes(std::exchange(other.FBytes, {})), FIssued(other.FIssued) {}

TzelWebAuthnChallenge& TzelWebAuthnChallenge::operator=(TzelWebAuthnChallenge&& other) noexcept {
  if (this != &other) {
    core_detail::Wipe(FBytes);
    FBytes = std::exchange(other.FBytes, {});
    FIssued = other.FIssued;
  }
  return *this;
}

TzelWebAuthnChallenge::~TzelWebAuthnChallenge() { sodium_memzero(FBytes.data(), FBytes.size()); }

std::string TzelWebAuthnChallenge::Text() const {
  return core_detail::ToBase64(FBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// ---------------------------------------------------------------------------
// Ceremonies

TzelWebAuthn::TzelWebAuthn(TzelRelyingParty rp, TzelWallClock clock)
    : FRelyingParty(std::move(rp)), FClock(std::move(clock)) {
  if (FRelyingParty.Id.empty()) throw Exception("You must specify a relying-party id for passkeys.");
  if (FRelyingParty.Origins.empty()) throw Exception("You must specify an origin for passkeys.");
  if (!FClock) FClock = [] { return std::chrono::system_clock::now(); };
  core_detail::NeedSodium();
}

TzelWebAuthnChallenge TzelWebAuthn::NewChallenge() const {
  TzelWebAuthnChallenge c;
  c.FBytes = core_detail::RandomBytes(kChallengeBytes);
  c.FIssued = FClock();
  return c;
}

TzelWebAuthnError TzelWebAuthn::CheckClientData(TzelWebAuthnChallenge&& issued, std::string_view json,
                                                std::string_view type) const {
  // Spent here, whatever the answer.
  const TzelWebAuthnChallenge challenge = std::move(issued);
  const nlohmann::json data = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (!data.is_object()) return TError::Malformed;
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = data.find(name);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::optional<std::string> gotType = text("type"), gotChallenge = text("challenge"), origin = text("origin");
  if (!gotType || !gotChallenge || !origin) return TError::Malformed;
  if (*gotType != type) return TError::WrongType;
  if (challenge.Empty()) return TError::WrongChallenge;
  std::string sent;
  if (!core_detail::FromBase64(*gotChallenge, sodium_base64_VARIANT_URLSAFE_NO_PADDING, sent) ||
      !core_detail::SameSecret(sent, challenge.Bytes()))
    return TError::WrongChallenge;
  const auto now = FClock();
  if (now < challenge.FIssued || now - challenge.FIssued > kChallengeLifetime) return TError::ChallengeExpired;
  bool known = false;
  for (const std::string& o : FRelyingParty.Origins) known = known || o == *origin;
  if (!known) return TError::WrongOrigin;
  const auto cross = data.find("crossOrigin");
  if (cross != data.end() && !(cross->is_boolean() && !cross->get<bool>())) return TError::CrossOrigin;
  return TError::None;
}

TzelPasskeyRegistration TzelWebAuthn::VerifyRegistration(TzelWebAuthnChallenge&& challenge,
                                                         std::string_view clientDataJson,
                                                         std::string_view attestationObject) const {
  TzelPasskeyRegistration out;
  out.Error = CheckClientData(std::move(challenge), clientDataJson, "webauthn.create");
  if (out.Error != TError::None) return out;

  // The attestation object: {"fmt": "none", "attStmt": {}, "authData": bytes}.
  out.Error = TError::Malformed;
  std::size_t read = 0;
  const TCbor object = LoadCbor(attestationObject, read);
  if (!object || read != attestationObject.size() || !cbor_isa_map(object.get()) ||
      !cbor_map_is_definite(object.get()))
    return out;
  std::optional<std::string> fmt, authData;
  const cbor_item_t* statement = nullptr;
  const cbor_pair* pairs = cbor_map_handle(object.get());
  for (std::size_t i = 0; i < cbor_map_size(object.get()); ++i) {
    const std::optional<std::string> name = CborText(pairs[i].key);
    if (!name) return out;
    if (*name == "fmt" && !fmt) {
      if (!(fmt = CborText(pairs[i].value))) return out;
    } else if (*name == "authData" && !authData) {
      if (!(authData = CborBytes(pairs[i].value))) return out;
    } else if (*name == "attStmt" && statement == nullptr) {
      statement = pairs[i].value;
    } else {
      return out;
    }
  }
  if (!fmt || !authData || statement == nullptr) return out;
  if (*fmt != "none" || !cbor_isa_map(statement) || cbor_map_size(statement) != 0) {
    out.Error = TError::UnsupportedAttestation;
    return out;
  }

  const std::string_view ad = *authData;
  out.Error = CheckAuthenticatorData(ad, FRelyingParty.Id);
  if (out.Error != TError::None) return out;
  out.Error = TError::Malformed;
  const auto flags = static_cast<unsigned char>(ad[kRpIdHashBytes]);
  if ((flags & kAttestedData) == 0 || ad.size() < kHeaderBytes + kAaguidBytes + 2) return out;
  const std::size_t idAt = kHeaderBytes + kAaguidBytes + 2;
  const std::size_t idBytes = (static_cast<std::size_t>(static_cast<unsigned char>(ad[idAt - 2])) << 8) |
                              static_cast<unsigned char>(ad[idAt - 1]);
  if (idBytes == 0 || idBytes > kMaxCredentialIdBytes || ad.size() < idAt + idBytes) return out;
  const std::string_view rest = ad.substr(idAt + idBytes);
  const TCbor key = LoadCbor(rest, read);
  if (!key) return out;
  // Extensions, when flagged, follow the key: one more CBOR map, and then
  // nothing.
  if ((flags & kExtensions) != 0) {
    std::size_t extRead = 0;
    const TCbor ext = LoadCbor(rest.substr(read), extRead);
    if (!ext || !cbor_isa_map(ext.get()) || read + extRead != rest.size()) return out;
  } else if (read != rest.size()) {
    return out;
  }
  out.Error = ParseCoseKey(key.get(), out.Passkey);
  if (out.Error != TError::None) return out;
  // libfido2 must take the key too (a P-256 point must lie on the curve),
  // or the first sign-in would fail.
  NeedFido();
  if (!TFidoKey(out.Passkey).Ok()) {
    out.Error = TError::UnsupportedKey;
    return out;
  }
  out.Passkey.CredentialId = std::string(ad.substr(idAt, idBytes));
  out.Passkey.Counter = BigEndian32(ad.substr(kRpIdHashBytes + 1, 4));
  return out;
}

TzelPasskeyAssertion TzelWebAuthn::VerifyAssertion(TzelWebAuthnChallenge&& challenge, const TzelPasskey& passkey,
                                                   std::string_view clientDataJson,
                                                   std::string_view authenticatorData,
                                                   std::string_view signature) const {
  TzelPasskeyAssertion out;
  out.Error = CheckClientData(std::move(challenge), clientDataJson, "webauthn.get");
  if (out.Error != TError::None) return out;
  out.Error = CheckAuthenticatorData(authenticatorData, FRelyingParty.Id);
  if (out.Error != TError::None) return out;
  out.Error = VerifySignature(passkey, FRelyingParty.Id, clientDataJson, authenticatorData, signature);
  if (out.Error != TError::None) return out;
  const std::uint32_t counter = BigEndian32(authenticatorData.substr(kRpIdHashBytes + 1, 4));
  if ((counter != 0 || passkey.Counter != 0) && counter <= passkey.Counter) {
    out.Error = TError::CounterNotIncreased;
    return out;
  }
  out.Counter = counter;
  return out;
}

}  // namespace quelm
