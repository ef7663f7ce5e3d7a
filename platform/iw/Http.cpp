// The HTTP server on Boost.Beast and Boost.Asio. This is the only translation
// unit that includes Beast: the headers are heavy and their types stay out of
// every public interface.
//
// Each connection lives on its own strand, so its reads, writes and closing
// never run at the same time, while different connections are served by the
// pool in parallel. A request is read in two steps, header then body, so the
// framing headers can be checked before any body byte is consumed.
#include <quelm/platform/iw/Http.h>

#include "platform/iw/internal/HttpFraming.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include "platform/rtl/internal/ClientAddress.h"
#include <quelm/platform/rtl/Log.h>
#include <quelm/platform/rtl/SysUtils.h>
#include <quelm/platform/rtl/Tasks.h>

namespace quelm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text, bool plusIsSpace) {
  // Most names and values need no decoding at all. (A plain test per byte:
  // find_first_of searches its set once for every byte.)
  if (std::none_of(text.begin(), text.end(), [plusIsSpace](char c) { return c == '%' || (plusIsSpace && c == '+'); }))
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

bool HasLineBreakOrNul(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }

// The server's own short answers (errors): plain text, not to be sniffed or
// cached.
void SetPlainText(http::response<http::string_body>& response, const char* text) {
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-store");
  response.body() = text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Request and response helpers

std::string THttpRequest::Header(std::string_view lowerName) const {
  for (const auto& [name, value] : Headers)
    if (name == lowerName) return value;
  return {};
}

std::string CookieValue(std::string_view cookieHeader, std::string_view name) {
  std::string_view rest = cookieHeader;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view pair = TrimSpaces(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimSpaces(pair.substr(0, eq)) != name) continue;
    std::string_view v = TrimSpaces(pair.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

std::string THttpRequest::Cookie(std::string_view name) const {
  for (const auto& [header, value] : Headers) {
    if (header != "cookie") continue;
    std::string v = CookieValue(value, name);
    if (!v.empty()) return v;
  }
  return {};
}

void THttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : Headers) {
    if (SameText(n, name)) {
      v = std::move(value);
      return;
    }
  }
  Headers.emplace_back(std::move(name), std::move(value));
}

std::string UrlDecode(std::string_view text) { return PercentDecode(text, true); }

std::vector<std::pair<std::string, std::string>> ParseFormUrlEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1);
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(UrlDecode(pair), std::string());
    else
      out.emplace_back(UrlDecode(pair.substr(0, eq)), UrlDecode(pair.substr(eq + 1)));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Framing: what a connection checks as it reads, shared with ReadHttpRequest

namespace {

using TRequestParser = http::request_parser<http::string_body>;
using TParsedRequest = http::request<http::string_body>;

// The parser takes body bytes out of the buffer as they arrive, so the
// buffer only ever needs a header, or a chunk's size line, and what a client
// sent ahead. Without a bound, a chunk size line with an endless extension
// would be buffered whole, whatever the body limit says.
std::size_t BufferLimit(const THttpServerOptions& options) {
  return std::max<std::size_t>(options.MaxHeaderBytes, 1024) + std::size_t{32} * 1024;
}

void SetLimits(TRequestParser& parser, const THttpServerOptions& options) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.MaxHeaderBytes, UINT32_MAX)));
  parser.body_limit(options.MaxBodyBytes);
}

// Framing is accepted only in its plain forms: no Transfer-Encoding, or a
// single "chunked" without Content-Length. Anything else is refused, since
// a proxy in front of us might frame the same bytes differently and smuggle
// a second request past it.
bool FramingIsSafe(const TParsedRequest& req) {
  auto te = req.equal_range(http::field::transfer_encoding);
  std::size_t teCount = static_cast<std::size_t>(std::distance(te.first, te.second));
  if (teCount == 0) return true;
  if (teCount > 1) return false;
  if (!SameText(TrimSpaces(Sv(te.first->value())), "chunked")) return false;
  if (req.count(http::field::content_length) > 0) return false;
  return req.version() >= 11;
}

// The host part of a Host header value ("name", "name:port", "[v6]:port"),
// or nullopt when the value is not of that form.
std::optional<std::string_view> HostWithoutPort(std::string_view value) {
  value = TrimSpaces(value);
  std::string_view host = value, port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    port = rest.empty() ? rest : rest.substr(1);
  } else if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return host;
}

// HTTP/1.1 names its host exactly once; no request may name two, which a
// proxy and this server could read differently. Where the hosts are listed,
// another name is refused: a page reached under a name the application does
// not know (DNS rebinding) gets nothing.
bool HostIsValid(const TParsedRequest& req, const THttpServerOptions& options) {
  auto hosts = req.equal_range(http::field::host);
  const auto count = std::distance(hosts.first, hosts.second);
  if (count > 1 || (count == 0 && req.version() >= 11)) return false;
  if (count == 0 || options.AllowedHosts.empty()) return true;
  const auto host = HostWithoutPort(Sv(hosts.first->value()));
  if (!host) return false;
  for (const std::string& allowed : options.AllowedHosts)
    if (SameText(*host, allowed)) return true;
  return false;
}

