// Passkeys (WebAuthn) checked on the server: the registration of a new
// credential and the assertion that signs in with it.
//
// Registration takes attestation "none" only (the browser vouches for
// nothing about the authenticator's make, and none is asked for) and public
// keys of the two algorithms that authenticators offer and libfido2 checks:
// ES256 (ECDSA on P-256 with SHA-256) and EdDSA (Ed25519). Both ceremonies
// check the client data's type, the challenge, the origin (one of the
// relying party's), the hash of the relying-party id in the authenticator
// data and the user-present flag; an assertion's signature over the
// authenticator data and the hash of the client data is checked with the
// stored public key, and its signature counter must be above the stored one
// unless both are zero (an authenticator that keeps no counter): a counter
// that does not move up is the mark of a cloned authenticator.
//
// Challenges are 32 random bytes, good for kChallengeLifetime, and single
// use: a challenge is a move-only value that the check consumes whatever its
// outcome, so a page keeps the one it issued and hands it over once.
//
// Thread safety: a TzelWebAuthn is immutable; its members may be called from
// any thread at once. A challenge is a plain value owned by its caller.
// Lifetime: nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/core/Totp.h>

namespace quelm {

// COSE's numbers for the accepted public-key algorithms.
enum class TzelCoseAlgorithm : int { ES256 = -7, EdDSA = -8 };

// A registered credential; a plain value, what a factor store keeps.
struct TzelPasskey {
  std::string CredentialId;   // the authenticator's id of it, raw bytes
  std::string PublicKey;      // ES256: x || y (64 bytes); EdDSA: 32 bytes
  TzelCoseAlgorithm Algorithm = TzelCoseAlgorithm::ES256;
  std::uint32_t Counter = 0;  // the last signature counter seen
};

// Who the credentials are for; a plain value.
struct TzelRelyingParty {
  // The relying-party id: the site's host name ("localhost", "example.com").
  std::string Id;
  // The origins that pages asking for a passkey are served from, exactly as
  // a browser writes them ("https://example.com", "http://localhost:8080").
  std::vector<std::string> Origins;
};

// Why a ceremony was refused; Describe gives a line for the log.
enum class TzelWebAuthnError {
  None,
  Malformed,               // client data, attestation or authenticator data unreadable
  WrongType,               // a registration's data sent to sign in, or the other way round
  WrongChallenge,          // not the challenge issued, or none
  ChallengeExpired,
  WrongOrigin,
  CrossOrigin,             // asked for from a frame of another site
  WrongRelyingParty,       // the authenticator data is for another relying-party id
  UserNotPresent,
  UnsupportedAttestation,  // a format other than "none"
  UnsupportedKey,          // another algorithm, or a key that is not a valid point
  BadSignature,
  CounterNotIncreased,
  UnknownPasskey,          // no passkey of the user has the credential id used
};
const char* Describe(TzelWebAuthnError error);

// One challenge, good for one ceremony.
class TzelWebAuthnChallenge {
 public:
  TzelWebAuthnChallenge() = default;  // none: matches nothing
  TzelWebAuthnChallenge(TzelWebAuthnChallenge&& other) noexcept;
  TzelWebAuthnChallenge& operator=(TzelWebAuthnChallenge&& other) noexcept;
  TzelWebAuthnChallenge(const TzelWebAuthnChallenge&) = delete;
  TzelWebAuthnChallenge& operator=(const TzelWebAuthnChallenge&) = delete;
  ~TzelWebAuthnChallenge();

  bool Empty() const { return FBytes.empty(); }
  // The challenge as the page hands it to the browser: base64url, unpadded.
  std::string Text() const;
  const std::string& Bytes() const { return FBytes; }

 private:
  friend class TzelWebAuthn;
  std::string FBytes;
  std::chrono::system_clock::time_point FIssued{};
};

// The outcome of a registration: on None, the credential to store.
struct TzelPasskeyRegistration {
  TzelWebAuthnError Error = TzelWebAuthnError::None;
  TzelPasskey Passkey;
};

// The outcome of an assertion: on None, the counter to store.
struct TzelPasskeyAssertion {
  TzelWebAuthnError Error = TzelWebAuthnError::None;
  std::uint32_t Counter = 0;
};

class TzelWebAuthn {
 public:
  static constexpr std::size_t kChallengeBytes = 32;
  static constexpr std::chrono::seconds kChallengeLifetime{300};

  // REQUIRES: rp.Id is not empty and rp.Origins holds at least one origin;
  // otherwise raises Exception. An empty clock means the system clock.
  explicit TzelWebAuthn(TzelRelyingParty rp, TzelWallClock clock = {});

  const TzelRelyingParty& RelyingParty() const { return FRelyingParty; }
  TzelWebAuthnChallenge NewChallenge() const;

  // Checks a navigator.credentials.create() answer: its clientDataJSON and
  // attestationObject, as raw bytes. Consumes `challenge`.
  TzelPasskeyRegistration VerifyRegistration(TzelWebAuthnChallenge&& challenge, std::string_view clientDataJson,
                                             std::string_view attestationObject) const;
  // Checks a navigator.credentials.get() answer made with `passkey`: its
  // clientDataJSON, authenticatorData and signature, as raw bytes. Consumes
  // `challenge`.
  TzelPasskeyAssertion VerifyAssertion(TzelWebAuthnChallenge&& challenge, const TzelPasskey& passkey,
                                       std::string_view clientDataJson, std::string_view authenticatorData,
                                       std::string_view signature) const;

 private:
  // Consumes the challenge.
  TzelWebAuthnError CheckClientData(TzelWebAuthnChallenge&& issued, std::string_view json,
                                    std::string_view type) const;
  TzelRelyingParty FRelyingParty;
  TzelWallClock FClock;
};

}  // namespace quelm
