#include <quelm/core/OpenIdConnect.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/internal/JwsVerify.h"
#include "core/internal/NetTransfer.h"
#include "core/internal/Sodium.h"

namespace quelm {

using nlohmann::json;
using std::chrono::system_clock;

namespace {

constexpr std::size_t kSecretBytes = 32;        // state, nonce and code verifier, before base64url
constexpr std::size_t kMaxClaimBytes = 256;     // a name or user name from the provider
constexpr std::size_t kMaxProviderText = 200;   // an error text from the provider
constexpr std::size_t kMaxKeys = 100;           // keys kept from one key set

[[noreturn]] void Refuse(TzelOpenIdFailure reason, std::string detail) {
  static constexpr const char* kMessages[] = {
      "The identity provider could not be reached. Please try again later.",
      "The identity provider is not set up correctly for this application.",
      "The identity provider refused the sign-in.",
      "This sign-in has expired or was already used. Please sign in again.",
      "This answer does not belong to your sign-in. Please sign in again.",
      "The identity provider's answer could not be verified.",
      "The identity provider's answer was not meant for this application.",
      "The identity provider's answer has expired. Please sign in again.",
      "The identity provider's answer does not belong to your sign-in. Please sign in again.",
  };
  throw EOpenIdError(reason, kMessages[static_cast<int>(reason)], std::move(detail));
}

// Text from the provider, cut to printable ASCII (the characters an OAuth
// error text may hold) and bounded.
std::string PlainText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= kMaxProviderText) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c <= 0x7E) out += c;
  }
  return out;
}

bool IsHttps(std::string_view url) { return url.starts_with("https://") && url.size() > 8; }

bool IsLoopbackHttp(std::string_view url) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"})
    if (url.starts_with(host) && (url.size() == host.size() || url[host.size()] == ':' || url[host.size()] == '/'))
      return true;
  return false;
}

bool HasBlankOrControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

std::string ReadSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    std::istreambuf_iterator<char> it(in), end;
    for (; it != end && text.size() <= 4096; ++it) text += *it;
  }
  if (!in && !in.eof()) throw Exception("The identity provider's client secret file could not be read: " + path);
  if (text.size() > 4096) throw Exception("The identity provider's client secret file is too long: " + path);
  std::string secret = Trim(text);
  if (secret.empty() || secret.find_first_of("\r\n") != std::string::npos)
    throw Exception("The identity provider's client secret file must hold the secret on one line: " + path);
  return secret;
}

// A string claim, when it is one, valid UTF-8, free of control characters
// and not overlong; otherwise empty.
std::string TextClaim(const json& claims, const char* name, std::size_t limit = kMaxClaimBytes) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return {};
  const std::string& s = it->get_ref<const std::string&>();
  if (s.size() > limit || !IsValidUtf8(s)) return {};
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return {};
  return s;
}

// email_verified is a boolean; a few providers send the string "true".
bool TrueClaim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && it->get_ref<const std::string&>() == "true";
}

std::string StringField(const json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether the list `name` of the document holds `value`; a missing list
// answers `ifMissing`.
bool Lists(const json& doc, const char* name, std::string_view value, bool ifMissing) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_array()) return ifMissing;
  return std::any_of(it->begin(), it->end(), [&](const json& v) { return v.is_string() && v.get_ref<const std::string&>() == value; });
}

std::optional<json> ParseObject(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

std::string FormPair(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + core_detail::UrlEscape(value);
}

// A NumericDate claim as seconds since the epoch; absurd values are held to
// a range that converts without overflow.
std::chrono::seconds Seconds(double s) {
  return std::chrono::seconds(static_cast<long long>(std::clamp(s, -1e12, 1e12)));
}

}  // namespace

struct TzelOpenIdProvider::TDiscovery {
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string UserInfoEndpoint;  // empty when there is none
  std::string JwksUri;
  bool IssParameter = false;     // the provider names itself in every answer
};

