#include <quelm/platform/iw/Http.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include <quelm/platform/rtl/SysUtils.h>
#include <quelm/platform/rtl/Tasks.h>
#include "tests/support/LoopbackHttp.h"

namespace quelm {
namespace {

using TClient = test_support::TLoopbackConnection;

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

std::string Post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// A server echoing what it was asked, on a port chosen by the system.
struct HttpTest : ::testing::Test {
  std::atomic<int> Calls{0};
  std::unique_ptr<THttpServer> Server;

  void StartServer(THttpServerOptions options = {}, THttpHandler handler = {}) {
    options.Port = 0;
    if (!handler) {
      handler = [this](const THttpRequest& r) {
        ++Calls;
        THttpResponse response;
        response.SetHeader("Content-Type", "text/plain");
        response.SetHeader("X-Remote", r.RemoteAddress);
        response.SetHeader("X-Client", r.ClientAddress);
        response.SetHeader("X-Secure", r.Secure ? "yes" : "no");
        response.Body = r.Method + "|" + r.Path + "|" + r.Query + "|" + r.Header("x-probe") + "|" + r.Body;
        return response;
      };
    }
    Server = std::make_unique<THttpServer>(options, handler);
    Server->Start();
    ASSERT_NE(Server->Port(), 0);
  }
  TClient Connect() { return TClient(Server->Port()); }
  // Waits, within a minute (a loaded machine's bound, not an expected
  // time), until the server's connections are as asked.
  bool WaitFor(const std::function<bool(const THttpConnectionCounts&)>& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready(Server->Connections())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // A connection from `from` that has sent part of a head, once the server
  // has read it (when `wait`).
  std::unique_ptr<TClient> SlowHead(const char* from, bool wait = true) {
    const int before = Server->Connections().Receiving;
    auto c = std::make_unique<TClient>(Server->Port(), from);
    c->Send("GET / HTTP/1.1\r\nHost: x\r\n");  // and never the end of the head
    if (wait) {
      EXPECT_TRUE(WaitFor([&](const THttpConnectionCounts& n) { return n.Receiving > before; }));
    }
    return c;
  }
  // A connection from `from` kept alive after one answer, once it waits.
  std::unique_ptr<TClient> Idle(const char* from) {
    const int before = Server->Connections().Idle;
    auto c = std::make_unique<TClient>(Server->Port(), from);
    c->Send(Get("/kept"));
    EXPECT_EQ(c->Read().Status, 200);
    // The answer can reach the client before the server has put the
    // connection back among the idle ones; waiting for that makes the order
    // of the server's idle list the order of these calls.
    EXPECT_TRUE(WaitFor([&](const THttpConnectionCounts& n) { return n.Idle > before; }));
    return c;
  }
  static bool Refused(TClient& c) {
    const auto reply = c.Read();
    return (reply.Status == 503 && reply.Body.empty()) || reply.Status == -1;
  }
  static bool Served(TClient& c, const std::string& target = "/again") {
    c.Send(Get(target));
    return c.Read().Status == 200;
  }
};

TEST_F(HttpTest, HandsTheRequestToTheHandlerAndSendsItsAnswer) {
  StartServer();
  TClient c = Connect();
  c.Send(Post("/a%20b/c%2Bd+e?x=1&y=%20", "hello", "X-PROBE: seen\r\n"));
  auto reply = c.Read();
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "POST|/a b/c+d+e|x=1&y=%20|seen|hello");
  EXPECT_EQ(reply.Headers["content-type"], "text/plain");
  EXPECT_EQ(reply.Headers["x-remote"], "127.0.0.1");
  EXPECT_EQ(reply.Headers["x-secure"], "no");
}

TEST_F(HttpTest, KeepsTheConnectionForFurtherRequests) {
  StartServer();
  TClient c = Connect();
  c.Send(Get("/one"));
  EXPECT_EQ(c.Read().Body, "GET|/one|||");
  c.Send(Post("/two", "body"));
  EXPECT_EQ(c.Read().Body, "POST|/two|||body");
  // Two requests sent at once are answered in order.
  c.Send(Get("/three") + Get("/four", "Connection: close\r\n"));
  EXPECT_EQ(c.Read().Body, "GET|/three|||");
  EXPECT_EQ(c.Read().Body, "GET|/four|||");
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_EQ(Calls, 4);
}

TEST_F(HttpTest, ChunkedBodiesAreRead) {
  StartServer();
  TClient c = Connect();
  c.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto reply = c.Read();
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "POST|/c|||abcde");
}

TEST_F(HttpTest, RefusesOversizedRequestsAndCloses) {
  THttpServerOptions options;
  options.MaxHeaderBytes = 8 * 1024;
  options.MaxBodyBytes = 1024 * 1024;
  StartServer(options);
  struct Case {
    const char* Name;
    std::string Request;
    int Status;
  } cases[] = {
      {"header of 9 KB", Get("/", "X-Big: " + std::string(9 * 1024, 'a') + "\r\n"), 431},
      {"declared body over 1 MB",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(1000, 'b'), 413},
      {"chunked body over 1 MB",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
           std::string(0x100000, 'c') + "\r\n10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n",
       413},
      {"chunk extension over 1 MB",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + std::string(0x180000, 'e') +
           "\r\nc\r\n0\r\n\r\n",
       413},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TClient c = Connect();
    c.Send(k.Request);
    EXPECT_EQ(c.Read().Status, k.Status);
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(Calls, 0);
  // Just within the limits passes.
  TClient c = Connect();
  c.Send(Post("/", std::string(1024 * 1024, 'd')));
  auto reply = c.Read();
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body.size(), std::string("POST|/|||").size() + 1024 * 1024);
}

TEST_F(HttpTest, MeasuresTheHeadAsAWholeWhenItArrivesAtOnce) {
  // Sent behind another request, a head lies whole in the buffer when its
  // parsing starts. Its request line and its fields, each under the limit,
  // are still one head over it.
  THttpServerOptions options;
  options.MaxHeaderBytes = 1024;
  StartServer(options);
  TClient c = Connect();
  c.Send(Get("/") + Get("/" + std::string(600, 'p'), "X-Big: " + std::string(600, 'a') + "\r\n"));
  EXPECT_EQ(c.Read().Status, 200);
  EXPECT_EQ(c.Read().Status, 431);
  EXPECT_EQ(Calls, 1);
}

TEST_F(HttpTest, RefusesAmbiguousFraming) {
  StartServer();
  // Each of these could be framed differently by a proxy in front of us.
  const char* cases[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n",
      // Trailer fields would join the header's, after those a proxy added.
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Probe: late\r\n\r\n",
  };
  for (const char* request : cases) {
    SCOPED_TRACE(request);
    TClient c = Connect();
    c.Send(request);
    EXPECT_EQ(c.Read().Status, 400);
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(Calls, 0);
}

TEST_F(HttpTest, HandlerFailuresAnswer500WithoutDetails) {
  StartServer({}, [](const THttpRequest& r) -> THttpResponse {
    if (r.Path == "/throw") throw Exception("secret detail at /srv/app.db");
    if (r.Path == "/split") {
      THttpResponse response;
      response.SetHeader("X-Bad", "a\r\nSet-Cookie: injected=1");
      return response;
    }
    THttpResponse response;
    response.Body = "fine";
    return response;
  });
  TClient c = Connect();
  for (const char* path : {"/throw", "/split"}) {
    SCOPED_TRACE(path);
    c.Send(Get(path));
    auto reply = c.Read();
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, "Internal Server Error");
    EXPECT_EQ(reply.Headers.count("set-cookie"), 0u);
    EXPECT_EQ(reply.Headers.count("x-bad"), 0u);
  }
  c.Send(Get("/ok"));  // the connection and the server carry on
  EXPECT_EQ(c.Read().Body, "fine");
}

TEST_F(HttpTest, HeadSendsTheHeadersOnly) {
  StartServer();
  TClient c = Connect();
  c.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/after"));
  auto head = c.Read(/*withBody=*/false);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Headers["content-length"], std::to_string(std::string("HEAD|/h|||").size()));
  // Had the body been sent, it would now stand where the next reply begins.
  EXPECT_EQ(c.Read().Body, "GET|/after|||");
}

