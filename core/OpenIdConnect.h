// Sign-in through an OpenID Connect provider: the authorization code flow
// with PKCE (S256), for a client that holds a secret.
//
// A TzelOpenIdProvider stands for one provider, named by its issuer address.
// It reads the issuer's discovery document and key set (JWKS) over HTTPS at
// first need, and reads the key set again when a token names a key it does
// not know, at most once per MinKeyRefresh. A sign-in goes in two steps:
//
//   1. Begin() makes a TzelOpenIdAttempt: a fresh random state, nonce and
//      code verifier, and the authorization address to send the browser to.
//      The web session that began it keeps it (the secrets in it never leave
//      the server) and sends the browser to AuthorizationUrl().
//   2. When the browser comes back to the redirect address, Complete() takes
//      the attempt and the answer's parameters: it checks the state, turns an
//      error the provider sent into a refusal, exchanges the code at the token
//      endpoint (client_secret_basic or client_secret_post) and verifies the
//      ID token: signed by the key of the issuer's key set that its header
//      names, with an algorithm of the allow-list (never "none", never one
//      keyed by the client secret); "iss" the issuer; "aud" holding the client
//      id, and "azp" the client id where there are several audiences or an
//      azp; "exp" not past and "iat" not ahead, each allowing ClockSkew;
//      "nonce" the attempt's.
//
// An attempt is used once: Complete() spends it, whatever the outcome, and
// one past its lifetime is refused, so a replayed answer finds no attempt.
// Claims the ID token leaves out (providers that follow the standard to the
// letter put e-mail and name only in the user-info answer) are read from the
// user-info endpoint with the access token, for the same subject.
//
// Every refusal is an EOpenIdError: a fixed message in plain text that the
// page may show (escaped like any text), a reason for the program, and a
// detail for the log. No message or detail ever holds the client secret, a
// code, a token or an authorization address; an error text from the
// provider is cut to its printable ASCII and bounded in length.
//
// Thread safety: a provider may be used from any thread at once. An attempt
// belongs to the web session that began it and is used by one thread at a
// time. Lifetime: the provider is held by whoever configured it (usually a
// std::shared_ptr shared by all sessions); attempts are plain values that do
// not refer to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/core/WallClock.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

// How the client proves itself at the token endpoint.
enum class TzelClientAuthentication {
  ClientSecretBasic,  // HTTP Basic authentication with the form-encoded id and secret
  ClientSecretPost,   // client_id and client_secret in the request body
};

struct TzelOpenIdSettings {
  // The issuer's address exactly as the provider names itself, https only
  // ("https://id.example.com/realms/staff").
  std::string Issuer;
  std::string ClientId;
  // The client secret, or a file holding it (one line; surrounding blanks
  // and the line end are dropped). Exactly one of the two is set.
  std::string ClientSecret;
  std::string ClientSecretFile;
  // The application's address that the provider sends the browser back to,
  // as registered with the provider.
  std::string RedirectUri;
  std::vector<std::string> Scopes{"openid", "email", "profile"};
  TzelClientAuthentication Authentication = TzelClientAuthentication::ClientSecretBasic;

  // Certificate authorities to trust for the provider instead of the
  // system's (a PEM file); for a provider with a private authority, or tests.
  std::string CaFile;
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds TotalTimeout{15000};
  std::size_t MaxResponseBytes = std::size_t{256} * 1024;

  // Signature algorithms accepted on ID tokens; asymmetric ones only.
  std::vector<std::string> Algorithms{"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"};
  // Time allowed for the clocks of the provider and of this server to differ.
  std::chrono::seconds ClockSkew{60};
  // How long the browser has to come back with the provider's answer.
  std::chrono::seconds AttemptLifetime{10 * 60};
  // The shortest time between two reads of the key set.
  std::chrono::seconds MinKeyRefresh{60};
};

// Why a sign-in through the provider was refused.
enum class TzelOpenIdFailure {
  Unreachable,       // no answer, TLS refused, a time-out, an answer too large or not understood
  Misconfigured,     // the discovery document does not fit the settings or the flow
  ProviderRefused,   // the provider answered with an error (authorization or token endpoint)
  AttemptSpent,      // the attempt was used already, or its lifetime is over
  StateMismatch,     // the answer belongs to another attempt
  InvalidToken,      // malformed, unknown key, algorithm not allowed, signature wrong
  WrongAudience,     // issued by another issuer, or for another client
  Expired,           // expired, or issued in the future
  NonceMismatch,     // the token belongs to another attempt
};

