// Sign-in through a real OpenID provider on loopback: the npm package
// oidc-provider (peers/openid_provider.mjs) over HTTPS with a certificate
// authority made for the test. The peer plays the browser at the provider
// (login and consent), signs tokens of the test's making with its own keys,
// and can alter the ID token of its next token response.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <quelm/core/OpenIdConnect.h>
#include <quelm/platform/iw/Http.h>

#include "tests/net/NetTestSupport.h"

namespace quelm {
namespace {

using nlohmann::json;
using test_support::ExpectNoSecret;
using test_support::TPeerProcess;
using test_support::TSilentServer;
using test_support::TTempDir;
using F = TzelOpenIdFailure;

const std::string kRedirect = "https://app.example.test/callback";
const std::string kSecret = "app-secret-5d1c0b7e-not-for-logs";
const std::string kPostSecret = "post-secret-8a2f91c4-not-for-logs";
const std::string kOtherSecret = "other-secret-31e7d2aa-not-for-logs";

json Clients() {
  const auto client = [](const char* id, const std::string& secret, const char* method) {
    return json{{"client_id", id}, {"client_secret", secret}, {"redirect_uris", {kRedirect}},
                {"token_endpoint_auth_method", method}};
  };
  return json::array({client("quelm-app", kSecret, "client_secret_basic"),
                      client("quelm-post", kPostSecret, "client_secret_post"),
                      client("other-app", kOtherSecret, "client_secret_basic")});
}

// The provider: started for one test, stopped after it.
class TProvider {
 public:
  explicit TProvider(const std::string& dir) {
    const auto certs = test_support::MakeCertificates(dir);
    Ca = certs.Ca;
    FPeer = std::make_unique<TPeerProcess>(std::vector<std::string>{
        QUELM_NODE, std::string(QUELM_PEERS_BUILT) + "/openid_provider.mjs", certs.Cert, certs.Key, certs.Ca,
        Clients().dump()});
    const auto line = FPeer->ReadLine(std::chrono::seconds(60));
    if (!line || !line->starts_with("Listening on ")) throw std::runtime_error("the OpenID provider did not start");
    Issuer = line->substr(13);
  }
  ~TProvider() { FPeer->Stop(); }

  json Call(const json& command) {
    FPeer->WriteLine(command.dump());
    const auto line = FPeer->ReadLine(std::chrono::seconds(30));
    if (!line) throw std::runtime_error("the OpenID provider did not answer " + command.dump());
    json answer = json::parse(*line);
    if (answer.contains("error")) throw std::runtime_error("the OpenID provider: " + answer["error"].get<std::string>());
    return answer;
  }
  // What the browser brings back after signing `account` in at `url`.
  TzelOpenIdAnswer Authorize(const std::string& url, const std::string& account) {
    const std::string location = Call({{"op", "authorize"}, {"url", url}, {"account", account}})["location"];
    EXPECT_TRUE(location.starts_with(kRedirect + "?")) << location;
    TzelOpenIdAnswer a;
    for (const auto& [name, value] : ParseFormUrlEncoded(location.substr(location.find('?') + 1))) {
      if (name == "code") a.Code = value;
      if (name == "state") a.State = value;
      if (name == "iss") a.Iss = value;
      if (name == "error") a.Error = value;
      if (name == "error_description") a.ErrorDescription = value;
    }
    return a;
  }
  std::string Sign(const json& claims, const json& header = json::object(), const std::string& key = "rsa") {
    return Call({{"op", "sign"}, {"claims", claims}, {"header", header}, {"key", key}})["token"];
  }

  std::string Issuer, Ca;