// The answer a parsed head is refused with, or nothing. Beast applies its
// header limit to the request line and to the fields each on their own, so
// the whole head is measured here.
std::optional<http::status> HeadRefusal(const TParsedRequest& req, std::size_t headBytes,
                                        const THttpServerOptions& options) {
  if (headBytes > options.MaxHeaderBytes) return http::status::request_header_fields_too_large;
  if (!FramingIsSafe(req) || !HostIsValid(req, options)) return http::status::bad_request;
  return std::nullopt;
}

const char* RefusalText(http::status status) {
  switch (status) {
    case http::status::request_header_fields_too_large: return "Request Header Fields Too Large";
    case http::status::payload_too_large: return "Payload Too Large";
    default: return "Bad Request";
  }
}

std::size_t FieldCount(const TParsedRequest& req) {
  return static_cast<std::size_t>(std::distance(req.begin(), req.end()));
}

// The answer to a failed read, or nothing when there is nobody to answer
// (the client went away, a timeout, a reset).
std::optional<http::status> ReadErrorStatus(beast::error_code ec, bool inBody) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit || (ec == http::error::buffer_overflow && !inBody))
    return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit || ec == http::error::buffer_overflow) return http::status::payload_too_large;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return http::status::bad_request;
  return std::nullopt;
}

// Whether a request came over TLS to a trusted proxy: the proxy says so in
// the right-most X-Forwarded-Proto; from anyone else the header is a claim.
bool ForwardedSecure(const TParsedRequest& req, const std::string& remote, const TAddressRanges& trusted) {
  if (!trusted.Contains(remote)) return false;
  std::string_view proto;
  for (const auto& f : req)
    if (SameText(Sv(f.name_string()), "x-forwarded-proto")) proto = Sv(f.value());
  if (const std::size_t comma = proto.rfind(','); comma != std::string_view::npos) proto = proto.substr(comma + 1);
  return SameText(TrimSpaces(proto), "https");
}

THttpRequest MakeRequest(TParsedRequest& req, std::string remote, const TAddressRanges& trusted) {
  THttpRequest r;
  r.Method = std::string(req.method_string());
  r.Target = std::string(req.target());
  std::string_view target = r.Target;
  // Absolute form ("http://host/path") is reduced to its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && SameText(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      std::size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  std::size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  std::size_t q = target.find('?');
  r.Path = PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) r.Query = std::string(target.substr(q + 1));
  for (const auto& f : req) r.Headers.emplace_back(LowerCase(Sv(f.name_string())), std::string(f.value()));
  r.Body = std::move(req.body());
  r.Secure = ForwardedSecure(req, remote, trusted);
  if (trusted.Contains(remote)) {
    std::vector<std::string_view> forwardedFor;
    for (const auto& [name, value] : r.Headers)
      if (name == "x-forwarded-for") forwardedFor.push_back(value);
    r.ClientAddress = ForwardedClient(remote, forwardedFor, trusted);
  } else {
    r.ClientAddress = remote;
  }
  r.RemoteAddress = std::move(remote);
  return r;
}

}  // namespace

THttpReadResult ReadHttpRequest(std::string_view bytes, const THttpServerOptions& options) {
  THttpReadResult result;
  TRequestParser parser;
  SetLimits(parser, options);
  beast::flat_buffer buffer(BufferLimit(options));
  std::size_t taken = 0;  // bytes moved into the buffer so far
  std::size_t headerFields = 0;
  bool headChecked = false;
  auto refuse = [&](http::status status) {
    result.Outcome = THttpReadResult::TOutcome::Refused;
    result.Status = static_cast<int>(status);
    return result;
  };
  while (!parser.is_done()) {
    beast::error_code ec;
    std::size_t used = 0;
    if (buffer.size() > 0) {
      used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) ec = {};
    }
    if (ec) {
      auto status = ReadErrorStatus(ec, parser.is_header_done());
      return refuse(status ? *status : http::status::bad_request);
    }
    if (parser.is_header_done() && !headChecked) {
      headChecked = true;
      if (auto refusal = HeadRefusal(parser.get(), taken - buffer.size(), options)) return refuse(*refusal);
      headerFields = FieldCount(parser.get());
      continue;
    }
    if (parser.is_done()) break;
    if (used > 0) continue;
    // The parser wants more than the buffer holds: read, as a socket would.
    if (taken == bytes.size()) return result;
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) return refuse(*ReadErrorStatus(http::error::buffer_overflow, parser.is_header_done()));
    const std::size_t n = std::min(room, bytes.size() - taken);
    auto space = buffer.prepare(n);
    std::copy_n(bytes.data() + taken, n, static_cast<char*>(space.data()));
    buffer.commit(n);
    taken += n;
  }
  if (FieldCount(parser.get()) != headerFields) return refuse(http::status::bad_request);
  result.Outcome = THttpReadResult::TOutcome::Complete;
  result.Consumed = taken - buffer.size();
  result.KeepAlive = parser.get().keep_alive();
  result.Request = MakeRequest(parser.get(), {}, TAddressRanges());
  return result;
}