TEST_F(HttpTest, ServesParallelClients) {
  THttpServerOptions options;
  options.Threads = 4;
  StartServer(options);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      TClient c = Connect();
      for (int i = 0; i < 25; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        c.Send(Post("/p", body));
        if (c.Read().Body == "POST|/p|||" + body) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, 8 * 25);
}

// A full table makes room by closing a connection that waits for a
// request; one that is receiving or serving keeps its place, and only then
// is a newcomer refused.
TEST_F(HttpTest, AFullTableClosesAnIdleConnectionBeforeItRefusesANewOne) {
  THttpServerOptions options;
  options.MaxConnections = 2;
  StartServer(options);
  auto idle = Idle("127.0.0.2");
  auto slow = SlowHead("127.0.0.3");
  TClient newcomer(Server->Port(), "127.0.0.4");
  EXPECT_TRUE(Served(newcomer, "/newcomer")) << "the idle connection made room";
  EXPECT_TRUE(idle->ClosedByServer());
  ASSERT_TRUE(WaitFor([](const THttpConnectionCounts& n) { return n.Held == 2 && n.Idle == 1; }));
  // The newcomer now waits too and gives way in turn; a slow head does not.
  auto second = SlowHead("127.0.0.5");
  EXPECT_TRUE(newcomer.ClosedByServer());
  TClient refused(Server->Port(), "127.0.0.6");
  refused.Send(Get("/refused"));
  EXPECT_TRUE(Refused(refused)) << "nothing idle to close";
}