struct TzelOpenIdProvider::TKey {
  std::string Kid, Kty, Alg, Json;
};

struct TzelOpenIdProvider::TKeySet {
  std::vector<TKey> Keys;
  system_clock::time_point Read{};
};

TzelOpenIdProvider::TzelOpenIdProvider(TzelOpenIdSettings settings, TzelWallClock clock)
    : FSettings(std::move(settings)), FClock(std::move(clock)) {
  const TzelOpenIdSettings& s = FSettings;
  if (!IsHttps(s.Issuer) || HasBlankOrControl(s.Issuer) || s.Issuer.find_first_of("?#") != std::string::npos)
    throw Exception("The identity provider's issuer must be an https address without query or fragment.");
  if ((!IsHttps(s.RedirectUri) && !IsLoopbackHttp(s.RedirectUri)) || HasBlankOrControl(s.RedirectUri))
    throw Exception("The redirect address for the identity provider must be an https address.");
  if (s.ClientId.empty() || HasBlankOrControl(s.ClientId))
    throw Exception("The identity provider's client id must be set.");
  if (s.ClientSecret.empty() == s.ClientSecretFile.empty())
    throw Exception("Exactly one of the identity provider's client secret and client secret file must be set.");
  if (std::find(s.Scopes.begin(), s.Scopes.end(), "openid") == s.Scopes.end())
    throw Exception("The identity provider's scopes must include openid.");
  for (const std::string& scope : s.Scopes)
    if (scope.empty() || HasBlankOrControl(scope)) throw Exception("A scope must be one word.");
  const auto bounded = [](std::chrono::milliseconds t) { return t.count() > 0 && t <= std::chrono::minutes(2); };
  if (!bounded(s.ConnectTimeout) || !bounded(s.TotalTimeout))
    throw Exception("The identity provider's time-outs must be above zero and at most two minutes.");
  if (s.MaxResponseBytes < 1024) throw Exception("The identity provider's answers must be allowed at least 1024 bytes.");
  if (s.Algorithms.empty()) throw Exception("At least one signature algorithm must be allowed.");
  for (const std::string& alg : s.Algorithms)
    if (!core_detail::IsAsymmetricJwsAlgorithm(alg))
      throw Exception("Only asymmetric signature algorithms (RS*, PS*, ES*) may be allowed, not " + PlainText(alg) + ".");
  if (s.ClockSkew.count() < 0 || s.ClockSkew > std::chrono::minutes(5))
    throw Exception("The allowed clock skew must be between zero and five minutes.");
  if (s.AttemptLifetime < std::chrono::minutes(1) || s.AttemptLifetime > std::chrono::hours(1))
    throw Exception("A sign-in attempt's lifetime must be between one minute and an hour.");
  if (s.MinKeyRefresh.count() < 0) throw Exception("The shortest time between reads of the key set must not be negative.");
  core_detail::NeedSodium();
  FSecret = s.ClientSecret.empty() ? ReadSecretFile(s.ClientSecretFile) : s.ClientSecret;
  // One copy of the secret is enough.
  FSettings.ClientSecret.clear();
}

TzelOpenIdProvider::~TzelOpenIdProvider() = default;

namespace {

core_detail::TTransferLimits Limits(const TzelOpenIdSettings& s) {
  return {s.CaFile, s.ConnectTimeout, s.TotalTimeout, s.MaxResponseBytes};
}

// A JSON document read from the provider; what it is, is named for the log.
json FetchJson(const std::string& url, const std::vector<std::string>& headers, const TzelOpenIdSettings& s,
               const char* what) {
  core_detail::THttpAnswer answer;
  try {
    answer = core_detail::HttpsGet(url, headers, Limits(s));
  } catch (const core_detail::ETransferError& e) {
    Refuse(TzelOpenIdFailure::Unreachable, std::string(what) + ": " + e.what());
  }
  if (answer.Status != 200)
    Refuse(TzelOpenIdFailure::Unreachable, std::string(what) + ": HTTP " + std::to_string(answer.Status));
  auto doc = ParseObject(answer.Body);
  if (!doc) Refuse(TzelOpenIdFailure::Unreachable, std::string(what) + ": not a JSON object");
  return *doc;
}

}  // namespace