class EOpenIdError : public EUserError {
 public:
  EOpenIdError(TzelOpenIdFailure reason, const std::string& message, std::string detail)
      : EUserError(message), FReason(reason), FDetail(std::move(detail)) {}
  TzelOpenIdFailure Reason() const { return FReason; }
  // What went wrong, for the log (never for the page).
  const std::string& Detail() const { return FDetail; }

 private:
  TzelOpenIdFailure FReason;
  std::string FDetail;
};

// Who signed in, as the provider vouches.
struct TzelOpenIdIdentity {
  std::string Issuer;
  std::string Subject;  // the provider's id of the person, unique per issuer
  std::string Email;    // empty when the provider gave none
  bool EmailVerified = false;
  std::string PreferredUserName;
  std::string Name;
};

// The parameters the provider sent the browser back with, as the page read
// them from the redirect address's query.
struct TzelOpenIdAnswer {
  std::string Code;
  std::string State;
  std::string Iss;
  std::string Error;
  std::string ErrorDescription;
};

// One sign-in under way: a plain value, moved, not copied.
class TzelOpenIdAttempt {
 public:
  TzelOpenIdAttempt(TzelOpenIdAttempt&&) noexcept = default;
  TzelOpenIdAttempt& operator=(TzelOpenIdAttempt&&) noexcept = default;
  TzelOpenIdAttempt(const TzelOpenIdAttempt&) = delete;
  TzelOpenIdAttempt& operator=(const TzelOpenIdAttempt&) = delete;

  // Where to send the browser. It carries the state, not the secrets.
  const std::string& AuthorizationUrl() const { return FUrl; }
  // The state sent with it, so a session with several attempts finds the
  // one an answer is for.
  const std::string& State() const { return FState; }
  std::chrono::system_clock::time_point Expires() const { return FExpires; }
  bool Spent() const { return FSpent; }

 private:
  friend class TzelOpenIdProvider;
  TzelOpenIdAttempt() = default;
  std::string FUrl, FState, FNonce, FVerifier;
  std::chrono::system_clock::time_point FExpires{};
  bool FSpent = false;
};

class TzelOpenIdProvider {
 public:
  // REQUIRES: Issuer and RedirectUri https addresses (RedirectUri may be
  // http on a loopback address, for a developer's machine); ClientId set;
  // exactly one of ClientSecret and ClientSecretFile, the file readable and
  // not empty; "openid" among the Scopes; time-outs above zero and at most
  // two minutes; MaxResponseBytes at least 1024; Algorithms not empty and
  // only asymmetric ones; ClockSkew at most five minutes; AttemptLifetime
  // between one minute and an hour. Otherwise raises Exception, whose
  // message never holds the secret. Reads nothing from the network yet.
  explicit TzelOpenIdProvider(TzelOpenIdSettings settings, TzelWallClock clock = {});
  ~TzelOpenIdProvider();
  TzelOpenIdProvider(const TzelOpenIdProvider&) = delete;
  TzelOpenIdProvider& operator=(const TzelOpenIdProvider&) = delete;

  const std::string& Issuer() const { return FSettings.Issuer; }

  // Reads the discovery document and key set when not read yet (also after
  // a failed read). Raises EOpenIdError (Unreachable, Misconfigured).
  void Discover();

  // A new attempt, valid for AttemptLifetime. Discovers first when needed.
  // Raises EOpenIdError (Unreachable, Misconfigured).
  TzelOpenIdAttempt Begin();

  // Checks the answer against the attempt, exchanges its code and verifies
  // the ID token; spends the attempt. Raises EOpenIdError.
  TzelOpenIdIdentity Complete(TzelOpenIdAttempt& attempt, const TzelOpenIdAnswer& answer);

  // The identity an ID token of this provider vouches for, verified as
  // Complete does, with `nonce` the attempt's. Raises EOpenIdError.
  TzelOpenIdIdentity VerifyIdToken(std::string_view idToken, std::string_view nonce);

 private:
  struct TDiscovery;
  struct TKey;
  struct TKeySet;
  std::shared_ptr<const TDiscovery> Discovered();
  std::shared_ptr<const TKeySet> Keys(bool refresh);
  std::string KeyFor(std::string_view kid, std::string_view alg);
  std::string ExchangeCode(const TDiscovery& d, const TzelOpenIdAttempt& attempt, const std::string& code,
                           std::string& accessToken);
  void AddUserInfo(const TDiscovery& d, const std::string& accessToken, TzelOpenIdIdentity& identity);

  TzelOpenIdSettings FSettings;
  TzelWallClock FClock;
  std::string FSecret;

  // One read of the network at a time; FMutex guards the two pointers only.
  std::mutex FFetchMutex;
  std::mutex FMutex;
  std::shared_ptr<const TDiscovery> FDiscovery;
  std::shared_ptr<const TKeySet> FKeys;
};

}  // namespace quelm