// At its own limit an address gives up its least recently used idle
// connection; another address's stay.
TEST_F(HttpTest, AnAddressAtItsLimitClosesItsOwnIdleConnectionFirst) {
  THttpServerOptions options;
  options.MaxConnections = 10;
  options.MaxConnectionsPerAddress = 2;
  StartServer(options);
  auto other = Idle("127.0.0.3");
  auto oldest = Idle("127.0.0.2");
  auto newer = Idle("127.0.0.2");
  TClient third(Server->Port(), "127.0.0.2");
  EXPECT_TRUE(Served(third, "/third"));
  EXPECT_TRUE(oldest->ClosedByServer());
  EXPECT_TRUE(Served(*newer));
  EXPECT_TRUE(Served(*other)) << "another address keeps its connection";
  // With nothing of its own idle, the address is refused.
  auto slowA = SlowHead("127.0.0.7");
  auto slowB = SlowHead("127.0.0.7");
  TClient more(Server->Port(), "127.0.0.7");
  more.Send(Get("/more"));
  EXPECT_TRUE(Refused(more));
}

// Beyond its share of connections receiving a request, an address loses the
// one that has been receiving the longest: slow heads cannot pile up.
TEST_F(HttpTest, AnAddressReceivingBeyondItsShareLosesItsSlowestRequest) {
  THttpServerOptions options;
  options.MaxReceivingPerAddress = 2;
  StartServer(options);
  auto first = SlowHead("127.0.0.2");
  auto second = SlowHead("127.0.0.2");
  auto elsewhere = SlowHead("127.0.0.3");
  auto third = SlowHead("127.0.0.2", false);
  EXPECT_TRUE(first->ClosedByServer());
  EXPECT_EQ(Server->Connections().Receiving, 3);
  second->Send("\r\n");
  EXPECT_EQ(second->Read().Status, 200) << "the others go on";
  elsewhere->Send("\r\n");
  EXPECT_EQ(elsewhere->Read().Status, 200);
}

TEST_F(HttpTest, DropsStalledAndIdleConnections) {
  THttpServerOptions options;
  options.HeadTimeoutMs = 100;
  options.IdleTimeoutMs = 100;
  StartServer(options);
  {
    TClient c = Connect();
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // the header never ends
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    TClient c = Connect();
    c.Send(Get("/"));
    EXPECT_EQ(c.Read().Status, 200);
    EXPECT_TRUE(c.ClosedByServer());  // kept alive, then idle too long
  }
  EXPECT_EQ(Calls, 1);
}