void TzelOpenIdProvider::Discover() {
  Discovered();
  Keys(false);
}

std::shared_ptr<const TzelOpenIdProvider::TDiscovery> TzelOpenIdProvider::Discovered() {
  {
    std::lock_guard lock(FMutex);
    if (FDiscovery) return FDiscovery;
  }
  std::lock_guard fetch(FFetchMutex);
  {
    std::lock_guard lock(FMutex);
    if (FDiscovery) return FDiscovery;
  }
  std::string base = FSettings.Issuer;
  if (base.ends_with('/')) base.pop_back();
  const json doc = FetchJson(base + "/.well-known/openid-configuration", {}, FSettings, "discovery document");
  auto d = std::make_shared<TDiscovery>();
  if (StringField(doc, "issuer") != FSettings.Issuer)
    Refuse(TzelOpenIdFailure::Misconfigured, "the discovery document names another issuer: " + PlainText(StringField(doc, "issuer")));
  d->AuthorizationEndpoint = StringField(doc, "authorization_endpoint");
  d->TokenEndpoint = StringField(doc, "token_endpoint");
  d->JwksUri = StringField(doc, "jwks_uri");
  d->UserInfoEndpoint = StringField(doc, "userinfo_endpoint");
  for (const std::string* url : {&d->AuthorizationEndpoint, &d->TokenEndpoint, &d->JwksUri})
    if (!IsHttps(*url) || HasBlankOrControl(*url) || url->find('#') != std::string::npos)
      Refuse(TzelOpenIdFailure::Misconfigured, "the discovery document lacks an https endpoint: " + PlainText(*url));
  if (!d->UserInfoEndpoint.empty() && (!IsHttps(d->UserInfoEndpoint) || HasBlankOrControl(d->UserInfoEndpoint)))
    d->UserInfoEndpoint.clear();
  if (!Lists(doc, "response_types_supported", "code", false))
    Refuse(TzelOpenIdFailure::Misconfigured, "the provider does not offer the authorization code flow");
  if (!Lists(doc, "code_challenge_methods_supported", "S256", true))
    Refuse(TzelOpenIdFailure::Misconfigured, "the provider does not offer PKCE with S256");
  const char* method = FSettings.Authentication == TzelClientAuthentication::ClientSecretBasic ? "client_secret_basic"
                                                                                               : "client_secret_post";
  if (!Lists(doc, "token_endpoint_auth_methods_supported", method, std::string_view(method) == "client_secret_basic"))
    Refuse(TzelOpenIdFailure::Misconfigured, std::string("the token endpoint does not take ") + method);
  auto algs = doc.find("id_token_signing_alg_values_supported");
  if (algs != doc.end() && algs->is_array() &&
      std::none_of(FSettings.Algorithms.begin(), FSettings.Algorithms.end(),
                   [&](const std::string& a) { return Lists(doc, "id_token_signing_alg_values_supported", a, false); }))
    Refuse(TzelOpenIdFailure::Misconfigured, "the provider signs ID tokens with no allowed algorithm");
  auto iss = doc.find("authorization_response_iss_parameter_supported");
  d->IssParameter = iss != doc.end() && iss->is_boolean() && iss->get<bool>();
  std::lock_guard lock(FMutex);
  FDiscovery = d;
  return FDiscovery;
}

