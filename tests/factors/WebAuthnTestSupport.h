// A software authenticator for the passkey tests: it makes ES256 keys
// (OpenSSL) or Ed25519 keys (libsodium) and writes the answers a browser
// hands to the page, byte for byte as the WebAuthn format has them.
#pragma once

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <quelm/core/WebAuthn.h>

namespace quelm::testing_webauthn {

inline std::string Sha256(const std::string& s) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

inline std::string Base64Url(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.pop_back();
  return out;
}

inline std::string Serialised(cbor_item_t* item) {
  unsigned char* buffer = nullptr;
  std::size_t size = 0;
  const std::size_t written = cbor_serialize_alloc(item, &buffer, &size);
  std::string out(reinterpret_cast<const char*>(buffer), written);
  std::free(buffer);
  cbor_decref(&item);
  return out;
}

inline cbor_item_t* Int(std::int64_t v) {
  return v >= 0 ? cbor_build_uint8(static_cast<std::uint8_t>(v)) : cbor_build_negint8(static_cast<std::uint8_t>(-1 - v));
}
inline cbor_item_t* Bytes(const std::string& s) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(s.data()), s.size());
}
inline void Put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)});
}

inline std::string ClientData(const std::string& type, const std::string& challenge, const std::string& origin,
                              const std::string& extra = "") {
  return "{\"type\":\"" + type + "\",\"challenge\":\"" + Base64Url(challenge) + "\",\"origin\":\"" + origin +
         "\",\"crossOrigin\":false" + extra + "}";
}

constexpr unsigned char kUp = 0x01, kUv = 0x04, kAt = 0x40;

class TAuthenticator {
 public:
  explicit TAuthenticator(TzelCoseAlgorithm algorithm) : FAlgorithm(algorithm) {
    FCredentialId = std::string("cred-") + (algorithm == TzelCoseAlgorithm::ES256 ? "es256-" : "eddsa-") + "0123456789";
    if (algorithm == TzelCoseAlgorithm::ES256) {
      FEc = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      for (const char* name : {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y}) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(FEc, name, &bn);
        unsigned char buf[32];
        BN_bn2binpad(bn, buf, 32);
        BN_free(bn);
        FPublic.append(reinterpret_cast<const char*>(buf), 32);
      }
    } else {
      unsigned char pk[crypto_sign_PUBLICKEYBYTES];
      crypto_sign_keypair(pk, FEdSecret);
      FPublic.assign(reinterpret_cast<const char*>(pk), sizeof pk);
    }
  }
  ~TAuthenticator() { EVP_PKEY_free(FEc); }
  TAuthenticator(const TAuthenticator&) = delete;
  TAuthenticator& operator=(const TAuthenticator&) = delete;

  const std::string& CredentialId() const { return FCredentialId; }
  const std::string& PublicKey() const { return FPublic; }

  std::string CoseKey(std::int64_t alg = 0) const {
    cbor_item_t* key = cbor_new_definite_map(5);
    if (FAlgorithm == TzelCoseAlgorithm::ES256) {
      Put(key, Int(1), Int(2));
      Put(key, Int(3), Int(alg != 0 ? alg : -7));
      Put(key, Int(-1), Int(1));
      Put(key, Int(-2), Bytes(FPublic.substr(0, 32)));
      Put(key, Int(-3), Bytes(FPublic.substr(32)));
    } else {
      Put(key, Int(1), Int(1));
      Put(key, Int(3), Int(alg != 0 ? alg : -8));
      Put(key, Int(-1), Int(6));
      Put(key, Int(-2), Bytes(FPublic));
    }
    return Serialised(key);
  }

  static std::string Header(const std::string& rpId, unsigned char flags, std::uint32_t counter) {
    std::string d = Sha256(rpId);
    d += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) d += static_cast<char>((counter >> shift) & 0xFF);
    return d;
  }

  std::string RegistrationData(const std::string& rpId, unsigned char flags = kUp | kAt, std::uint32_t counter = 0,
                               std::int64_t alg = 0) const {
    std::string d = Header(rpId, flags, counter);
    d += std::string(16, '\0');  // AAGUID: none, with attestation "none"
    d += static_cast<char>(FCredentialId.size() >> 8);
    d += static_cast<char>(FCredentialId.size() & 0xFF);
    d += FCredentialId;
    d += CoseKey(alg);
    return d;
  }

  static std::string AttestationObject(const std::string& authData, const std::string& fmt = "none") {
    cbor_item_t* o = cbor_new_definite_map(3);
    Put(o, cbor_build_string("fmt"), cbor_build_string(fmt.c_str()));
    Put(o, cbor_build_string("attStmt"), cbor_new_definite_map(0));
    Put(o, cbor_build_string("authData"), Bytes(authData));
    return Serialised(o);
  }

  std::string Sign(const std::string& authData, const std::string& clientData) const {
    const std::string message = authData + Sha256(clientData);
    if (FAlgorithm == TzelCoseAlgorithm::EdDSA) {
      unsigned char sig[crypto_sign_BYTES];
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           FEdSecret);
      return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, FEc);
    EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string der(size, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    der.resize(size);
    return der;
  }

 private:
  TzelCoseAlgorithm FAlgorithm;
  std::string FCredentialId;
  std::string FPublic;
  EVP_PKEY* FEc = nullptr;
  unsigned char FEdSecret[crypto_sign_SECRETKEYBYTES] = {};
};

}  // namespace quelm::testing_webauthn