// Each state has its own deadline, and a later state's longer one is not cut
// short by the shorter one before it (nor the other way round).
TEST_F(HttpTest, EachStateOfAConnectionKeepsItsOwnDeadline) {
  THttpServerOptions options;
  options.HeadTimeoutMs = 150;
  options.ReadTimeoutMs = 1500;
  options.IdleTimeoutMs = 1500;
  options.MinBodyBytesPerSecond = 1;  // the body's bytes earn it the whole read timeout
  StartServer(options, [this](const THttpRequest& r) {
    ++Calls;
    // Slower than the head's deadline: the answer is still sent.
    if (r.Path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    THttpResponse response;
    response.Body = r.Path + "|" + r.Body;
    return response;
  });
  TClient c = Connect();
  c.Send(Get("/slow"));
  EXPECT_EQ(c.Read().Body, "/slow|");
  // Idle longer than a head may take, then a body that comes in pieces for
  // longer than that too.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  c.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  c.Send("cd");
  EXPECT_EQ(c.Read().Body, "/body|abcd");
  // After a wait between requests, the head's own short deadline holds again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  c.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  EXPECT_EQ(Calls, 2);
}

// Slow clients from one address cannot take the places of the others: each
// address has its share of connections, and a head must be complete in time
// however slowly its bytes come.
TEST_F(HttpTest, OneAddressGetsItsShareOfConnectionsAndAHeadMustArriveInTime) {
  THttpServerOptions options;
  options.MaxConnectionsPerAddress = 2;
  options.HeadTimeoutMs = 400;
  StartServer(options);
  std::vector<std::unique_ptr<TClient>> slow;
  for (int i = 0; i < 2; ++i) slow.push_back(SlowHead("127.0.0.1"));
  {
    TClient third(Server->Port(), "127.0.0.1");
    third.Send(Get("/third"));
    EXPECT_TRUE(Refused(third));
  }
  TClient other(Server->Port(), "127.0.0.2");
  other.Send(Get("/other"));
  EXPECT_EQ(other.Read().Status, 200) << "another address has its own share";

  // A byte every 100 ms keeps no connection past the head's deadline.
  TClient trickle(Server->Port(), "127.0.0.3");
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    trickle.Send("X");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closed = std::chrono::steady_clock::now() - start > std::chrono::seconds(1) && trickle.ClosedByServer();
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  for (auto& c : slow) EXPECT_TRUE(c->ClosedByServer());
  EXPECT_EQ(Calls, 1);
}

// A body must keep coming: one that trickles is dropped long before the
// read timeout, one that comes at the rate asked for is read.
TEST_F(HttpTest, ABodyMustKeepArrivingAtTheMinimumRate) {
  THttpServerOptions options;
  options.HeadTimeoutMs = 300;
  options.ReadTimeoutMs = 20000;
  options.MinBodyBytesPerSecond = 1000;
  StartServer(options);
  TClient trickle = Connect();
  trickle.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    trickle.Send("b");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed = std::chrono::steady_clock::now() - start > std::chrono::milliseconds(600) && trickle.ClosedByServer();
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // 600 bytes earn 600 ms beyond the first 300: the rest may come then.
  TClient steady = Connect();
  steady.Send("POST /steady HTTP/1.1\r\nHost: x\r\nContent-Length: 1200\r\n\r\n" + std::string(600, 'a'));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  steady.Send(std::string(600, 'a'));
  EXPECT_EQ(steady.Read().Status, 200);
  EXPECT_EQ(Calls, 1);
}

// A trusted proxy's connections carry many clients; a peer beside it is one
// client.
TEST_F(HttpTest, OnlyATrustedProxyGoesBeyondTheShareOfConnections) {
  THttpServerOptions options;
  options.MaxConnectionsPerAddress = 2;
  options.TrustedProxies = {"127.0.0.1"};
  StartServer(options);
  std::vector<std::unique_ptr<TClient>> open;
  for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"})
    open.push_back(SlowHead(from));
  TClient proxy(Server->Port(), "127.0.0.1");
  proxy.Send(Get("/proxied"));
  EXPECT_EQ(proxy.Read().Status, 200);
  TClient direct(Server->Port(), "127.0.0.2");
  direct.Send(Get("/direct"));
  EXPECT_TRUE(Refused(direct));
}

// Start raises the soft limit of open files as far as the table needs and
// the hard limit allows, and holds no more connections than it leaves room
// for.
TEST_F(HttpTest, TheTableFitsTheLimitOfOpenFiles) {
  THttpServerOptions options;
  options.MaxConnections = 100000000;
  StartServer(options);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max) << "raised as far as it goes";
  EXPECT_GT(Server->Capacity(), 0);
  EXPECT_LT(static_cast<rlim_t>(Server->Capacity()), limit.rlim_cur);
  options.MaxConnections = 100;
  StartServer(options);
  EXPECT_EQ(Server->Capacity(), 100);
}

