// The web application over HTTP: the real server on a loopback port picked
// at run time, a tiny client over a raw socket, and the route table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWServerController.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/iw/Sessions.h>
#include "tests/iw/sample_form.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/PageServer.h"

namespace quelm {
namespace {

using test::TIWSampleForm;

using test_support::Fetch;
using test_support::HiddenValue;
using test_support::TWebSession;
using TReply = test_support::THttpReply;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = test_support::StartPageServer([this](TIWApplication& app) {
      auto* form = new TIWSampleForm(app);
      form->btHello->SetOnClick([this, form](TObject*) {
        ++clicks;
        form->lbResult->SetCaption("Hello " + form->edName->Text());
      });
      form->Show();
      ++sessions;
    });
    port = server->Port();
    web.Port = port;
  }

  // Loads the page; the session keeps the cookie, token and serial.
  std::string Load() {
    TReply r = web.Get();
    EXPECT_EQ(r.Status, 200);
    return r.Body;
  }
  TReply Post(const std::string& event, const std::string& param = {}, const std::string& extra = {}) {
    return web.Post(event, param, extra);
  }

  std::unique_ptr<TIWServerController> server;
  std::uint16_t port = 0;
  std::atomic<int> clicks{0};
  std::atomic<int> sessions{0};
  TWebSession web;
};

TEST_F(ServerTest, AFormFromItsLayoutIsServedAndItsEventsRun) {
  std::string page = Load();
  EXPECT_NE(page.find("id=\"btHello\""), std::string::npos);
  EXPECT_NE(page.find("nothing yet"), std::string::npos);
  EXPECT_EQ(sessions, 1);

  TReply clicked = Post("btHello", "", "&edName=anna%20%3Cb%3E");
  EXPECT_EQ(clicked.Status, 200);
  EXPECT_EQ(clicks, 1);
  EXPECT_NE(clicked.Body.find("Hello anna &lt;b&gt;"), std::string::npos);

  // The second "anna" root of the tree, by the id the page gives it.
  std::smatch m;
  std::regex item("data-iw-item=\"(\\d+)\">anna</a>");
  std::string rest = clicked.Body;
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), item); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1].str());
  ASSERT_EQ(ids.size(), 2u);
  TReply tree = Post("tvItems", ids[1]);
  EXPECT_NE(tree.Body.find("clicked anna at 2"), std::string::npos);
  EXPECT_EQ(sessions, 1);  // one session throughout
}

TEST_F(ServerTest, PagesCarryTheSecurityHeadersAndTheSessionCookie) {
  TReply r = Fetch(port, "GET", "/");
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Header("content-security-policy").find("script-src 'self';"), std::string::npos);
  EXPECT_NE(r.Header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  const std::string set = r.Header("set-cookie");
  EXPECT_EQ(set.rfind("IWSESSION=", 0), 0u) << set;
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(set.find("Secure"), std::string::npos);
}

TEST_F(ServerTest, InternalFilesAndUnknownPaths) {
  gInternalFiles.Add("IW_GFX_user", "/files/user.gif");  // as a page registers its images
  TReply gif = Fetch(port, "GET", "/files/user.gif");
  ASSERT_EQ(gif.Status, 200);
  EXPECT_EQ(gif.Header("content-type"), "image/gif");
  ASSERT_GE(gif.Body.size(), 10u);
  EXPECT_EQ(gif.Body.substr(0, 4), "GIF8");
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned char>(gif.Body[at]) | static_cast<unsigned char>(gif.Body[at + 1]) << 8;
  };
  EXPECT_EQ(u16(6), 16);
  EXPECT_EQ(u16(8), 16);
  TReply script = Fetch(port, "GET", "/files/iw.js");
  EXPECT_EQ(script.Status, 200);
  EXPECT_EQ(script.Header("content-type").rfind("text/javascript", 0), 0u);
  TReply icon = Fetch(port, "GET", "/favicon.ico");
  EXPECT_EQ(icon.Status, 200);
  EXPECT_EQ(icon.Header("content-type"), "image/gif");
  EXPECT_EQ(icon.Body.substr(0, 4), "GIF8");
  EXPECT_EQ(Fetch(port, "POST", "/favicon.ico").Status, 405);
  EXPECT_EQ(Fetch(port, "GET", "/files/nothing.gif").Status, 404);
  EXPECT_EQ(Fetch(port, "GET", "/elsewhere").Status, 404);
  EXPECT_EQ(Fetch(port, "GET", "/async").Status, 405);
  // A download is fetched once, by GET only.
  EXPECT_EQ(Fetch(port, "HEAD", "/download").Status, 405);
  EXPECT_EQ(Fetch(port, "POST", "/download").Status, 405);
  EXPECT_EQ(sessions, 0);  // files start no sessions
}