 private:
  std::unique_ptr<TPeerProcess> FPeer;
};

class OpenIdConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::PeerAvailable(QUELM_NODE, std::string(QUELM_PEERS_BUILT) + "/node_modules/oidc-provider"))
      GTEST_SKIP() << "node or the npm packages of the OpenID provider are missing";
    FProvider = std::make_unique<TProvider>(FDir.Path());
  }

  TzelOpenIdSettings Settings(const std::string& client = "quelm-app") {
    TzelOpenIdSettings s;
    s.Issuer = FProvider->Issuer;
    s.ClientId = client;
    s.ClientSecret = client == "quelm-app" ? kSecret : client == "quelm-post" ? kPostSecret : kOtherSecret;
    if (client == "quelm-post") s.Authentication = TzelClientAuthentication::ClientSecretPost;
    s.RedirectUri = kRedirect;
    s.CaFile = FProvider->Ca;
    return s;
  }
  TzelWallClock Clock() {
    return [this] { return std::chrono::system_clock::now() + std::chrono::seconds(FOffset.load()); };
  }
  std::unique_ptr<TzelOpenIdProvider> Client(const std::string& client = "quelm-app") {
    return std::make_unique<TzelOpenIdProvider>(Settings(client), Clock());
  }
  long long Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           FOffset.load();
  }

  // Runs `step`, which must be refused for `reason`; neither the message
  // nor the detail may hold a secret of the test.
  void ExpectRefused(const std::function<void()>& step, F reason, const std::string& context = {}) {
    SCOPED_TRACE(context);
    try {
      step();
      ADD_FAILURE() << "not refused";
    } catch (const EOpenIdError& e) {
      EXPECT_EQ(e.Reason(), reason) << e.what() << " / " << e.Detail();
      ExpectNoSecret(e.what(), FSecrets);
      ExpectNoSecret(e.Detail(), FSecrets);
    }
  }

  TTempDir FDir;
  std::unique_ptr<TProvider> FProvider;
  std::atomic<long long> FOffset{0};
  // Added to by each test: none may show in a refusal.
  std::vector<std::string> FSecrets{kSecret, kPostSecret, kOtherSecret};
};

TEST_F(OpenIdConnect, SignsInThroughTheCodeFlowWithEitherClientAuthentication) {
  struct TCase {
    const char* Client;
    const char* Account;
    const char* Email;
    bool Verified;
    const char* Name;
  } cases[] = {
      {"quelm-app", "alice", "alice@example.test", true, "Alice Liddell"},
      {"quelm-post", "bob", "bob@example.test", false, "Bob Brown"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Client);
    auto client = Client(c.Client);
    TzelOpenIdAttempt attempt = client->Begin();
    const std::string& url = attempt.AuthorizationUrl();
    EXPECT_TRUE(url.starts_with(FProvider->Issuer + "/auth?")) << url;
    for (const char* part : {"response_type=code", "code_challenge_method=S256", "scope=openid%20email%20profile"})
      EXPECT_NE(url.find(part), std::string::npos) << part;
    EXPECT_NE(url.find("state=" + attempt.State()), std::string::npos);
    ExpectNoSecret(url, FSecrets);

    const TzelOpenIdAnswer answer = FProvider->Authorize(url, c.Account);
    EXPECT_EQ(answer.State, attempt.State());
    const TzelOpenIdIdentity who = client->Complete(attempt, answer);
    EXPECT_TRUE(attempt.Spent());
    EXPECT_EQ(who.Issuer, FProvider->Issuer);
    EXPECT_EQ(who.Subject, c.Account);
    // The provider keeps these to its user-info answer, as the standard has it.
    EXPECT_EQ(who.Email, c.Email);
    EXPECT_EQ(who.EmailVerified, c.Verified);
    EXPECT_EQ(who.PreferredUserName, c.Account);
    EXPECT_EQ(who.Name, c.Name);
  }
}

TEST_F(OpenIdConnect, TheClientSecretMayComeFromAFile) {
  const std::string file = FDir.Path() + "/secret";
  std::ofstream(file) << "  " << kSecret << "\n";
  TzelOpenIdSettings s = Settings();
  s.ClientSecret.clear();
  s.ClientSecretFile = file;
  TzelOpenIdProvider client(s, Clock());
  TzelOpenIdAttempt attempt = client.Begin();
  EXPECT_EQ(client.Complete(attempt, FProvider->Authorize(attempt.AuthorizationUrl(), "alice")).Subject, "alice");
}

