#include <quelm/platform/iw/IWServerController.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <string_view>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/iw/Sessions.h>
#include <quelm/platform/rtl/Log.h>
#include <quelm/platform/rtl/Tasks.h>
#include "platform/iw/internal/Compression.h"
#include "platform/iw/internal/IWJson.h"
#include "platform/rtl/internal/ClientAddress.h"

namespace quelm {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

namespace {

THttpResponse Plain(int status, const std::string& text) {
  THttpResponse r;
  r.Status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.SetHeader("Cache-Control", "no-store");
  r.Body = text;
  return r;
}

bool IsLoopback(const std::string& address) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(std::begin(kLoopback), std::end(kLoopback), bytes);
  }
  return SameText(address, "localhost");
}

// The Host names a server bound to `address` answers when the application
// names none.
std::vector<std::string> DefaultAllowedHosts(const std::string& address) {
  if (!IsLoopback(address)) return {};
  std::vector<std::string> hosts{address, "localhost"};
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') hosts.emplace_back(name);
  return hosts;
}

}  // namespace

TIWServerController::TIWServerController(TIWServerOptions options, TFirstFormFactory firstForm)
    : FOptions(std::move(options)), FFirstForm(std::move(firstForm)) {
  // The page script and style sheet every page refers to.
  gInternalFiles.Add("iwpage", "/files/iw.js");
  gInternalFiles.Add("iwstyle", "/files/iw.css");
  // Browsers ask every site for /favicon.ico; the key pictogram answers it.
  gInternalFiles.Add("IW_GFX_permission", "/files/favicon.gif");
  TSessionOptions so;
  so.IdleTimeout = FOptions.SessionIdleTimeout;
  so.MaxAnonymousSessions = FOptions.MaxAnonymousSessions;
  so.MaxSessionsPerUser = FOptions.MaxSessionsPerUser;
  so.MaxAnonymousSessionsPerAddress = FOptions.MaxAnonymousSessionsPerAddress;
  FSessions = std::make_unique<TSessionTable>(
      so, [factory = FFirstForm]() -> std::unique_ptr<TSessionData> { return std::make_unique<TIWApplication>(factory); },
      FOptions.Clock);
}

TIWServerController::~TIWServerController() {
  Stop();
  FServer.reset();
  FSessions.reset();
}

