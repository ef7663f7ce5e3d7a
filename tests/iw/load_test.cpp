// The web layer under load on loopback, each test bounded in count and time
// and run alone: an office of browsers behind one address, addresses that
// hold every connection they may, and a flood of anonymous page loads.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <quelm/platform/iw/Http.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWServerController.h>
#include <quelm/platform/iw/Sessions.h>
#include "tests/iw/sample_form.h"
#include "tests/support/LoopbackHttp.h"

namespace quelm {
namespace {

using test::TIWSampleForm;
using test_support::HiddenValue;
using test_support::TLoopbackConnection;
using test_support::TWebSession;
using test_support::UrlEncode;
using namespace std::chrono_literals;

// Patience that a loaded 2-core machine needs; a broken guarantee fails
// long before or waits longer.
constexpr std::chrono::seconds kPatience{60};

// 127.<1 + n / 62500>.<n / 250 % 250 + 1>.<n % 250 + 1>: the n-th client.
std::string ClientAddress(int n) {
  return "127." + std::to_string(1 + n / 62500) + "." + std::to_string(1 + n / 250 % 250) + "." +
         std::to_string(1 + n % 250);
}

std::string Get(const std::string& target, const std::string& cookie = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
         "\r\n";
}

std::string Post(const std::string& body, const std::string& cookie) {
  return "POST / HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A browser as chromium is: three kept-alive connections, the page on one,
// its script and style sheet on the others, then a click.
struct TBrowser {
  std::unique_ptr<TLoopbackConnection> Page, Script, Style;
  std::string Cookie, Token, Serial;

  TBrowser(std::uint16_t port, const char* from)
      : Page(std::make_unique<TLoopbackConnection>(port, from, kPatience)),
        Script(std::make_unique<TLoopbackConnection>(port, from, kPatience)),
        Style(std::make_unique<TLoopbackConnection>(port, from, kPatience)) {}

  // Loads (or posts) the page and its files; the number of answers that
  // were 200.
  int Visit() {
    int served = 0;
    Page->Send(Cookie.empty() ? Get("/") : Post("__token=" + UrlEncode(Token) + "&__serial=" + Serial +
                                                    "&__event=btHello&__type=click&__param=", Cookie));
    const auto page = Page->Read();
    if (page.Status == 200) {
      ++served;
      if (const std::string set = page.Header("set-cookie"); !set.empty()) Cookie = set.substr(0, set.find(';'));
      Token = HiddenValue(page.Body, "__token");
      Serial = HiddenValue(page.Body, "__serial");
    }
    Script->Send(Get("/files/iw.js"));
    Style->Send(Get("/files/iw.css"));
    served += Script->Read().Status == 200;
    served += Style->Read().Status == 200;
    return served;
  }
};

TEST(LoadTest, ThreeHundredBrowsersBehindOneAddressAreAllServed) {
  TIWServerOptions options;
  options.Port = 0;
  options.Threads = 4;
  TIWServerController server(options, [](TIWApplication& app) { (new TIWSampleForm(app))->Show(); });
  server.Start();
  constexpr int kThreads = 30, kBrowsersEach = 10;
  std::atomic<int> served{0};
  std::latch allOpen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::vector<std::unique_ptr<TBrowser>> browsers;
      for (int b = 0; b < kBrowsersEach; ++b) {
        browsers.push_back(std::make_unique<TBrowser>(server.Port(), "127.0.0.2"));
        served += browsers.back()->Visit();
      }
      // With all 900 connections open, each browser clicks on the ones it
      // kept.
      allOpen.arrive_and_wait();
      for (auto& b : browsers) served += b->Visit();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, kThreads * kBrowsersEach * 3 * 2);
}

TEST(LoadTest, TwoHundredAddressesHoldingEveryConnectionTheyMayLeaveANewAddressServed) {
  THttpServerOptions options;
  options.Port = 0;
  options.MaxConnections = 2000;
  options.MaxConnectionsPerAddress = 20;
  options.MaxReceivingPerAddress = 4;
  options.HeadTimeoutMs = options.IdleTimeoutMs = 120000;  // nothing ends by waiting here
  THttpServer server(options, [](const THttpRequest&) {
    THttpResponse r;
    r.Body = "ok";
    return r;
  });
  server.Start();
  constexpr int kAddresses = 200, kThreads = 20;
  std::vector<std::vector<std::unique_ptr<TLoopbackConnection>>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int a = t; a < kAddresses; a += kThreads) {
        const std::string from = "127.0.0." + std::to_string(2 + a);
        for (int i = 0; i < options.MaxConnectionsPerAddress; ++i) {
          auto c = std::make_unique<TLoopbackConnection>(server.Port(), from.c_str(), kPatience);
          if (i < options.MaxReceivingPerAddress) {
            c->Send("GET / HTTP/1.1\r\nHost: localhost\r\n");  // a head that never ends
          } else {
            c->Send(Get("/"));
            c->Read();  // refused once the table is full of the others' slow heads: fine
          }
          held[static_cast<std::size_t>(t)].push_back(std::move(c));
        }
      }
    });
  for (auto& t : threads) t.join();
  const THttpConnectionCounts counts = server.Connections();
  EXPECT_LE(counts.Held, options.MaxConnections);
  EXPECT_LE(counts.Receiving, kAddresses * options.MaxReceivingPerAddress);

  for (const char* from : {"127.0.1.1", "127.0.1.2"}) {
    TLoopbackConnection newcomer(server.Port(), from, kPatience);
    newcomer.Send(Get("/"));
    EXPECT_EQ(newcomer.Read().Status, 200) << from;
  }
}

