// TIWServerController: a running web application. It joins the HTTP server,
// the session table and the internal-file registry:
//
//   GET  /            renders the session's active form (a new session gets
//                     its first form from the factory)
//   POST /            a submit of the page (a click): applies it, renders
//   POST /event       an event posted in the background (click, view, change):
//                     JSON of what changed, or a request to load the page
//   POST /async       an asynchronous call (key-up): JSON of changed controls
//   GET  /files/...   an internal file with its content type; 404 if unknown
//   anything else     404 (405 for another method on /, /event and /async)
//
// Text answers (pages, JSON, scripts, style sheets) are compressed with gzip
// or deflate when the request's Accept-Encoding allows it.
//
// The session cookie is HttpOnly and SameSite=Strict, named "IWSESSION";
// on a request that came over TLS to a trusted proxy (THttpRequest::Secure)
// it is also Secure and named "__Host-IWSESSION". A request whose session is
// unknown or expired starts a new session, which the application is told of
// (TIWApplication::TakeSessionEnded) when the request named a session. When
// the application asks for it (sign-in), the session id is
// replaced at the end of the request and the new cookie sent. Idle sessions
// are expired as requests arrive. Each session counts for its signed-in
// account (TIWApplication::UserName), or while nobody is signed in for its
// client's address, within the limits of TSessionOptions; a request for a
// session that is busy with others, or for a new one when no room can be
// made, gets 503 "The server is busy; try again later.". Each request tells
// the application its client's address (TIWApplication::ClientAddress): the
// peer, or behind a proxy of TrustedProxies the client it forwarded for.
//
// Thread safety: Start, Stop and WaitForShutdown from one controlling thread; Handle may be
// called from many threads at once (the server's pool does so).
// Lifetime: the controller owns the server and the session table; stopping
// it closes the connections, destroying it ends every session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quelm/platform/iw/Http.h>

namespace quelm {

class TIWApplication;
class TSessionTable;

struct TIWServerOptions {
  std::string Address = "127.0.0.1";
  std::uint16_t Port = 8080;  // 0 = any free port (see Port())
  // Threads that serve requests; 0 = one per core. A request that waits for
  // something shared (a sign-in for its turn at password hashing, a turn to
  // write, its session) gives its thread back meanwhile, so no more are
  // needed for the waits.
  int Threads = 0;
  std::chrono::seconds SessionIdleTimeout{30 * 60};
  std::size_t MaxAnonymousSessions = 5000;
  std::size_t MaxSessionsPerUser = 10;
  std::size_t MaxAnonymousSessionsPerAddress = 100;
  // Proxies in front of the server (addresses or CIDR ranges): their
  // connections are not held to the limits per address, and their
  // X-Forwarded-For names the client, X-Forwarded-Proto whether it came over
  // TLS (see THttpServerOptions). Start raises Exception for an entry that
  // is neither an address nor a range.
  std::vector<std::string> TrustedProxies;
  // The host names (without port) requests may name in their Host header;
  // others get 400, so that a page cannot be reached under a name an
  // attacker controls (DNS rebinding). Empty: when the server is bound to a
  // loopback address, that address, "localhost" and the machine's name;
  // when bound elsewhere, any name, with a warning in the library's log at
  // start until the application names its hosts.
  std::vector<std::string> AllowedHosts;
  // The clock idle times are measured by; empty = the steady clock (tests
  // move their own).
  std::function<std::chrono::steady_clock::time_point()> Clock;
};

class TIWServerController {
 public:
  // Called for each new session, and again when a session's last form was
  // released: creates the application's first form and shows it.
  using TFirstFormFactory = std::function<void(TIWApplication&)>;

  TIWServerController(TIWServerOptions options, TFirstFormFactory firstForm);
  ~TIWServerController();
  TIWServerController(const TIWServerController&) = delete;
  TIWServerController& operator=(const TIWServerController&) = delete;

  // Binds and serves; raises Exception when the address cannot be bound.
  void Start();
  void Stop();
  // Blocks the calling thread until the process receives SIGINT or SIGTERM,
  // then stops the server and returns the signal. The server's own threads
  // never take those signals; other threads the application starts should
  // block them too, or the signal may end the process before it gets here.
  // REQUIRES: called from one thread, after Start.
  int WaitForShutdown();
  std::uint16_t Port() const;  // the bound port, once started
  // How the connection table is taken now; all zero when not started.
  THttpConnectionCounts Connections() const;
  const TIWServerOptions& Options() const { return FOptions; }

  // Answers one request (the route table above), without sockets.
  THttpResponse Handle(const THttpRequest& request);
  // The session cookie's name for a request that is (or is not) Secure.
  static std::string SessionCookieName(bool secure);
  TSessionTable& Sessions() const { return *FSessions; }

 private:
  THttpResponse Answer(const THttpRequest& request);
  TIWServerOptions FOptions;
  TFirstFormFactory FFirstForm;
  std::unique_ptr<TSessionTable> FSessions;
  std::unique_ptr<THttpServer> FServer;
};

}  // namespace quelm
