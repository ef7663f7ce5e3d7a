#include <quelm/platform/iw/IWServerController.h>

#include <pthread.h>

#include <cctype>
#include <csignal>
#include <string_view>

#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/iw/Sessions.h>
#include <quelm/platform/rtl/Log.h>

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

bool IsAddressText(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') return false;
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The address sign-ins are throttled by. Behind the proxy every peer is the
// proxy itself, so the client is the last hop the proxy appended to
// X-Forwarded-For (earlier hops are the client's own claims).
std::string ClientAddressOf(const THttpRequest& request, bool behindProxy) {
  if (behindProxy) {
    std::string_view last;
    for (const auto& [name, value] : request.Headers)
      if (name == "x-forwarded-for") last = value;
    const std::size_t comma = last.rfind(',');
    std::string_view hop = TrimOws(comma == std::string_view::npos ? last : last.substr(comma + 1));
    if (IsAddressText(hop)) return std::string(hop);
  }
  return request.RemoteAddress;
}

}  // namespace

TIWServerController::TIWServerController(TIWServerOptions options, TFirstFormFactory firstForm)
    : FOptions(std::move(options)), FFirstForm(std::move(firstForm)) {
  // The page script and style sheet every page refers to.
  gInternalFiles.Add("iwpage", "/files/iw.js");
  gInternalFiles.Add("iwstyle", "/files/iw.css");
  TSessionOptions so;
  so.IdleTimeout = FOptions.SessionIdleTimeout;
  so.MaxSessions = FOptions.MaxSessions;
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
  ho.BehindTlsProxy = FOptions.BehindTlsProxy;
  auto server = std::make_unique<THttpServer>(ho, [this](const THttpRequest& r) { return Handle(r); });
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

std::string TIWServerController::SessionCookieName() const {
  return FOptions.BehindTlsProxy ? "__Host-IWSESSION" : "IWSESSION";
}

THttpResponse TIWServerController::Handle(const THttpRequest& request) {
  const std::string& path = request.Path;
  if (path.rfind("/files/", 0) == 0) {
    if (request.Method != "GET" && request.Method != "HEAD") return Plain(405, "Method not allowed");
    auto file = gInternalFiles.Find(path);
    if (!file) return Plain(404, "Not found");
    THttpResponse r;
    r.SetHeader("Content-Type", file->ContentType);
    r.SetHeader("X-Content-Type-Options", "nosniff");
    r.SetHeader("Cache-Control", "no-cache");
    if (request.Method == "GET") r.Body = std::string(file->Bytes);
    return r;
  }
  const bool isPage = path == "/";
  const bool isAsync = path == "/async";
  if (!isPage && !isAsync) return Plain(404, "Not found");
  if ((isPage && request.Method != "GET" && request.Method != "POST") || (isAsync && request.Method != "POST"))
    return Plain(405, "Method not allowed");

  FSessions->Expire();
  const std::string client = ClientAddressOf(request, FOptions.BehindTlsProxy);
  const std::string cookie = request.Cookie(SessionCookieName());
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

  TIWResponse answer;
  if (fresh && isAsync) {
    // The page belonged to a session that is gone: load a new one.
    answer.ContentType = "application/json";
    answer.Body = "{\"reload\":true}";
    answer.Headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  } else {
    TIWRequest req;
    if (request.Method == "POST" && !fresh) {
      req.Kind = isAsync ? TIWRequest::TKind::Async : TIWRequest::TKind::Submit;
      req.Fields = ParseFormUrlEncoded(request.Body);
    }
    app.SetClientAddress(client);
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
  for (auto& [k, v] : answer.Headers) r.SetHeader(k, v);
  r.SetHeader("Content-Type", answer.ContentType);
  r.Body = std::move(answer.Body);
  // Signed in or not, the session counts for its account or its address.
  FSessions->SetHolder(lease, app.UserName(), client);
  const bool rotate = app.TakeNewSessionIdRequest();
  if (rotate && !fresh) FSessions->RotateId(lease);
  if (rotate || fresh) {
    std::string c = SessionCookieName() + "=" + lease.Id() + "; Path=/; HttpOnly; SameSite=Strict";
    if (FOptions.BehindTlsProxy) c += "; Secure";
    r.SetHeader("Set-Cookie", c);
  }
  return r;
}

}  // namespace quelm