TEST_F(OpenIdConnect, AnAttemptAndItsCodeServeOnce) {
  auto client = Client();
  TzelOpenIdAttempt first = client->Begin();
  const TzelOpenIdAnswer answer = FProvider->Authorize(first.AuthorizationUrl(), "alice");
  FSecrets.push_back(answer.Code);
  client->Complete(first, answer);

  // The same answer again: the attempt is spent.
  ExpectRefused([&] { client->Complete(first, answer); }, F::AttemptSpent, "replayed state");
  // Its code with the state of a new attempt: the provider refuses the code.
  TzelOpenIdAttempt second = client->Begin();
  TzelOpenIdAnswer reused = answer;
  reused.State = second.State();
  ExpectRefused([&] { client->Complete(second, reused); }, F::ProviderRefused, "reused code");
  // An answer to another attempt, even a fresh one.
  TzelOpenIdAttempt third = client->Begin(), fourth = client->Begin();
  const TzelOpenIdAnswer forThird = FProvider->Authorize(third.AuthorizationUrl(), "alice");
  FSecrets.push_back(forThird.Code);
  ExpectRefused([&] { client->Complete(fourth, forThird); }, F::StateMismatch, "another attempt's answer");
  EXPECT_TRUE(fourth.Spent());
  // An answer that comes after the attempt's lifetime.
  TzelOpenIdAttempt late = client->Begin();
  const TzelOpenIdAnswer lateAnswer = FProvider->Authorize(late.AuthorizationUrl(), "alice");
  FSecrets.push_back(lateAnswer.Code);
  FOffset += 11 * 60;
  ExpectRefused([&] { client->Complete(late, lateAnswer); }, F::AttemptSpent, "too late");
}

TEST_F(OpenIdConnect, RefusesAnIdTokenAlteredOnItsWay) {
  const struct {
    const char* How;
    F Reason;
  } cases[] = {{"signature", F::InvalidToken}, {"audience", F::WrongAudience}, {"expired", F::Expired}};
  auto client = Client();
  for (const auto& c : cases) {
    TzelOpenIdAttempt attempt = client->Begin();
    const TzelOpenIdAnswer answer = FProvider->Authorize(attempt.AuthorizationUrl(), "alice");
    FSecrets.push_back(answer.Code);
    FProvider->Call({{"op", "alter"}, {"how", c.How}});
    ExpectRefused([&] { client->Complete(attempt, answer); }, c.Reason, c.How);
  }
}

TEST_F(OpenIdConnect, ShowsTheProvidersErrorsAsPlainText) {
  auto client = Client();
  TzelOpenIdAttempt attempt = client->Begin();
  const TzelOpenIdAnswer answer = FProvider->Authorize(attempt.AuthorizationUrl(), "refuse");
  try {
    client->Complete(attempt, answer);
    FAIL() << "not refused";
  } catch (const EOpenIdError& e) {
    EXPECT_EQ(e.Reason(), F::ProviderRefused);
    // Markup stays text: the page escapes it like any other message.
    EXPECT_STREQ(e.what(), "The identity provider refused the sign-in (access_denied: The <b>account</b> may not sign in here).");
  }

  // Whatever an answer brings, the message holds printable ASCII only, and
  // not much of it.
  TzelOpenIdAttempt forged = client->Begin();
  TzelOpenIdAnswer bad{"", forged.State(), FProvider->Issuer, "server_error\r\nSet-Cookie: x=1",
                       "caf\xC3\xA9\x01\x1B[31m" + std::string(5000, 'x')};
  try {
    client->Complete(forged, bad);
    FAIL() << "not refused";
  } catch (const EOpenIdError& e) {
    const std::string m = e.what();
    EXPECT_LT(m.size(), 500u);
    for (char ch : m) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << static_cast<int>(static_cast<unsigned char>(ch));
    EXPECT_NE(m.find("server_errorSet-Cookie: x=1"), std::string::npos) << m;
  }
}