std::shared_ptr<const TzelOpenIdProvider::TKeySet> TzelOpenIdProvider::Keys(bool refresh) {
  const auto now = WallNow(FClock);
  std::shared_ptr<const TKeySet> seen;
  {
    std::lock_guard lock(FMutex);
    seen = FKeys;
  }
  // A key set read within MinKeyRefresh is read again for nobody: a stream of
  // tokens with made-up key ids must not become a stream of requests.
  if (seen && (!refresh || now - seen->Read < FSettings.MinKeyRefresh)) return seen;
  const std::string uri = Discovered()->JwksUri;
  std::lock_guard fetch(FFetchMutex);
  {
    std::lock_guard lock(FMutex);
    if (FKeys != seen) return FKeys;  // another thread read it meanwhile
  }
  const json doc = FetchJson(uri, {}, FSettings, "key set");
  auto set = std::make_shared<TKeySet>();
  set->Read = now;
  auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_array()) Refuse(TzelOpenIdFailure::Unreachable, "key set: no keys");
  for (const json& k : *keys) {
    if (set->Keys.size() >= kMaxKeys) break;
    if (!k.is_object()) continue;
    const std::string use = StringField(k, "use");
    TKey key{StringField(k, "kid"), StringField(k, "kty"), StringField(k, "alg"), k.dump()};
    if ((use.empty() || use == "sig") && (key.Kty == "RSA" || key.Kty == "EC")) set->Keys.push_back(std::move(key));
  }
  std::lock_guard lock(FMutex);
  FKeys = set;
  return FKeys;
}

std::string TzelOpenIdProvider::KeyFor(std::string_view kid, std::string_view alg) {
  const std::string_view kty = alg.starts_with("ES") ? "EC" : "RSA";
  const auto pick = [&](const TKeySet& set) -> const TKey* {
    const TKey* found = nullptr;
    for (const TKey& k : set.Keys) {
      if (k.Kty != kty || (!k.Alg.empty() && k.Alg != alg) || (!kid.empty() && k.Kid != kid)) continue;
      // Without a key id, only a key set with one key that fits will do.
      if (found) return nullptr;
      found = &k;
    }
    return found;
  };
  auto set = Keys(false);
  const TKey* key = pick(*set);
  if (!key) {
    set = Keys(true);
    key = pick(*set);
  }
  if (!key) Refuse(TzelOpenIdFailure::InvalidToken, "no key of the key set fits the token (kid " + PlainText(kid) + ")");
  return key->Json;
}

TzelOpenIdAttempt TzelOpenIdProvider::Begin() {
  const auto d = Discovered();
  TzelOpenIdAttempt a;
  a.FState = core_detail::RandomToken(kSecretBytes);
  a.FNonce = core_detail::RandomToken(kSecretBytes);
  a.FVerifier = core_detail::RandomToken(kSecretBytes);
  a.FExpires = WallNow(FClock) + FSettings.AttemptLifetime;
  std::string scope;
  for (const std::string& s : FSettings.Scopes) scope += (scope.empty() ? "" : " ") + s;
  a.FUrl = d->AuthorizationEndpoint + (d->AuthorizationEndpoint.find('?') == std::string::npos ? "?" : "&") +
           FormPair("response_type", "code") + "&" + FormPair("client_id", FSettings.ClientId) + "&" +
           FormPair("redirect_uri", FSettings.RedirectUri) + "&" + FormPair("scope", scope) + "&" +
           FormPair("state", a.FState) + "&" + FormPair("nonce", a.FNonce) + "&" +
           FormPair("code_challenge", core_detail::ToBase64(core_detail::Sha256(a.FVerifier), sodium_base64_VARIANT_URLSAFE_NO_PADDING)) + "&" +
           FormPair("code_challenge_method", "S256");
  return a;
}