void TIWServerController::Start() {
  if (FServer) return;
  THttpServerOptions ho;
  ho.Address = FOptions.Address;
  ho.Port = FOptions.Port;
  ho.Threads = FOptions.Threads;
  ho.TrustedProxies = FOptions.TrustedProxies;
  ho.AllowedHosts = FOptions.AllowedHosts.empty() ? DefaultAllowedHosts(FOptions.Address) : FOptions.AllowedHosts;
  if (ho.AllowedHosts.empty())
    LibraryLog().Write("serving requests for any host name on " + FOptions.Address +
                       ": name the application's hosts in AllowedHosts");
  // The internal files go out from the registry's own memory.
  ho.StaticAnswers = [](const THttpStaticRequest& request, THttpStaticAnswer& answer) {
    return request.Path.starts_with("/files/") && gInternalFiles.StaticAnswer(request, answer);
  };
  // Each request is answered by a task of the server's pool, so one that
  // waits (for its session, a password hash, a turn to write) gives its
  // thread back until what it waits for comes.
  auto executor = std::make_shared<TTaskExecutor*>(nullptr);  // set before the first request can come
  auto server = std::make_unique<THttpServer>(std::move(ho), [this, executor](THttpRequest r, THttpRespond respond) {
    StartTask(**executor, [this, r = std::move(r), respond = std::move(respond)] {
      try {
        respond(Handle(r));
      } catch (...) {
        respond(Plain(500, "The request could not be completed."));
        throw;  // logged by the task
      }
    });
  });
  *executor = &server->Executor();
  // The server's threads start with SIGINT and SIGTERM blocked (they inherit
  // this thread's mask), so those signals reach WaitForShutdown's sigwait.
  const sigset_t stop = StopSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  try {
    server->Start();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  FServer = std::move(server);
}

int TIWServerController::WaitForShutdown() {
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int sig = 0;
  sigwait(&stop, &sig);
  LibraryLog().Write(std::string("stopping (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  Stop();
  return sig;
}

void TIWServerController::Stop() {
  if (FServer) FServer->Stop();
}

std::uint16_t TIWServerController::Port() const { return FServer ? FServer->Port() : 0; }

THttpConnectionCounts TIWServerController::Connections() const {
  return FServer ? FServer->Connections() : THttpConnectionCounts{};
}

std::string TIWServerController::SessionCookieName(bool secure) {
  return secure ? "__Host-IWSESSION" : "IWSESSION";
}

namespace {

// Smaller answers are not worth the work.
constexpr std::size_t kCompressFrom = 512;

// Compresses the answer when the browser accepts it. Secrets in a compressed
// page could be guessed from its size by someone who adds text to it and
// watches the wire; the page's session token is therefore sent masked anew
// each time (see TIWApplication).
void Compress(const THttpRequest& request, THttpResponse& r) {
  std::string type;
  for (const auto& [k, v] : r.Headers)
    if (SameText(k, "Content-Type")) type = v;
  if (r.Body.size() < kCompressFrom || !IsCompressibleType(type)) return;
  for (const auto& [k, v] : r.Headers)
    if (SameText(k, "Content-Encoding")) return;  // compressed already
  r.SetHeader("Vary", "Accept-Encoding");
  const std::string coding = ChooseContentCoding(request.Header("accept-encoding"));
  if (coding.empty()) return;
  r.Body = CompressBody(r.Body, coding);
  r.SetHeader("Content-Encoding", coding);
}

}  // namespace

THttpResponse TIWServerController::Handle(const THttpRequest& request) {
  THttpResponse r = Answer(request);
  Compress(request, r);
  return r;
}

THttpResponse TIWServerController::Answer(const THttpRequest& request) {
  const std::string& path = request.Path;
  if (path.rfind("/files/", 0) == 0 || path == "/favicon.ico") {
    if (request.Method != "GET" && request.Method != "HEAD") return Plain(405, "Method not allowed");
    // What the server does not answer from memory (a query, an encoded
    // path, the favicon's other name) comes here: the same answer, compressed
    // below when the browser accepts it.
    const std::string acceptEncoding = request.Header("accept-encoding"), ifNoneMatch = request.Header("if-none-match");
    const THttpStaticRequest asked{path == "/favicon.ico" ? std::string_view("/files/favicon.gif") : path,
                                   acceptEncoding, ifNoneMatch};
    THttpStaticAnswer found;
    if (!gInternalFiles.StaticAnswer(asked, found)) return Plain(404, "Not found");
    THttpResponse r;
    r.Status = found.Status;
    // The head's fields, but for the length, which the server sets.
    for (std::string_view head = found.Head; !head.empty();) {
      const std::size_t end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
      const std::size_t colon = line.find(": ");
      if (colon != std::string_view::npos && !SameText(line.substr(0, colon), "Content-Length"))
        r.SetHeader(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    r.Body = std::string(found.Body);  // for HEAD too: the server sends only its length
    return r;
  }
  const bool isPage = path == "/";
  const bool isAsync = path == "/async";
  const bool isEvent = path == "/event";
  const bool isDownload = path == "/download";
  if (!isPage && !isAsync && !isEvent && !isDownload) return Plain(404, "Not found");
  const bool isGet = request.Method == "GET" || request.Method == "HEAD";  // the server drops HEAD's body
  // A download is fetched once: a HEAD, which the server answers without
  // the body, would use it up.
  if ((isPage && !isGet && request.Method != "POST") || ((isAsync || isEvent) && request.Method != "POST") ||
      (isDownload && request.Method != "GET"))
    return Plain(405, "Method not allowed");

  // Acquire and Create end the sessions idle for too long as they go.
  // A request handed over without the server (a test's) names its peer only.
  const std::string& client = request.ClientAddress.empty() ? request.RemoteAddress : request.ClientAddress;
  const std::string cookie = request.Cookie(SessionCookieName(request.Secure));
  TSessionTable::TLease lease;
  if (!cookie.empty()) lease = FSessions->Acquire(cookie);
  if (lease.Busy()) return Plain(503, "The server is busy; try again later.");
  bool fresh = false;
  if (!lease) {
    lease = FSessions->Create(client);
    if (!lease) return Plain(503, "The server is busy; try again later.");
    fresh = true;
  }
  auto& app = static_cast<TIWApplication&>(lease.Data());
  // Named a session this server does not know (ended, or another instance's).
  if (fresh && !cookie.empty()) app.SetSessionEnded();

  TIWResponse answer;
  if (fresh && (isAsync || isEvent)) {
    // The page belonged to a session that is gone: load a new one.
    answer.ContentType = "application/json";
    answer.Body = ReloadJson();
    answer.Headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  } else {
    TIWRequest req;
    if (request.Method == "POST" && !fresh) {
      req.Kind = isAsync ? TIWRequest::TKind::Async : isEvent ? TIWRequest::TKind::Event : TIWRequest::TKind::Submit;
      req.Fields = ParseFormUrlEncoded(request.Body);
    } else {
      // A page's address names its form; a download's, its file.
      if (isDownload) req.Kind = TIWRequest::TKind::Download;
      req.Fields = ParseFormUrlEncoded(request.Query);
    }
    app.SetClientAddress(client);
    std::string cookies;
    for (const auto& [name, value] : request.Headers)
      if (name == "cookie") cookies += (cookies.empty() ? "" : "; ") + value;
    app.SetRequestCookies(std::move(cookies), request.Secure);
    try {
      answer = app.Serve(req);
    } catch (const std::exception& e) {
      // Serve answers handler errors itself; anything escaping it is ours,
      // and its details stay on the server.
      LibraryLog().Write(std::string("error serving a request: ") + e.what());
      return Plain(500, "The request could not be completed.");
    } catch (...) {
      LibraryLog().Write("error serving a request");
      return Plain(500, "The request could not be completed.");
    }
  }

  THttpResponse r;
  r.Status = answer.Status;
  for (auto& [k, v] : answer.Headers) r.SetHeader(std::move(k), std::move(v));
  r.SetHeader("Content-Type", answer.ContentType);
  r.Body = std::move(answer.Body);
  // Signed in or not, the session counts for its account or its address.
  FSessions->SetHolder(lease, app.UserName(), client);
  const bool rotate = app.TakeNewSessionIdRequest();
  if (rotate && !fresh) FSessions->RotateId(lease);
  if (rotate || fresh) {
    std::string c = SessionCookieName(request.Secure) + "=" + lease.Id() + "; Path=/; HttpOnly; SameSite=Strict";
    if (request.Secure) c += "; Secure";
    r.SetHeader("Set-Cookie", c);
  }
  for (std::string& c : app.TakeCookies()) r.Headers.emplace_back("Set-Cookie", std::move(c));
  return r;
}

}  // namespace quelm