// ---------------------------------------------------------------------------
// The server

namespace {

class TConnection;

// What a connection is doing, for the limits of the table (see Http.h).
enum class TPhase { Idle, Receiving, Serving };

struct TAddressState;

// A connection's place in the table. Guarded by the server's ConnLock.
struct TSlot {
  std::weak_ptr<TConnection> Connection;
  TAddressState* Address = nullptr;  // null for a trusted proxy, or once let go
  TPhase Phase = TPhase::Idle;
  bool Held = false;  // counted in the table; false once closed to make room
  std::list<TSlot*>::iterator IdlePos;     // in TServerState::Idle, while idle
  std::list<TSlot*>::iterator AddressPos;  // in its address's Idle or Receiving list
};

// The places one client address holds. Guarded by the server's ConnLock.
struct TAddressState {
  std::string Key;
  int Held = 0;
  std::list<TSlot*> Idle;       // least recently idle first
  std::list<TSlot*> Receiving;  // receiving the longest first
};

// The pool's threads as the executor of the tasks that answer requests.
class TPoolExecutor : public TTaskExecutor {
 public:
  explicit TPoolExecutor(asio::io_context& io) : FIo(io) {}
  void Post(std::function<void()> work) override { asio::post(FIo, std::move(work)); }
  std::function<void()> PostAt(std::chrono::steady_clock::time_point when, std::function<void()> work) override {
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(FIo), when);
    timer->async_wait([timer, work = std::move(work)](beast::error_code ec) {
      if (!ec) work();
    });
    return [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
  }
  // A live task counts as work of the pool, so its threads wait for it.
  void TaskStarted() override { FIo.get_executor().on_work_started(); }
  void TaskEnded() override { FIo.get_executor().on_work_finished(); }

 private:
  asio::io_context& FIo;
};

struct TServerState {
  THttpServerOptions Options;
  TAddressRanges Trusted;
  THttpAsyncHandler Handler;

  // Declared before the io_context: connections still queued in it when it is
  // destroyed unregister themselves through this lock.
  std::mutex ConnLock;
  bool Stopping = false;
  int Capacity = 0;  // places of the table, set by Start
  int Held = 0;      // places taken
  int Receiving = 0;  // of those, receiving a request
  std::unordered_map<TConnection*, std::weak_ptr<TConnection>> Connections;  // every one alive, for Stop
  std::unordered_map<std::string, TAddressState> PerAddress;  // by client key
  std::list<TSlot*> Idle;  // every idle connection, least recently idle first

  asio::io_context Io;
  TPoolExecutor Executor{Io};
  std::optional<tcp::acceptor> Acceptor;
  std::optional<asio::steady_timer> RetryTimer;
  std::vector<std::thread> Threads;
  std::uint16_t BoundPort = 0;
  bool Running = false;

  TServerState(THttpServerOptions options, THttpAsyncHandler handler)
      : Options(std::move(options)), Trusted(Options.TrustedProxies), Handler(std::move(handler)) {}

  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  // The client state of `key`, made when new.
  TAddressState& AddressOf(const std::string& key) {
    TAddressState& a = PerAddress[key];
    if (a.Key.empty()) a.Key = key;
    return a;
  }

  // REQUIRES (the members below): ConnLock is held. Connections let go of
  // are added to `closing`, for the caller to close once it has unlocked.
  //
  // Takes a place for a new connection from `key` ("" = a trusted proxy),
  // making room as Http.h says; false when none can be had.
  bool Admit(TSlot& slot, const std::string& key, std::vector<std::shared_ptr<TConnection>>& closing);
  // Moves the connection to `phase`; false when it has been let go (or the
  // server is stopping and it would wait for another request), and it must
  // close.
  bool Enter(TSlot& slot, TPhase phase, std::vector<std::shared_ptr<TConnection>>& closing);
  // Takes the slot out of the table's counts and lists.
  void Release(TSlot& slot);
  // Releases the slot and adds its connection to `closing`.
  void LetGo(TSlot& slot, std::vector<std::shared_ptr<TConnection>>& closing);