TzelOpenIdIdentity TzelOpenIdProvider::Complete(TzelOpenIdAttempt& attempt, const TzelOpenIdAnswer& answer) {
  if (attempt.FSpent) Refuse(TzelOpenIdFailure::AttemptSpent, "the attempt was used already");
  attempt.FSpent = true;
  if (WallNow(FClock) >= attempt.FExpires) Refuse(TzelOpenIdFailure::AttemptSpent, "the attempt's lifetime is over");
  if (!core_detail::SameSecret(answer.State, attempt.FState))
    Refuse(TzelOpenIdFailure::StateMismatch, "the answer's state is not the attempt's");
  const auto d = Discovered();
  // An answer that names another issuer (or, where this one always names
  // itself, none) was sent by another provider the browser went to.
  if (answer.Iss.empty() ? d->IssParameter : answer.Iss != FSettings.Issuer)
    Refuse(TzelOpenIdFailure::WrongAudience, "the answer names another issuer: " + PlainText(answer.Iss));
  if (!answer.Error.empty()) {
    const std::string error = PlainText(answer.Error), description = PlainText(answer.ErrorDescription);
    const std::string text = description.empty() ? error : error + ": " + description;
    throw EOpenIdError(TzelOpenIdFailure::ProviderRefused, "The identity provider refused the sign-in (" + text + ").",
                       "authorization endpoint: " + text);
  }
  if (answer.Code.empty()) Refuse(TzelOpenIdFailure::ProviderRefused, "the answer holds no code");
  std::string accessToken;
  const std::string idToken = ExchangeCode(*d, attempt, answer.Code, accessToken);
  TzelOpenIdIdentity identity = VerifyIdToken(idToken, attempt.FNonce);
  if (!accessToken.empty() && !d->UserInfoEndpoint.empty() &&
      (identity.Email.empty() || identity.Name.empty() || identity.PreferredUserName.empty()))
    AddUserInfo(*d, accessToken, identity);
  return identity;
}

std::string TzelOpenIdProvider::ExchangeCode(const TDiscovery& d, const TzelOpenIdAttempt& attempt,
                                             const std::string& code, std::string& accessToken) {
  std::string body = FormPair("grant_type", "authorization_code") + "&" + FormPair("code", code) + "&" +
                     FormPair("redirect_uri", FSettings.RedirectUri) + "&" + FormPair("code_verifier", attempt.FVerifier);
  std::vector<std::string> headers;
  if (FSettings.Authentication == TzelClientAuthentication::ClientSecretBasic)
    headers.push_back("Authorization: Basic " +
                      core_detail::ToBase64(core_detail::UrlEscape(FSettings.ClientId) + ":" + core_detail::UrlEscape(FSecret),
                                            sodium_base64_VARIANT_ORIGINAL));
  else
    body += "&" + FormPair("client_id", FSettings.ClientId) + "&" + FormPair("client_secret", FSecret);
  core_detail::THttpAnswer reply;
  try {
    reply = core_detail::HttpsPost(d.TokenEndpoint, headers, body, Limits(FSettings));
  } catch (const core_detail::ETransferError& e) {
    Refuse(TzelOpenIdFailure::Unreachable, std::string("token endpoint: ") + e.what());
  }
  const auto doc = ParseObject(reply.Body);
  if (reply.Status != 200) {
    const std::string error = doc ? PlainText(StringField(*doc, "error")) : "";
    if (error.empty())
      Refuse(TzelOpenIdFailure::Unreachable, "token endpoint: HTTP " + std::to_string(reply.Status));
    const std::string description = PlainText(StringField(*doc, "error_description"));
    const std::string text = description.empty() ? error : error + ": " + description;
    throw EOpenIdError(TzelOpenIdFailure::ProviderRefused, "The identity provider refused the sign-in (" + text + ").",
                       "token endpoint: HTTP " + std::to_string(reply.Status) + ": " + text);
  }
  if (!doc) Refuse(TzelOpenIdFailure::Unreachable, "token endpoint: not a JSON object");
  std::string idToken = StringField(*doc, "id_token");
  if (idToken.empty()) Refuse(TzelOpenIdFailure::Unreachable, "token endpoint: no ID token");
  if (SameText(StringField(*doc, "token_type"), "Bearer")) accessToken = StringField(*doc, "access_token");
  return idToken;
}