TEST(LoadTest, TenThousandAnonymousPageLoadsFromAThousandAddressesSignNobodyOut) {
  TIWServerOptions options;
  options.Port = 0;
  options.Threads = 4;
  TIWServerController server(options, [](TIWApplication& app) {
    auto* form = new TIWSampleForm(app);
    form->btHello->SetOnClick([&app, form](TObject*) {
      app.SetUserName(form->edName->Text());
      app.RequestNewSessionId();
    });
    form->Show();
  });
  server.Start();
  auto signIn = [&](TWebSession& web, const std::string& user) {
    web.Timeout = kPatience;
    return web.Get().Status == 200 && web.Post("btHello", {}, "&edName=" + user).Status == 200;
  };
  std::vector<TWebSession> users;
  for (int i = 0; i < 50; ++i) {
    users.emplace_back(server.Port());
    users.back().From = "127.0.0.2";
    ASSERT_TRUE(signIn(users.back(), "user" + std::to_string(i)));
  }

  constexpr int kLoads = 10000, kAddresses = 1000, kThreads = 16;
  std::atomic<int> next{0}, served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i; (i = next++) < kLoads;) {
        const std::string from = ClientAddress(i % kAddresses);
        if (test_support::Fetch(server.Port(), "GET", "/", {}, {}, from.c_str(), kPatience).Status == 200) ++served;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, kLoads) << "a new visitor always finds room";
  EXPECT_LE(server.Sessions().AnonymousCount(), options.MaxAnonymousSessions);

  for (TWebSession& user : users) {
    const std::string cookie = user.Cookie;
    EXPECT_EQ(user.Get().Status, 200);
    EXPECT_EQ(user.Cookie, cookie) << "still signed in: no new session";
  }
  TWebSession visitor(server.Port());
  visitor.From = ClientAddress(kAddresses + 1);
  ASSERT_TRUE(signIn(visitor, "visitor"));
  const std::string cookie = visitor.Cookie;
  EXPECT_EQ(visitor.Get().Status, 200);
  EXPECT_EQ(visitor.Cookie, cookie);
}

}  // namespace
}  // namespace quelm