  int PerAddressLimit() const {
    return Options.MaxConnectionsPerAddress > 0 ? Options.MaxConnectionsPerAddress : std::numeric_limits<int>::max();
  }
  int ReceivingLimit() const {
    return Options.MaxReceivingPerAddress > 0 ? Options.MaxReceivingPerAddress : std::numeric_limits<int>::max();
  }
};

void CloseAll(std::vector<std::shared_ptr<TConnection>>& closing);

void TServerState::Release(TSlot& slot) {
  if (!slot.Held) return;
  slot.Held = false;
  --Held;
  if (slot.Phase == TPhase::Idle) Idle.erase(slot.IdlePos);
  if (slot.Phase == TPhase::Receiving) --Receiving;
  if (TAddressState* a = slot.Address) {
    if (slot.Phase == TPhase::Idle) a->Idle.erase(slot.AddressPos);
    if (slot.Phase == TPhase::Receiving) a->Receiving.erase(slot.AddressPos);
    if (--a->Held == 0) {
      // No slot points at it any more.
      const std::string key = a->Key;
      PerAddress.erase(key);
    }
    slot.Address = nullptr;
  }
}

void TServerState::LetGo(TSlot& slot, std::vector<std::shared_ptr<TConnection>>& closing) {
  Release(slot);
  if (auto c = slot.Connection.lock()) closing.push_back(std::move(c));
}

bool TServerState::Admit(TSlot& slot, const std::string& key, std::vector<std::shared_ptr<TConnection>>& closing) {
  if (Stopping) return false;
  TAddressState* address = nullptr;
  if (!key.empty()) {
    address = &AddressOf(key);
    if (address->Held >= PerAddressLimit()) {
      if (address->Idle.empty()) return false;
      LetGo(*address->Idle.front(), closing);
      address = &AddressOf(key);  // letting go may have dropped it, holding none
    }
  }
  if (Held >= Capacity) {
    TSlot* victim = address && !address->Idle.empty() ? address->Idle.front() : Idle.empty() ? nullptr : Idle.front();
    if (victim == nullptr) {
      if (address && address->Held == 0) PerAddress.erase(key);
      return false;
    }
    LetGo(*victim, closing);
    if (!key.empty()) address = &AddressOf(key);
  }
  slot.Held = true;
  slot.Phase = TPhase::Idle;
  slot.Address = address;
  ++Held;
  slot.IdlePos = Idle.insert(Idle.end(), &slot);
  if (address) {
    ++address->Held;
    slot.AddressPos = address->Idle.insert(address->Idle.end(), &slot);
  }
  return true;
}

bool TServerState::Enter(TSlot& slot, TPhase phase, std::vector<std::shared_ptr<TConnection>>& closing) {
  if (!slot.Held) return false;
  if (phase == TPhase::Idle && Stopping) return false;
  if (slot.Phase == phase) return true;
  TAddressState* a = slot.Address;
  // Out of the old phase's lists...
  if (slot.Phase == TPhase::Idle) {
    Idle.erase(slot.IdlePos);
    if (a) a->Idle.erase(slot.AddressPos);
  } else if (slot.Phase == TPhase::Receiving) {
    --Receiving;
    if (a) a->Receiving.erase(slot.AddressPos);
  }
  slot.Phase = phase;
  // ...and into the new one's.
  if (phase == TPhase::Idle) {
    slot.IdlePos = Idle.insert(Idle.end(), &slot);
    if (a) slot.AddressPos = a->Idle.insert(a->Idle.end(), &slot);
  } else if (phase == TPhase::Receiving) {
    ++Receiving;
    if (a) {
      // A client may keep only so many requests coming in slowly: its
      // slowest makes room.
      if (static_cast<int>(a->Receiving.size()) >= ReceivingLimit()) LetGo(*a->Receiving.front(), closing);
      slot.AddressPos = a->Receiving.insert(a->Receiving.end(), &slot);
    }
  }
  return true;
}

class TConnection : public std::enable_shared_from_this<TConnection> {
 public:
  TConnection(TServerState& server, tcp::socket&& socket, std::string remote)
      : FServer(server),
        FStream(std::move(socket)),
        FTimer(FStream.get_executor()),
        FBuffer(BufferLimit(server.Options)),
        FRemote(std::move(remote)) {}
  ~TConnection() {
    std::lock_guard lock(FServer.ConnLock);
    FServer.Release(FSlot);
    FServer.Connections.erase(this);
  }

  // REQUIRES: the server's ConnLock is held.
  TSlot& Slot() { return FSlot; }