// An internal file is answered alike whichever way it is asked for: from
// memory for a plain path, through the handler for an encoded one, on one
// kept connection with requests sent back to back.
TEST_F(ServerTest, AnInternalFileIsAnsweredAlikeOnEveryRoute) {
  gInternalFiles.Add("IW_GFX_user", "/files/user.gif");
  const std::string bytes = Fetch(port, "GET", "/files/user.gif").Body;
  ASSERT_FALSE(bytes.empty());
  test_support::TLoopbackConnection c(port);
  struct TCase {
    const char* Request;
    bool Body;
  };
  const TCase cases[] = {
      {"GET /files/user.gif HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"HEAD /files/user.gif HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
      {"GET /files/user.gif?v=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"GET /files/user%2Egif HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"GET /files/user.gif HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  std::string all;
  for (const TCase& k : cases) all += k.Request;
  c.Send(all);
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Request);
    const TReply r = c.Read(k.Body);
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("content-type"), "image/gif");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
    EXPECT_EQ(r.Header("etag"), gInternalFiles.Find("/files/user.gif")->ETag);
    EXPECT_EQ(r.Header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(r.Body, k.Body ? bytes : std::string());
  }
  c.Send("GET /files/user.gif HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Read().Body, bytes);
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_EQ(Fetch(port, "POST", "/files/user.gif").Status, 405);
  EXPECT_EQ(sessions, 0);
}

// Pages link the script, the style sheet and the pictures at content
// addresses the browser keeps for good; the registered paths still answer,
// revalidated. Either way a browser holding the ETag gets a bodiless 304,
// and text comes compressed once, ahead of time, to whoever accepts gzip;
// alike from memory and through the handler (an encoded or queried path).
TEST_F(ServerTest, StaticFilesAreKeptRevalidatedAndCompressedAheadOfTime) {
  gInternalFiles.Add("IW_GFX_user", "/files/user.gif");
  const TIWServerInternalFiles::TFile& js = *gInternalFiles.Find("/files/iw.js");
  const TIWServerInternalFiles::TFile& gif = *gInternalFiles.Find("/files/user.gif");
  ASSERT_NE(js.Address, js.Path);
  EXPECT_EQ(gInternalFiles.Find(js.Address), &js);
  EXPECT_EQ(gInternalFiles.AddressOf("/files/iw.js"), js.Address);
  EXPECT_EQ(gInternalFiles.AddressOf("/files/nothing.gif"), "/files/nothing.gif");
  EXPECT_NE(Fetch(port, "GET", "/").Body.find("src=\"" + js.Address + "\""), std::string::npos);
  EXPECT_FALSE(js.Gzip.empty());
  EXPECT_TRUE(gif.Gzip.empty()) << "a picture is compressed already";
  constexpr const char* kKept = "public, max-age=31536000, immutable";
  struct TCase {
    std::string Target, Extra;
    int Status;
    const char* Cache;
    const char* Coding;
    const TIWServerInternalFiles::TFile* File;
  };
  const std::string gzipTag = js.GzipETag;
  const std::vector<TCase> cases = {
      {js.Address, "", 200, kKept, "", &js},
      {js.Address, "Accept-Encoding: gzip, deflate\r\n", 200, kKept, "gzip", &js},
      {js.Path, "Accept-Encoding: gzip\r\n", 200, "no-cache", "gzip", &js},
      {js.Path, "Accept-Encoding: gzip;q=0\r\n", 200, "no-cache", "", &js},
      {js.Path, "If-None-Match: " + js.ETag + "\r\n", 304, "no-cache", "", &js},
      {js.Address, "Accept-Encoding: gzip\r\nIf-None-Match: W/" + gzipTag + "\r\n", 304, kKept, "gzip", &js},
      {js.Address, "If-None-Match: \"other\"\r\n", 200, kKept, "", &js},
      {js.Path + "?again=1", "Accept-Encoding: gzip\r\n", 200, "no-cache", "gzip", &js},
      {js.Address + "?again=1", "If-None-Match: " + js.ETag + "\r\n", 304, kKept, "", &js},
      {gif.Address, "Accept-Encoding: gzip\r\n", 200, kKept, "", &gif},
      {"/files/user%2Egif", "If-None-Match: " + gif.ETag + "\r\n", 304, "no-cache", "", &gif},
  };
  test_support::TLoopbackConnection c(port);
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Target + " " + k.Extra);
    c.Send("GET " + k.Target + " HTTP/1.1\r\nHost: localhost\r\n" + k.Extra + "\r\n");
    const TReply r = c.Read(k.Status != 304);
    ASSERT_EQ(r.Status, k.Status);
    EXPECT_EQ(r.Header("cache-control"), k.Cache);
    EXPECT_EQ(r.Header("content-encoding"), k.Coding);
    EXPECT_EQ(r.Header("etag"), *k.Coding != '\0' ? k.File->GzipETag : k.File->ETag);
    EXPECT_EQ(r.Header("vary"), k.File == &js ? "Accept-Encoding" : "");
    if (k.Status == 304) {
      EXPECT_EQ(r.Body, "");
    } else {
      EXPECT_EQ(r.Body, *k.Coding != '\0' ? k.File->Gzip : std::string(k.File->Bytes));
    }
  }
  EXPECT_EQ(sessions, 1) << "the page's only";
}