TzelOpenIdIdentity TzelOpenIdProvider::VerifyIdToken(std::string_view idToken, std::string_view nonce) {
  using F = TzelOpenIdFailure;
  if (idToken.size() > FSettings.MaxResponseBytes) Refuse(F::InvalidToken, "the ID token is overlong");
  const auto header = core_detail::ReadJwsHeader(idToken);
  if (!header) Refuse(F::InvalidToken, "the ID token is not a signed token");
  if (header->Critical) Refuse(F::InvalidToken, "the ID token's header names critical extensions");
  if (std::find(FSettings.Algorithms.begin(), FSettings.Algorithms.end(), header->Alg) == FSettings.Algorithms.end())
    Refuse(F::InvalidToken, "the ID token's algorithm is not allowed: " + PlainText(header->Alg));
  const std::string key = KeyFor(header->Kid, header->Alg);
  const auto payload = core_detail::VerifiedJwsPayload(idToken, header->Alg, key);
  if (!payload) Refuse(F::InvalidToken, "the ID token's signature does not verify");
  const auto claims = ParseObject(*payload);
  if (!claims) Refuse(F::InvalidToken, "the ID token's claims are not a JSON object");
  const json& c = *claims;

  if (StringField(c, "iss") != FSettings.Issuer) Refuse(F::WrongAudience, "the ID token names another issuer");
  auto aud = c.find("aud");
  std::size_t audiences = 0;
  bool ours = false;
  if (aud != c.end() && aud->is_string()) {
    audiences = 1;
    ours = aud->get_ref<const std::string&>() == FSettings.ClientId;
  } else if (aud != c.end() && aud->is_array()) {
    for (const json& a : *aud) {
      ++audiences;
      ours = ours || (a.is_string() && a.get_ref<const std::string&>() == FSettings.ClientId);
    }
  }
  if (!ours) Refuse(F::WrongAudience, "the ID token's audience is another client");
  if ((audiences > 1 || c.contains("azp")) && StringField(c, "azp") != FSettings.ClientId)
    Refuse(F::WrongAudience, "the ID token's authorized party is another client");

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(WallNow(FClock).time_since_epoch());
  auto exp = c.find("exp"), iat = c.find("iat");
  if (exp == c.end() || !exp->is_number() || iat == c.end() || !iat->is_number())
    Refuse(F::InvalidToken, "the ID token lacks exp or iat");
  if (now >= Seconds(exp->get<double>()) + FSettings.ClockSkew) Refuse(F::Expired, "the ID token has expired");
  if (Seconds(iat->get<double>()) > now + FSettings.ClockSkew) Refuse(F::Expired, "the ID token was issued in the future");

  if (nonce.empty() || !core_detail::SameSecret(StringField(c, "nonce"), nonce))
    Refuse(F::NonceMismatch, "the ID token's nonce is not the attempt's");

  TzelOpenIdIdentity identity;
  identity.Issuer = FSettings.Issuer;
  identity.Subject = TextClaim(c, "sub");
  if (identity.Subject.empty()) Refuse(F::InvalidToken, "the ID token names no usable subject");
  identity.Email = TextClaim(c, "email");
  identity.EmailVerified = !identity.Email.empty() && TrueClaim(c, "email_verified");
  identity.PreferredUserName = TextClaim(c, "preferred_username");
  identity.Name = TextClaim(c, "name");
  return identity;
}

void TzelOpenIdProvider::AddUserInfo(const TDiscovery& d, const std::string& accessToken, TzelOpenIdIdentity& identity) {
  const json c = FetchJson(d.UserInfoEndpoint, {"Authorization: Bearer " + accessToken}, FSettings, "user-info endpoint");
  // Claims about somebody else are not used at all.
  if (TextClaim(c, "sub") != identity.Subject) return;
  if (identity.Email.empty()) {
    identity.Email = TextClaim(c, "email");
    identity.EmailVerified = !identity.Email.empty() && TrueClaim(c, "email_verified");
  }
  if (identity.PreferredUserName.empty()) identity.PreferredUserName = TextClaim(c, "preferred_username");
  if (identity.Name.empty()) identity.Name = TextClaim(c, "name");
}

}  // namespace quelm