  void Start() {
    asio::dispatch(FStream.get_executor(),
                   [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // Answers a connection that found no place with a bodiless 503, without
  // blocking the pool, and closes it. REQUIRES: not started.
  void Refuse() {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    beast::error_code e;
    FStream.non_blocking(true, e);
    FStream.write_some(asio::buffer(kBusy.data(), kBusy.size()), e);
    FClosed = true;
    FStream.shutdown(tcp::socket::shutdown_both, e);
    FStream.close(e);
  }

  // May be called from any thread.
  void PostClose() {
    asio::post(FStream.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  using TParser = TRequestParser;

  std::chrono::milliseconds HeadTimeout() const {
    return std::chrono::milliseconds(std::max(1, FServer.Options.HeadTimeoutMs));
  }
  std::chrono::milliseconds ReadTimeout() const {
    return std::chrono::milliseconds(std::max(1, FServer.Options.ReadTimeoutMs));
  }
  std::chrono::milliseconds IdleTimeout() const {
    return std::chrono::milliseconds(std::max(1, FServer.Options.IdleTimeoutMs));
  }

  // Moves to `phase` in the table; false when the connection was let go to
  // make room (or must not wait for another request) and is now closed.
  bool Enter(TPhase phase, bool* stopping = nullptr) {
    std::vector<std::shared_ptr<TConnection>> closing;
    bool held;
    {
      std::lock_guard lock(FServer.ConnLock);
      held = FServer.Enter(FSlot, phase, closing);
      if (stopping) *stopping = FServer.Stopping;
    }
    CloseAll(closing);
    if (!held) Close();
    return held;
  }

  // Between requests the connection may stay silent for the idle timeout.
  // A head must then be complete within the head timeout of its first byte,
  // and a new connection's first head within the head timeout of its start,
  // so a client that sends a byte now and then cannot hold the connection.
  void WaitForRequest() {
    if (FClosed) return;
    if (FFirst) FHeadDeadline = std::chrono::steady_clock::now() + HeadTimeout();
    if (FBuffer.size() > 0) return OnBytes();
    SetDeadline(FFirst ? FHeadDeadline : std::chrono::steady_clock::now() + IdleTimeout());
    FStream.async_read_some(
        FBuffer.prepare(4096),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          if (ec) return self->Close();
          self->FBuffer.commit(n);
          self->OnBytes();
        });
  }

  // A request has begun. A head that came whole is read at once; one still
  // coming counts against its address's connections receiving.
  void OnBytes() {
    const std::string_view bytes(static_cast<const char*>(FBuffer.data().data()), FBuffer.size());
    if (bytes.find("\r\n\r\n") == std::string_view::npos && !Enter(TPhase::Receiving)) return;
    ReadHeader();
  }

  void ReadHeader() {
    if (!FFirst) FHeadDeadline = std::chrono::steady_clock::now() + HeadTimeout();
    FParser.emplace();
    SetLimits(*FParser, FServer.Options);
    SetDeadline(FHeadDeadline);
    http::async_read_header(FStream, FBuffer, *FParser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t headBytes) {
                              if (ec) return self->OnReadError(ec);
                              self->OnHeader(headBytes);
                            });
  }

  void OnHeader(std::size_t headBytes) {
    const auto& req = FParser->get();
    if (auto refusal = HeadRefusal(req, headBytes, FServer.Options)) return SendError(*refusal, RefusalText(*refusal));
    FHeaderFields = FieldCount(req);
    if (!FParser->is_done() && SameText(TrimSpaces(Sv(req[http::field::expect])), "100-continue")) {
      FContinue.emplace(http::status::continue_, req.version());
      return http::async_write(FStream, *FContinue,
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->Close();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    if (FParser->is_done()) return OnRequest();
    // A body not yet here is a request still coming in.
    const auto length = FParser->content_length();
    if (!(length && *length <= FBuffer.size()) && !Enter(TPhase::Receiving)) return;
    FBodyStart = std::chrono::steady_clock::now();
    FBodyBytes = 0;
    ReadBodyPart();
  }

  // The body is read piece by piece, each piece earning the time for more
  // (see Http.h), so a body that trickles in is dropped early.
  void ReadBodyPart() {
    const auto rate = static_cast<std::uint64_t>(std::max(1, FServer.Options.MinBodyBytesPerSecond));
    const auto earned = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(FBodyBytes * 1000 / rate, static_cast<std::uint64_t>(ReadTimeout().count()))));
    SetDeadline(FBodyStart + std::min(ReadTimeout(), HeadTimeout() + earned));
    http::async_read_some(FStream, FBuffer, *FParser,
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return self->OnReadError(ec);
                            self->FBodyBytes += n;
                            if (self->FParser->is_done()) return self->OnRequest();
                            self->ReadBodyPart();
                          });
  }

  void OnReadError(beast::error_code ec) {
    const auto status = ReadErrorStatus(ec, FParser && FParser->is_header_done());
    if (!status) return Close();  // timeout, reset, shutdown: nobody to answer
    SendError(*status, RefusalText(*status));
  }

  void OnRequest() {
    const auto& req = FParser->get();
    // The parser adds the trailer fields of a chunked body to the header's.
    // Refused: they would arrive past the header limit, and after the fields
    // a proxy in front of us added, where they could pose as those
    // (X-Forwarded-For) or as a cookie.
    if (FieldCount(req) != FHeaderFields) return SendError(http::status::bad_request, "Bad Request");
    bool stopping = false;
    if (!Enter(TPhase::Serving, &stopping)) return;
    unsigned version = req.version();
    bool keepAlive = req.keep_alive() && !stopping;
    bool head = req.method() == http::verb::head;
    if (THttpStaticAnswer answer; StaticAnswerFor(req, answer))
      return WriteStatic(answer, version, keepAlive, head, ForwardedSecure(req, FRemote, FServer.Trusted));
    THttpRequest request = MakeRequest(FParser->get(), FRemote, FServer.Trusted);
    FParser.reset();
    const bool secure = request.Secure;
    // The answer goes out on this connection's strand, whichever thread
    // gives it; only the first counts.
    auto given = std::make_shared<std::atomic<bool>>(false);
    THttpRespond respond = [self = shared_from_this(), given, version, keepAlive, head, secure](THttpResponse answer) {
      if (given->exchange(true)) return;
      asio::dispatch(self->FStream.get_executor(),
                     [self, answer = std::move(answer), version, keepAlive, head, secure]() mutable {
                       self->Respond(std::move(answer), version, keepAlive, head, secure);
                     });
    };
    // The handler may answer much later (a sign-in waiting for its hash):
    // the deadline of reading the request no longer applies, and the one of
    // sending the answer starts when it comes.
    SetDeadline(std::chrono::steady_clock::now() + std::chrono::hours(24));
    try {
      FServer.Handler(std::move(request), respond);
    } catch (...) {
      THttpResponse failed;
      failed.Status = 0;  // answered with the generic 500
      respond(std::move(failed));
    }
  }

  // Sends the handler's answer: a 500 with a generic body instead when it is
  // not one the server may send.
  void Respond(THttpResponse answer, unsigned version, bool keepAlive, bool head, bool secure) {
    if (FClosed) return;
    try {
      if (answer.Status < 200 || answer.Status > 999)
        throw std::runtime_error("status out of range");
      FResponse.emplace();
      FResponse->version(version);
      FResponse->result(static_cast<unsigned>(answer.Status));
      for (auto& [name, value] : answer.Headers) {
        // A line break would let a value start a header or a body of its own.
        if (name.empty() || HasLineBreakOrNul(name) || HasLineBreakOrNul(value))
          throw std::runtime_error("malformed response header");
        // Framing belongs to the server.
        if (SameText(name, "content-length") || SameText(name, "transfer-encoding") || SameText(name, "connection"))
          continue;
        FResponse->insert(name, value);
      }
      if (secure && FResponse->count(http::field::strict_transport_security) == 0)
        FResponse->set(http::field::strict_transport_security, kHstsValue);
      FResponse->body() = std::move(answer.Body);
      FResponse->keep_alive(keepAlive);
      FResponse->prepare_payload();  // refuses a body on 204 and 304
    } catch (...) {
      // The handler's message may carry internals; the client learns nothing.
      FResponse.emplace(http::status::internal_server_error, version);
      SetPlainText(*FResponse, "Internal Server Error");
      if (secure) FResponse->set(http::field::strict_transport_security, kHstsValue);
      FResponse->keep_alive(keepAlive);
      FResponse->prepare_payload();
    }
    if (head) FResponse->body().clear();  // Content-Length still tells the size
    FFirst = false;
    Write(keepAlive);
  }

  // Whether the request is one for a static answer, read in place from the
  // parsed header: only GET and HEAD without a body, and only an origin-form
  // path without percent-encoding (anything else is the handler's to decode).
  bool StaticAnswerFor(const TParsedRequest& req, THttpStaticAnswer& answer) const {
    if (!FServer.Options.StaticAnswers) return false;
    if (req.method() != http::verb::get && req.method() != http::verb::head) return false;
    if (req.has_content_length() || req.chunked()) return false;
    std::string_view path = Sv(req.target());
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path.front() != '/' || path.find('%') != std::string_view::npos) return false;
    const THttpStaticRequest request{path, Sv(req[http::field::accept_encoding]), Sv(req[http::field::if_none_match])};
    return FServer.Options.StaticAnswers(request, answer);
  }

  // Sends a static answer straight from its memory, under the deadline that
  // was set for reading the request.
  void WriteStatic(const THttpStaticAnswer& answer, unsigned version, bool keepAlive, bool head, bool secure) {
    FParser.reset();
    FFirst = false;
    static constexpr std::string_view kStatus11 = "HTTP/1.1 200 OK\r\n", kStatus10 = "HTTP/1.0 200 OK\r\n";
    static constexpr std::string_view kSame11 = "HTTP/1.1 304 Not Modified\r\n",
                                      kSame10 = "HTTP/1.0 304 Not Modified\r\n";
    const bool same = answer.Status == 304;
    static constexpr std::string_view kClose = "Connection: close\r\n", kKeepAlive = "Connection: keep-alive\r\n";
    static constexpr std::string_view kHstsLine = "Strict-Transport-Security: max-age=31536000\r\n";
    static constexpr std::string_view kEnd = "\r\n";
    const std::string_view connection = !keepAlive ? kClose : version < 11 ? kKeepAlive : std::string_view();
    const std::array<asio::const_buffer, 6> buffers{
        asio::buffer(same ? (version < 11 ? kSame10 : kSame11) : (version < 11 ? kStatus10 : kStatus11)),
        asio::buffer(answer.Head),
        asio::buffer(secure ? kHstsLine : std::string_view()), asio::buffer(connection), asio::buffer(kEnd),
        asio::buffer(head || same ? std::string_view() : answer.Body)};
    asio::async_write(FStream, buffers, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      if (!keepAlive) return self->Shutdown();
      if (self->Enter(TPhase::Idle)) self->WaitForRequest();
    });
  }