TEST_F(OpenIdConnect, ChecksEveryClaimOfTheIdToken) {
  auto client = Client();
  const long long now = Now();
  const json good = {{"iss", FProvider->Issuer}, {"sub", "alice"}, {"aud", "quelm-app"}, {"nonce", "n-1"},
                     {"iat", now - 10}, {"exp", now + 300}, {"email", "alice@example.test"},
                     {"email_verified", true}, {"name", "Alice"}, {"preferred_username", "alice"}};
  const auto with = [&](json changes) {
    json c = good;
    for (auto& [k, v] : changes.items()) {
      if (v.is_null())
        c.erase(k);
      else
        c[k] = v;
    }
    return c;
  };
  struct TCase {
    const char* Name;
    json Claims;
    json Header;
    std::string Key;
    std::optional<F> Refusal;  // nullopt: accepted
  };
  const std::vector<TCase> cases = {
      {"RS256", good, json::object(), "rsa", std::nullopt},
      {"ES256", good, json::object(), "ec", std::nullopt},
      {"within the clock skew", with({{"exp", now - 30}, {"iat", now + 30}}), json::object(), "rsa", std::nullopt},
      {"several audiences, azp ours", with({{"aud", {"quelm-app", "api"}}, {"azp", "quelm-app"}}), json::object(),
       "rsa", std::nullopt},
      {"unsigned", good, json::object(), "none", F::InvalidToken},
      {"HMAC with the client secret", good, json::object(), "hs:" + kSecret, F::InvalidToken},
      {"unknown key id", good, {{"kid", "no-such-key"}}, "rsa", F::InvalidToken},
      {"RSA algorithm naming the EC key", good, {{"kid", "ec-1"}}, "rsa", F::InvalidToken},
      {"critical extension", good, {{"crit", {"b64"}}, {"b64", true}}, "rsa", F::InvalidToken},
      {"no subject", with({{"sub", nullptr}}), json::object(), "rsa", F::InvalidToken},
      {"no expiry", with({{"exp", nullptr}}), json::object(), "rsa", F::InvalidToken},
      {"another issuer", with({{"iss", FProvider->Issuer + "/other"}}), json::object(), "rsa", F::WrongAudience},
      {"another audience", with({{"aud", "other-app"}}), json::object(), "rsa", F::WrongAudience},
      {"several audiences, no azp", with({{"aud", {"quelm-app", "api"}}}), json::object(), "rsa", F::WrongAudience},
      {"azp of another client", with({{"azp", "other-app"}}), json::object(), "rsa", F::WrongAudience},
      {"expired past the skew", with({{"exp", now - 120}}), json::object(), "rsa", F::Expired},
      {"issued in the future", with({{"iat", now + 600}}), json::object(), "rsa", F::Expired},
      {"another nonce", with({{"nonce", "n-2"}}), json::object(), "rsa", F::NonceMismatch},
      {"no nonce", with({{"nonce", nullptr}}), json::object(), "rsa", F::NonceMismatch},
  };
  for (const TCase& c : cases) {
    const std::string token = FProvider->Sign(c.Claims, c.Header, c.Key);
    FSecrets.push_back(token);
    if (!c.Refusal) {
      SCOPED_TRACE(c.Name);
      const TzelOpenIdIdentity who = client->VerifyIdToken(token, "n-1");
      EXPECT_EQ(who.Subject, "alice");
      EXPECT_EQ(who.Email, "alice@example.test");
      EXPECT_TRUE(who.EmailVerified);
    } else {
      ExpectRefused([&] { client->VerifyIdToken(token, "n-1"); }, *c.Refusal, c.Name);
    }
  }
}