TEST_F(ServerTest, HeadAnswersTheHeadersOfGetWithoutTheBody) {
  const TReply get = Fetch(port, "GET", "/files/iw.js");
  ASSERT_EQ(get.Status, 200);
  test_support::TLoopbackConnection c(port);
  for (const char* target : {"/files/iw.js", "/"}) {
    c.Send(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const TReply head = c.Read(false);
    EXPECT_EQ(head.Status, 200) << target;
    EXPECT_EQ(head.Body, "") << target;
    const std::string length = head.Header("content-length");
    if (target == std::string("/files/iw.js")) {
      EXPECT_EQ(length, std::to_string(get.Body.size()));
    } else {
      EXPECT_GT(std::atoi(length.c_str()), 0) << "the page's length";
    }
  }
  // Had a body been sent, it would stand where this answer is read.
  c.Send("GET /files/iw.js HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.Read().Body, get.Body);
}

// Bound to loopback, the server answers its own names only, so a page of
// another site cannot reach it by pointing a name of its own at 127.0.0.1.
TEST_F(ServerTest, TheHostHeaderIsRequiredOnceAndMustNameThisServer) {
  char machine[256] = {};
  ASSERT_EQ(gethostname(machine, sizeof machine - 1), 0);
  struct TCase {
    std::string Hosts;
    int Status;
  };
  const std::vector<TCase> cases = {
      {"Host: localhost\r\n", 200},
      {"Host: 127.0.0.1:" + std::to_string(port) + "\r\n", 200},
      {"Host: LOCALHOST\r\n", 200},
      {std::string("Host: ") + machine + "\r\n", 200},
      {"", 400},
      {"Host: localhost\r\nHost: localhost\r\n", 400},
      {"Host: rebound.example\r\n", 400},
      {"Host: rebound.example:" + std::to_string(port) + "\r\n", 400},
  };
  for (const TCase& c : cases) {
    test_support::TLoopbackConnection conn(port);
    conn.Send("GET /files/iw.js HTTP/1.1\r\n" + c.Hosts + "\r\n");
    EXPECT_EQ(conn.Read().Status, c.Status) << c.Hosts;
  }
}

TEST_F(ServerTest, PostsWithoutTheTokenOrFromAnOldPageRunNothing) {
  Load();
  const std::string oldSerial = web.Serial;
  std::string realToken = web.Token;
  web.Token = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(Post("btHello").Status, 403);
  web.Token.clear();
  EXPECT_EQ(Post("btHello").Status, 403);
  EXPECT_EQ(clicks, 0);
  web.Token = realToken;
  EXPECT_EQ(Post("btHello").Status, 200);
  EXPECT_EQ(clicks, 1);
  web.Serial = oldSerial;  // the browser's back button, and a resend
  TReply replay = Post("btHello");
  EXPECT_EQ(replay.Status, 200);
  EXPECT_EQ(clicks, 1);
  // A disabled button cannot be pressed by a forged post either.
  EXPECT_EQ(Post("btDelete").Status, 403);
  EXPECT_EQ(clicks, 1);
}

TEST_F(ServerTest, APostWithoutAValidSessionStartsANewOne) {
  Load();
  web.Cookie = "IWSESSION=ffffffffffffffffffffffffffffffff";
  TReply r = Post("btHello");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(sessions, 2);
  EXPECT_NE(r.Header("set-cookie"), "");
}

TEST(ServerRoutes, OverTlsTheCookieIsSecureWithTheHostPrefix) {
  TIWServerController server({}, [](TIWApplication& app) { (new TIWSampleForm(app))->Show(); });
  THttpRequest req;
  req.Method = "GET";
  req.Path = "/";
  req.Target = "/";
  req.Secure = true;  // came over TLS to a trusted proxy
  THttpResponse r = server.Handle(req);
  std::string set;
  for (const auto& [k, v] : r.Headers)
    if (LowerCase(k) == "set-cookie") set = v;
  EXPECT_EQ(set.rfind("__Host-IWSESSION=", 0), 0u) << set;
  EXPECT_NE(set.find("; Path=/"), std::string::npos);
  EXPECT_NE(set.find("; Secure"), std::string::npos);
  EXPECT_EQ(set.find("Domain"), std::string::npos);
}

TEST(ServerRoutes, SignInReplacesTheSessionId) {
  TIWServerController server({}, [](TIWApplication& app) {
    auto* form = new TIWSampleForm(app);
    form->btHello->SetOnClick([&app](TObject*) {
      app.SetUserName("anna");
      app.RequestNewSessionId();
    });
    form->Show();
  });
  auto cookieOf = [](const THttpResponse& r) {
    for (const auto& [k, v] : r.Headers)
      if (LowerCase(k) == "set-cookie") return v.substr(0, v.find(';'));
    return std::string();
  };
  THttpRequest get;
  get.Method = "GET";
  get.Path = "/";
  THttpResponse first = server.Handle(get);
  const std::string oldCookie = cookieOf(first);
  ASSERT_FALSE(oldCookie.empty());

  THttpRequest post = get;
  post.Method = "POST";
  post.Headers = {{"cookie", oldCookie}};
  post.Body = "__token=" + HiddenValue(first.Body, "__token") + "&__serial=" + HiddenValue(first.Body, "__serial") +
              "&__event=btHello";
  THttpResponse signedIn = server.Handle(post);
  const std::string newCookie = cookieOf(signedIn);
  ASSERT_FALSE(newCookie.empty());
  EXPECT_NE(newCookie, oldCookie);

  // The new id reaches the signed-in session; the old one no longer does.
  THttpRequest again = get;
  again.Headers = {{"cookie", newCookie}};
  EXPECT_EQ(cookieOf(server.Handle(again)), "");
  again.Headers = {{"cookie", oldCookie}};
  EXPECT_NE(cookieOf(server.Handle(again)), "");
  EXPECT_EQ(server.Sessions().Count(), 2u);
}

// Drives a controller through Handle, as one browser with its cookie.
struct TDirectClient {
  explicit TDirectClient(TIWServerController& server) : Server(server) {}
  TIWServerController& Server;
  std::string Cookie, Body;
  std::string RemoteAddress = "192.0.2.7";
  std::string ClientAddress;  // as the server found it; "" = the peer

  THttpResponse Send(const std::string& method, const std::string& body = {}) {
    THttpRequest r;
    r.Method = method;
    r.Path = r.Target = "/";
    r.Body = body;
    r.RemoteAddress = RemoteAddress;
    r.ClientAddress = ClientAddress;
    if (!Cookie.empty()) r.Headers.emplace_back("cookie", Cookie);
    THttpResponse answer = Server.Handle(r);
    for (const auto& [k, v] : answer.Headers)
      if (LowerCase(k) == "set-cookie") Cookie = v.substr(0, v.find(';'));
    if (answer.Status == 200) Body = answer.Body;
    return answer;
  }
  THttpResponse Click(const std::string& control) {
    return Send("POST", "__token=" + HiddenValue(Body, "__token") + "&__serial=" + HiddenValue(Body, "__serial") +
                            "&__event=" + control);
  }
};

TEST(ServerRoutes, AFloodOfAnonymousSessionsNeitherLocksOutNewcomersNorDropsASignedInOne) {
  TIWServerOptions options;
  options.MaxAnonymousSessions = 3;
  TIWServerController server(options, [](TIWApplication& app) {
    auto* form = new TIWSampleForm(app);
    form->btHello->SetOnClick([&app](TObject*) { app.SetUserName("anna"); });
    form->Show();
  });
  TDirectClient anna(server);
  ASSERT_EQ(anna.Send("GET").Status, 200);
  ASSERT_EQ(anna.Click("btHello").Status, 200);
  const std::string annasCookie = anna.Cookie;

  for (int i = 0; i < 10; ++i) {
    TDirectClient stranger(server);
    EXPECT_EQ(stranger.Send("GET").Status, 200) << i;
  }
  EXPECT_EQ(server.Sessions().AnonymousCount(), 3u);
  EXPECT_EQ(server.Sessions().Count(), 4u);
  anna.Send("GET");
  EXPECT_EQ(anna.Cookie, annasCookie);  // still her session: no new cookie was sent
}

TEST(ServerRoutes, IdleSessionsAreFreedWithoutComingBack) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point now{};
  TIWServerOptions options;
  options.SessionIdleTimeout = 10min;
  options.Clock = [&now] { return now; };
  int alive = 0;
  struct TCounted : TComponent {
    TCounted(TComponent* owner, int& n) : TComponent(owner), N(n) { ++N; }
    ~TCounted() override { --N; }
    int& N;
  };
  TIWServerController server(options, [&alive](TIWApplication& app) {
    new TCounted(&app.SessionOwner(), alive);
    (new TIWSampleForm(app))->Show();
  });
  TDirectClient idle(server), active(server);
  idle.Send("GET");
  active.Send("GET");
  EXPECT_EQ(alive, 2);
  now += 6min;
  active.Send("GET");
  now += 6min;  // `idle` has been idle for 12 minutes, `active` for 6
  active.Send("GET");
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(server.Sessions().Count(), 1u);
  const std::string old = idle.Cookie;
  idle.Send("GET");
  EXPECT_NE(idle.Cookie, old);  // a new session
}

// The client the server found (the peer, or whom a trusted proxy forwarded
// for) is the application's; the peer stands in for a request handed over
// without one.
TEST(ServerRoutes, TheApplicationLearnsTheClientAddress) {
  for (const auto& [client, expected] : std::vector<std::pair<std::string, std::string>>{
           {"198.51.100.1", "198.51.100.1"}, {"", "192.0.2.7"}}) {
    std::string seen = "(none)";
    TIWServerController server({}, [&seen](TIWApplication& app) {
      auto* form = new TIWSampleForm(app);
      form->btHello->SetOnClick([&app, &seen](TObject*) { seen = app.ClientAddress(); });
      form->Show();
    });
    TDirectClient browser(server);
    browser.ClientAddress = client;
    browser.Send("GET");
    browser.Click("btHello");
    EXPECT_EQ(seen, expected) << client;
  }
}

// An application's own cookie reaches it from the request and goes out with
// the answer beside the session's, HttpOnly and SameSite=Strict, and over
// TLS Secure under the __Host- prefix, which plain HTTP cannot set.
TEST(ServerRoutes, TheApplicationReadsAndSetsCookiesOfItsOwn) {
  for (bool secure : {false, true}) {
    std::string seen = "(none)";
    TIWServerController server({}, [&seen](TIWApplication& app) {
      auto* form = new TIWSampleForm(app);
      form->btHello->SetOnClick([&app, &seen](TObject*) {
        seen = app.Cookie("device");
        app.SetCookie("device", "new-1", std::chrono::hours(1));
      });
      form->Show();
    });
    const std::string name = secure ? "__Host-device" : "device";
    THttpRequest get;
    get.Method = "GET";
    get.Path = get.Target = "/";
    get.Secure = secure;
    THttpResponse page = server.Handle(get);
    std::string session;
    for (const auto& [k, v] : page.Headers)
      if (LowerCase(k) == "set-cookie") session = v.substr(0, v.find(';'));
    THttpRequest post = get;
    post.Method = "POST";
    // The other kind's cookie (a plain one on a Secure request, say) is not the application's.
    post.Headers = {{"cookie", session + "; " + (secure ? "device=forged; " : "") + name + "=old-1"}};
    post.Body = "__token=" + HiddenValue(page.Body, "__token") + "&__serial=" + HiddenValue(page.Body, "__serial") +
                "&__event=btHello";
    THttpResponse clicked = server.Handle(post);
    EXPECT_EQ(seen, "old-1") << secure;
    std::vector<std::string> set;
    for (const auto& [k, v] : clicked.Headers)
      if (LowerCase(k) == "set-cookie") set.push_back(v);
    ASSERT_EQ(set.size(), 1u) << "the session's cookie is not sent again";
    EXPECT_EQ(set[0], name + "=new-1; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : ""));
  }
  TIWApplication app;
  EXPECT_THROW(app.SetCookie("device", "a;b", std::chrono::hours(1)), Exception);
  EXPECT_THROW(app.SetCookie("", "a", std::chrono::hours(1)), Exception);
}

// A request naming a session the server does not know (ended, or made by
// another instance) starts a new one that is told so, once; a first visit
// is not.
TEST(ServerRoutes, ASessionStartedForAnUnknownOneIsToldItEnded) {
  std::vector<bool> told;
  TIWServerController server({}, [&told](TIWApplication& app) {
    told.push_back(app.TakeSessionEnded());
    told.push_back(app.TakeSessionEnded());
    (new TIWSampleForm(app))->Show();
  });
  TDirectClient first(server);
  first.Send("GET");
  TDirectClient stale(server);
  stale.Cookie = "IWSESSION=0123456789abcdef0123456789abcdef";
  stale.Send("GET");
  EXPECT_EQ(told, (std::vector<bool>{false, false, true, false}));
}

}  // namespace
}  // namespace quelm