  void Write(bool keepAlive) {
    SetDeadline(std::chrono::steady_clock::now() + ReadTimeout());
    http::async_write(FStream, *FResponse,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                        self->FResponse.reset();
                        if (ec) return self->Close();
                        if (!keepAlive) return self->Shutdown();
                        if (self->Enter(TPhase::Idle)) self->WaitForRequest();
                      });
  }

  // Answers a request that cannot be served and closes the connection.
  void SendError(http::status status, const char* text) {
    unsigned version = FParser && FParser->is_header_done() ? FParser->get().version() : 11;
    FParser.reset();
    FResponse.emplace(status, version);
    SetPlainText(*FResponse, text);
    FResponse->keep_alive(false);
    FResponse->prepare_payload();
    SetDeadline(std::chrono::steady_clock::now() + ReadTimeout());
    http::async_write(FStream, *FResponse,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->FResponse.reset();
                        if (ec) return self->Close();
                        self->Shutdown();
                      });
  }

  // Ends our side and reads what the client still sends for a short while:
  // closing with unread data would reset the connection and could destroy
  // the answer before the client has read it.
  void Shutdown() {
    beast::error_code ec;
    FStream.shutdown(tcp::socket::shutdown_send, ec);
    FBuffer.clear();
    SetDeadline(std::chrono::steady_clock::now() + std::min(ReadTimeout(), std::chrono::milliseconds(2000)));
    Drain();
  }

  void Drain() {
    FStream.async_read_some(FBuffer.prepare(std::size_t{16} * 1024),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->FBuffer.clear();
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

 public:
  void Close() {
    if (FClosed) return;
    FClosed = true;
    beast::error_code ec;
    FStream.shutdown(tcp::socket::shutdown_both, ec);
    FStream.close(ec);
    FTimer.cancel();
  }

 private:
  // Each state of the connection (waiting for a request, reading its head,
  // its body, sending the answer, draining) has one deadline; passing it
  // closes the connection, which ends whatever read or write is pending. One
  // timer serves them all: it is moved only for a deadline earlier than the
  // one it waits for, and on firing early for a deadline that has since been
  // put later it waits again, so a request costs at most one re-arm rather
  // than one per read or write.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) {
    FDeadline = deadline;
    if (FTimerWaiting && FTimer.expiry() <= deadline) return;
    FTimerWaiting = true;
    FTimer.expires_at(deadline);
    FTimer.async_wait([self = shared_from_this()](beast::error_code ec) { self->OnTimer(ec); });
  }

  void OnTimer(beast::error_code ec) {
    // Aborted: moved to an earlier deadline (another wait is pending) or closed.
    if (ec == asio::error::operation_aborted || FClosed) return;
    if (std::chrono::steady_clock::now() >= FDeadline) return Close();
    FTimerWaiting = false;
    SetDeadline(FDeadline);
  }

  static constexpr const char* kHstsValue = "max-age=31536000";

  TServerState& FServer;
  tcp::socket FStream;
  asio::steady_timer FTimer;  // the deadline of the current state; see SetDeadline
  beast::flat_buffer FBuffer;
  std::optional<TParser> FParser;
  std::optional<http::response<http::string_body>> FResponse;
  std::optional<http::response<http::empty_body>> FContinue;
  std::string FRemote;
  TSlot FSlot;  // guarded by the server's ConnLock
  std::chrono::steady_clock::time_point FHeadDeadline{};
  std::chrono::steady_clock::time_point FBodyStart{};
  std::chrono::steady_clock::time_point FDeadline{};
  std::uint64_t FBodyBytes = 0;  // of the body being read
  bool FTimerWaiting = false;  // a wait of FTimer is pending
  std::size_t FHeaderFields = 0;  // fields of the request's header, before any trailer
  bool FFirst = true;
  bool FClosed = false;
};