TEST_F(OpenIdConnect, ReadsTheKeySetAgainForANewKeyAtMostOncePerInterval) {
  auto client = Client();
  const auto token = [&] {
    const long long now = Now();
    return FProvider->Sign({{"iss", FProvider->Issuer}, {"sub", "alice"}, {"aud", "quelm-app"}, {"nonce", "n"},
                            {"iat", now}, {"exp", now + 3600}});
  };
  EXPECT_EQ(client->VerifyIdToken(token(), "n").Subject, "alice");

  // The provider moves to a new key: a token signed with it is taken once
  // the key set may be read again.
  FProvider->Call({{"op", "rotate"}});
  ExpectRefused([&] { client->VerifyIdToken(token(), "n"); }, F::InvalidToken, "read just now");
  FOffset += 61;
  EXPECT_EQ(client->VerifyIdToken(token(), "n").Subject, "alice");

  // Another new key at once: the key set is not read again yet.
  FProvider->Call({{"op", "rotate"}});
  const std::string third = token();
  for (int i = 0; i < 3; ++i) ExpectRefused([&] { client->VerifyIdToken(third, "n"); }, F::InvalidToken, "rate limited");
  FOffset += 61;
  EXPECT_EQ(client->VerifyIdToken(third, "n").Subject, "alice");
}

TEST_F(OpenIdConnect, RefusesAProviderItCannotTrustOrReadInTime) {
  TSilentServer silent;
  struct TCase {
    const char* Name;
    std::function<void(TzelOpenIdSettings&)> Change;
    F Reason;
  };
  const std::vector<TCase> cases = {
      {"certificate of an unknown authority", [](TzelOpenIdSettings& s) { s.CaFile.clear(); }, F::Unreachable},
      {"answer over the size bound", [](TzelOpenIdSettings& s) { s.MaxResponseBytes = 1024; }, F::Unreachable},
      {"no answer in time",
       [&](TzelOpenIdSettings& s) {
         s.Issuer = "https://127.0.0.1:" + std::to_string(silent.Port);
         s.TotalTimeout = std::chrono::milliseconds(300);
       },
       F::Unreachable},
      {"nothing at the issuer's address", [](TzelOpenIdSettings& s) { s.Issuer += "/realms/none"; }, F::Unreachable},
      // The certificate holds localhost too, so only the issuer named differs.
      {"discovery names another issuer",
       [](TzelOpenIdSettings& s) { s.Issuer.replace(s.Issuer.find("127.0.0.1"), 9, "localhost"); }, F::Misconfigured},
  };
  for (const TCase& c : cases) {
    TzelOpenIdSettings s = Settings();
    c.Change(s);
    TzelOpenIdProvider client(s, Clock());
    ExpectRefused([&] { client.Begin(); }, c.Reason, c.Name);
  }
}

TEST_F(OpenIdConnect, RefusesUnsafeSettingsWithoutShowingTheSecret) {
  const std::vector<std::pair<const char*, std::function<void(TzelOpenIdSettings&)>>> cases = {
      {"http issuer", [](TzelOpenIdSettings& s) { s.Issuer = "http://id.example.test"; }},
      {"http redirect", [](TzelOpenIdSettings& s) { s.RedirectUri = "http://app.example.test/callback"; }},
      {"no client id", [](TzelOpenIdSettings& s) { s.ClientId.clear(); }},
      {"secret and file", [](TzelOpenIdSettings& s) { s.ClientSecretFile = "/nonexistent"; }},
      {"unreadable file", [](TzelOpenIdSettings& s) { s.ClientSecret.clear(); s.ClientSecretFile = "/nonexistent"; }},
      {"alg none", [](TzelOpenIdSettings& s) { s.Algorithms = {"RS256", "none"}; }},
      {"HMAC", [](TzelOpenIdSettings& s) { s.Algorithms = {"HS256"}; }},
      {"no openid scope", [](TzelOpenIdSettings& s) { s.Scopes = {"email"}; }},
      {"unbounded time-out", [](TzelOpenIdSettings& s) { s.TotalTimeout = std::chrono::hours(1); }},
      {"large skew", [](TzelOpenIdSettings& s) { s.ClockSkew = std::chrono::hours(1); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    TzelOpenIdSettings s = Settings();
    change(s);
    try {
      TzelOpenIdProvider client(s);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      ExpectNoSecret(e.what(), FSecrets);
    }
  }
  // A loopback http redirect serves a developer's machine.
  TzelOpenIdSettings local = Settings();
  local.RedirectUri = "http://127.0.0.1:8080/callback";
  EXPECT_NO_THROW(TzelOpenIdProvider{local});
}

}  // namespace
}  // namespace quelm
