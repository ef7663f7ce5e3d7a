#include "core/internal/JwsVerify.h"

#include <cjose/cjose.h>

#include <memory>

namespace quelm::core_detail {

namespace {

struct TJwsDeleter {
  void operator()(cjose_jws_t* j) const { cjose_jws_release(j); }
};
struct TJwkDeleter {
  void operator()(cjose_jwk_t* k) const { cjose_jwk_release(k); }
};
using TJws = std::unique_ptr<cjose_jws_t, TJwsDeleter>;
using TJwk = std::unique_ptr<cjose_jwk_t, TJwkDeleter>;

TJws Import(std::string_view compact) {
  cjose_err err;
  return TJws(cjose_jws_import(compact.data(), compact.size(), &err));
}

std::string HeaderText(cjose_header_t* header, const char* name) {
  cjose_err err;
  const char* value = cjose_header_get(header, name, &err);
  return value ? value : "";
}

// Whether `key` is of the type (and curve, and size) the algorithm signs
// with.
bool Fits(const cjose_jwk_t* key, std::string_view alg) {
  cjose_err err;
  const cjose_jwk_kty_t kty = cjose_jwk_get_kty(key, &err);
  if (alg.starts_with("RS") || alg.starts_with("PS"))
    return kty == CJOSE_JWK_KTY_RSA && cjose_jwk_get_keysize(key, &err) >= 2048;
  if (kty != CJOSE_JWK_KTY_EC) return false;
  const cjose_jwk_ec_curve curve = cjose_jwk_EC_get_curve(key, &err);
  return (alg == "ES256" && curve == CJOSE_JWK_EC_P_256) || (alg == "ES384" && curve == CJOSE_JWK_EC_P_384) ||
         (alg == "ES512" && curve == CJOSE_JWK_EC_P_521);
}

}  // namespace

bool IsAsymmetricJwsAlgorithm(std::string_view alg) {
  for (std::string_view known : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"})
    if (alg == known) return true;
  return false;
}

std::optional<TJwsHeader> ReadJwsHeader(std::string_view compact) {
  TJws jws = Import(compact);
  if (!jws) return std::nullopt;
  cjose_header_t* header = cjose_jws_get_protected(jws.get());
  if (!header) return std::nullopt;
  TJwsHeader out;
  out.Alg = HeaderText(header, CJOSE_HDR_ALG);
  out.Kid = HeaderText(header, CJOSE_HDR_KID);
  cjose_err err;
  if (char* crit = cjose_header_get_raw(header, "crit", &err)) {
    out.Critical = true;
    cjose_get_dealloc()(crit);
  }
  return out;
}

std::optional<std::string> VerifiedJwsPayload(std::string_view compact, std::string_view alg, const std::string& jwk) {
  if (!IsAsymmetricJwsAlgorithm(alg)) return std::nullopt;
  TJws jws = Import(compact);
  if (!jws) return std::nullopt;
  cjose_header_t* header = cjose_jws_get_protected(jws.get());
  if (!header || HeaderText(header, CJOSE_HDR_ALG) != alg) return std::nullopt;
  cjose_err err;
  TJwk key(cjose_jwk_import(jwk.data(), jwk.size(), &err));
  if (!key || !Fits(key.get(), alg)) return std::nullopt;
  if (!cjose_jws_verify(jws.get(), key.get(), &err)) return std::nullopt;
  uint8_t* plain = nullptr;
  size_t length = 0;
  if (!cjose_jws_get_plaintext(jws.get(), &plain, &length, &err)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(plain), length);
}

}  // namespace quelm::core_detail