// Descriptors the process needs beside its connections: database files,
// pipes to helpers, logs and the like.
constexpr rlim_t kSpareFiles = 256;

std::string LimitText(rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); }

// The connections that the limit of open files allows, up to `wanted`. The
// soft limit is raised as far as the table needs and the hard limit allows;
// the log says what was set.
int ConnectionCapacity(int wanted) {
  wanted = std::max(1, wanted);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted) + kSpareFiles;
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  int capacity = wanted;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
    capacity = static_cast<int>(limit.rlim_cur > 2 * kSpareFiles ? limit.rlim_cur - kSpareFiles : limit.rlim_cur / 2);
  std::string line = "connections: up to " + std::to_string(capacity) + "; open files: " +
                     (before == limit.rlim_cur ? "" : "raised from " + LimitText(before) + " to ") +
                     LimitText(limit.rlim_cur) + " (hard limit " + LimitText(limit.rlim_max) + ")";
  if (capacity < wanted)
    line += ", too few for the " + std::to_string(wanted) + " connections asked for: raise the hard limit";
  // Said when something was set, or is short; a limit already wide enough
  // goes without a word.
  if (before != limit.rlim_cur || capacity < wanted) LibraryLog().Write(line);
  return std::max(1, capacity);
}

void CloseAll(std::vector<std::shared_ptr<TConnection>>& closing) {
  for (auto& c : closing) c->PostClose();
  closing.clear();
}