TEST_F(HttpTest, AnswersExpectContinueBeforeTheBody) {
  StartServer();
  TClient c = Connect();
  c.Send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.Read().Status, 100);
  c.Send("data");
  EXPECT_EQ(c.Read().Body, "POST|/e|||data");
}

TEST_F(HttpTest, StopClosesOpenConnectionsAndFreesThePort) {
  StartServer();
  std::uint16_t port = Server->Port();
  TClient idle = Connect();
  idle.Send(Get("/"));
  ASSERT_EQ(idle.Read().Status, 200);
  Server->Stop();
  EXPECT_TRUE(idle.ClosedByServer());
  Server->Stop();  // again: nothing to do

  THttpServerOptions options;
  options.Port = port;
  THttpServer again(options, [](const THttpRequest&) { return THttpResponse{}; });
  EXPECT_NO_THROW(again.Start());
}

TEST_F(HttpTest, StartRaisesWhenThePortIsTaken) {
  StartServer();
  THttpServerOptions options;
  options.Port = Server->Port();
  THttpServer second(options, [](const THttpRequest&) { return THttpResponse{}; });
  EXPECT_THROW(second.Start(), Exception);
}

// Only a trusted proxy's word counts: it names the client and tells whether
// the client came over TLS, and a Secure answer asks browsers to stay on it.
TEST_F(HttpTest, ATrustedProxyNamesTheClientAndWhetherItCameOverTls) {
  THttpServerOptions options;
  options.TrustedProxies = {"127.0.0.1", "10.0.0.0/8"};
  options.StaticAnswers = [](const THttpStaticRequest& request, THttpStaticAnswer& answer) {
    if (request.Path != "/static") return false;
    answer = {200, "Content-Length: 2\r\n", "ok"};
    return true;
  };
  StartServer(options);
  struct TCase {
    const char* From;
    std::string Target, Headers, Client;
    bool Secure;
  } cases[] = {
      {"127.0.0.1", "/", "", "127.0.0.1", false},
      {"127.0.0.1", "/", "X-Forwarded-For: 198.51.100.1, 10.1.1.1\r\nX-Forwarded-Proto: https\r\n", "198.51.100.1", true},
      {"127.0.0.1", "/", "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-Proto: http\r\n", "198.51.100.1", false},
      {"127.0.0.2", "/", "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-Proto: https\r\n", "127.0.0.2", false},
      {"127.0.0.1", "/static", "X-Forwarded-Proto: https\r\n", "", true},
      {"127.0.0.2", "/static", "X-Forwarded-Proto: https\r\n", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.From) + " " + c.Target + " " + c.Headers);
    TClient client(Server->Port(), c.From);
    client.Send(Get(c.Target, c.Headers));
    auto reply = client.Read();
    EXPECT_EQ(reply.Status, 200);
    if (c.Target == "/") {
      EXPECT_EQ(reply.Headers["x-client"], c.Client);
      EXPECT_EQ(reply.Headers["x-secure"], c.Secure ? "yes" : "no");
    }
    EXPECT_EQ(reply.Header("strict-transport-security"), c.Secure ? "max-age=31536000" : "");
  }
  THttpServerOptions named;
  named.TrustedProxies = {"proxy.example"};
  EXPECT_THROW(THttpServer(named, THttpHandler()), Exception);
}

