// Signature checks of JSON Web Signatures (compact form), over libcjose,
// which no other file includes.
//
// Only asymmetric signatures are checked here (RS*, PS*, ES*): a key of the
// wrong type or curve for the algorithm, or an RSA key under 2048 bits,
// verifies nothing.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelm::core_detail {

struct TJwsHeader {
  std::string Alg;
  std::string Kid;        // empty when the header names none
  bool Critical = false;  // the header lists extensions ("crit") that must be understood
};

// Whether `alg` is one of the asymmetric signature algorithms checked here.
bool IsAsymmetricJwsAlgorithm(std::string_view alg);

// The protected header of `compact`; nullopt when it is not a JWS in
// compact form.
std::optional<TJwsHeader> ReadJwsHeader(std::string_view compact);

// The payload of `compact` when its header's algorithm is `alg` and its
// signature verifies with `jwk` (one JSON Web Key, as JSON text); nullopt
// otherwise, also when the token or the key cannot be read.
std::optional<std::string> VerifiedJwsPayload(std::string_view compact, std::string_view alg, const std::string& jwk);

}  // namespace quelm::core_detail