void TServerState::Accept() {
  Acceptor->async_accept(asio::make_strand(Io), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void TServerState::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !Acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors and the like: an idle connection gives up its
    // descriptor, and accepting starts again shortly rather than spin.
    std::vector<std::shared_ptr<TConnection>> closing;
    {
      std::lock_guard lock(ConnLock);
      if (!Idle.empty()) LetGo(*Idle.front(), closing);
    }
    CloseAll(closing);
    RetryTimer->expires_after(std::chrono::milliseconds(closing.empty() ? 50 : 5));
    RetryTimer->async_wait([this](beast::error_code e) {
      if (!e && Acceptor->is_open()) Accept();
    });
    return;
  }
  beast::error_code peerError;
  const auto peer = socket.remote_endpoint(peerError);
  std::string remote = peerError ? std::string() : peer.address().to_string();
  // A trusted proxy's connections carry many clients: no per-address limit.
  const std::string key = Trusted.Contains(remote) ? std::string() : ClientAddressKey(remote);
  auto connection = std::make_shared<TConnection>(*this, std::move(socket), std::move(remote));
  std::vector<std::shared_ptr<TConnection>> closing;
  bool admitted;
  {
    std::lock_guard lock(ConnLock);
    TSlot& slot = connection->Slot();
    slot.Connection = connection;
    admitted = Admit(slot, key, closing);
    if (admitted) Connections.emplace(connection.get(), connection);
  }
  CloseAll(closing);
  if (admitted) {
    connection->Start();
  } else {
    connection->Refuse();
  }
  Accept();
}

}  // namespace

struct THttpServer::Impl : TServerState {
  using TServerState::TServerState;
};

THttpServer::THttpServer(THttpServerOptions options, THttpAsyncHandler handler)
    : FImpl(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

THttpServer::THttpServer(THttpServerOptions options, THttpHandler handler)
    : THttpServer(std::move(options),
                  [handler = std::move(handler)](const THttpRequest& request, const THttpRespond& respond) {
                    respond(handler(request));
                  }) {}

TTaskExecutor& THttpServer::Executor() { return FImpl->Executor; }

THttpServer::~THttpServer() { Stop(); }

void THttpServer::Start() {
  Impl& s = *FImpl;
  if (s.Running) return;
  tcp::endpoint endpoint;
  try {
    beast::error_code ec;
    auto address = asio::ip::make_address(s.Options.Address, ec);
    if (ec) {
      tcp::resolver resolver(s.Io);
      auto results = resolver.resolve(s.Options.Address, std::to_string(s.Options.Port));
      if (results.empty()) throw Exception("Cannot resolve " + s.Options.Address);
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(address, s.Options.Port);
    }
    s.Io.restart();
    s.Acceptor.emplace(asio::make_strand(s.Io));
    s.Acceptor->open(endpoint.protocol());
    s.Acceptor->set_option(asio::socket_base::reuse_address(true));
    s.Acceptor->bind(endpoint);
    s.Acceptor->listen(asio::socket_base::max_listen_connections);
    s.BoundPort = s.Acceptor->local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    s.Acceptor.reset();
    throw Exception("Cannot listen on " + s.Options.Address + ":" + std::to_string(s.Options.Port) +
                    ": " + e.code().message());
  }
  s.RetryTimer.emplace(s.Acceptor->get_executor());
  const int capacity = ConnectionCapacity(s.Options.MaxConnections);
  {
    std::lock_guard lock(s.ConnLock);
    s.Stopping = false;
    s.Capacity = capacity;
  }
  s.Accept();
  int threads = s.Options.Threads > 0 ? s.Options.Threads
                                      : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < threads; ++i) {
    s.Threads.emplace_back([&s] {
      for (;;) {
        try {
          s.Io.run();
          return;
        } catch (...) {
          // Our completion handlers catch what they can; keep the pool alive.
        }
      }
    });
  }
  s.Running = true;
}

void THttpServer::Stop() {
  Impl& s = *FImpl;
  if (!s.Running) return;
  std::vector<std::shared_ptr<TConnection>> open;
  {
    std::lock_guard lock(s.ConnLock);
    s.Stopping = true;
    for (auto& [raw, weak] : s.Connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  asio::post(s.Acceptor->get_executor(), [&s] {
    beast::error_code ec;
    s.Acceptor->close(ec);
    s.RetryTimer->cancel();
  });
  for (auto& c : open) c->PostClose();
  open.clear();
  // With the acceptor and every connection closed the pool runs out of work;
  // a handler still running finishes its request first.
  for (auto& t : s.Threads) t.join();
  s.Threads.clear();
  s.RetryTimer.reset();
  s.Acceptor.reset();
  s.Running = false;
}

std::uint16_t THttpServer::Port() const { return FImpl->BoundPort; }

int THttpServer::Capacity() const {
  std::lock_guard lock(FImpl->ConnLock);
  return FImpl->Capacity;
}

THttpConnectionCounts THttpServer::Connections() const {
  std::lock_guard lock(FImpl->ConnLock);
  return {FImpl->Held, static_cast<int>(FImpl->Idle.size()), FImpl->Receiving};
}

}  // namespace quelm