// A handler may answer later, from another thread: on a server of one
// thread, requests whose tasks wait hold no thread, so others are answered
// meanwhile, and each waiting one is answered once what it waits for comes.
TEST(HttpAsync, WaitingTasksHoldNoThread) {
  THttpServerOptions options;
  options.Port = 0;
  options.Threads = 1;
  std::mutex m;
  TTaskCondition opened;
  bool open = false;
  constexpr int kWaiting = 8;
  std::latch allWaiting(kWaiting);
  THttpServer* server = nullptr;
  THttpServer s(options, [&](THttpRequest r, THttpRespond respond) {
    StartTask(server->Executor(), [&, r = std::move(r), respond = std::move(respond)] {
      THttpResponse answer;
      answer.SetHeader("Content-Type", "text/plain");
      if (r.Path == "/wait") {
        std::unique_lock lock(m);
        allWaiting.count_down();
        opened.wait(lock, [&] { return open; });
        answer.Body = "waited";
      } else {
        answer.Body = "at once";
      }
      respond(std::move(answer));
      respond(THttpResponse{});  // only the first answer counts
    });
  });
  server = &s;
  s.Start();
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<TClient>(s.Port()));
    clients.back()->Send(Get("/wait"));
  }
  allWaiting.wait();
  const auto other = test_support::Fetch(s.Port(), "GET", "/other");
  EXPECT_EQ(other.Status, 200);
  EXPECT_EQ(other.Body, "at once");
  {
    std::lock_guard lock(m);
    open = true;
  }
  opened.notify_all();
  for (auto& c : clients) {
    const auto reply = c->Read();
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "waited");
  }
  // The handler's own failure, before it answered, is a generic 500.
  THttpServer failing(options, [](THttpRequest, THttpRespond) { throw std::runtime_error("detail"); });
  failing.Start();
  const auto failed = test_support::Fetch(failing.Port(), "GET", "/");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Body.find("detail"), std::string::npos);
}

TEST(HttpRequest, HeadersAndCookies) {
  THttpRequest r;
  r.Headers = {{"cookie", "a=1; sid=\"abc\";  b = two "}, {"x-one", "1"}, {"x-one", "2"}, {"cookie", "c=3"}};
  EXPECT_EQ(r.Header("x-one"), "1");
  EXPECT_EQ(r.Header("x-none"), "");
  EXPECT_EQ(r.Cookie("a"), "1");
  EXPECT_EQ(r.Cookie("sid"), "abc");
  EXPECT_EQ(r.Cookie("b"), "two");
  EXPECT_EQ(r.Cookie("c"), "3");
  EXPECT_EQ(r.Cookie("A"), "");  // cookie names are exact
  EXPECT_EQ(r.Cookie("d"), "");
}

TEST(HttpResponse, SetHeaderReplacesByNameIgnoringCase) {
  THttpResponse r;
  r.SetHeader("Content-Type", "a");
  r.SetHeader("content-type", "b");
  r.SetHeader("X-Other", "c");
  ASSERT_EQ(r.Headers.size(), 2u);
  EXPECT_EQ(r.Headers[0].second, "b");
}

TEST(HttpForms, DecodesUrlEncodedText) {
  struct Case {
    const char* In;
    const char* Out;
  } cases[] = {{"a+b", "a b"}, {"%41%62", "Ab"}, {"%4", "%4"}, {"%zz", "%zz"}, {"100%", "100%"},
               {"%e2%82%ac", "\xe2\x82\xac"}, {"", ""}};
  for (auto [in, out] : cases) EXPECT_EQ(UrlDecode(in), out) << in;

  auto fields = ParseFormUrlEncoded("a=1&b=x+y%26z&&flag&=empty&c=");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", "x y&z"}, {"flag", ""}, {"", "empty"}, {"c", ""}};
  EXPECT_EQ(fields, expected);
}

}  // namespace
}  // namespace quelm
