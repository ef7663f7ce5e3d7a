// The HTTP server of the web layer, on Boost.Beast (kept out of this header).
//
// The server parses requests, enforces the limits below and hands each
// complete request to one handler function; the handler's response is sent
// back. Requests are served by a pool of threads; the handler must be safe to
// call from several threads at once (the web application serialises requests
// of one session itself).
//
// Requests are refused with 400 when an HTTP/1.1 request does not carry
// exactly one Host header (no request may carry two), when AllowedHosts is
// not empty and names none of the Host's value (the port aside, ASCII case
// ignored), or when their framing is ambiguous: a
// Transfer-Encoding other than a single "chunked", Transfer-Encoding together
// with Content-Length, Transfer-Encoding in an HTTP/1.0 request, or a chunked
// body followed by trailer fields. A header
// over MaxHeaderBytes is answered 431, a body over MaxBodyBytes 413 (as is a
// chunk size line longer than the server buffers); each of these closes the
// connection. A handler that throws, or answers a header
// value with a line break, yields a 500 with a generic body. A HEAD request
// is handed to the handler as it is, and its answer is sent with the headers
// (Content-Length included) of the body the handler gave, without the body.
//
// Connections are held in a table of MaxConnections places (fewer when the
// process may not open that many files: Start raises the soft limit of open
// files as far as the hard one allows, and says in the library's log what it
// set). A connection is idle while it waits for a request's first byte (a
// new connection, or a kept-alive one between requests), receiving until its
// request is complete, and serving while the answer is made and sent. One
// client address (an IPv6 /64 counting as one) holds at most
// MaxConnectionsPerAddress places, and at most MaxReceivingPerAddress of
// them receiving: beyond that its connection that has been receiving the
// longest is closed. When a new connection finds its address at its limit,
// or the table full, an idle connection is closed to make room (the
// address's own least recently used, else the table's); only when none is
// idle is the new connection answered with a bodiless 503 and closed. Idle
// connections cost a browser nothing but a new connection, while the others
// are bounded per address, so no few clients can hold every place.
//
// A new connection must send a complete request head within HeadTimeoutMs
// of its start, a kept-alive one within HeadTimeoutMs of its first byte,
// however slowly the bytes come. A body must keep coming: it may take
// HeadTimeoutMs plus one second for each MinBodyBytesPerSecond received, and
// never more than ReadTimeoutMs.
//
// Peers in TrustedProxies (addresses or CIDR ranges) are proxies, whose
// connections carry many clients: they are held to no per-address limit,
// their X-Forwarded-For names the client (THttpRequest::ClientAddress), and
// a request they mark "X-Forwarded-Proto: https" counts as Secure. The
// answer to a Secure request carries Strict-Transport-Security. From any
// other peer those headers are the client's own claims and count for
// nothing.
//
// Thread safety: Start and Stop from one controlling thread; the handler is
// called from pool threads (one per core unless Threads says otherwise), and
// an asynchronous handler's answer may come from any thread. Lifetime: the
// destructor stops the server; a handler still running, and a task of its
// executor, finishes first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm {

class TTaskExecutor;

struct THttpRequest {
  std::string Method;         // "GET", "POST", ...
  std::string Target;         // path and query, as sent
  std::string Path;           // the path part of Target, percent-decoded ('+' stays)
  std::string Query;          // the query part of Target, without '?'
  std::vector<std::pair<std::string, std::string>> Headers;  // names lower-case
  std::string Body;
  std::string RemoteAddress;  // the peer's IP address
  // The client: the peer, or for a request a trusted proxy passed on, the
  // address it forwarded for (see ForwardedClient in ClientAddress.h).
  std::string ClientAddress;
  bool Secure = false;        // came over TLS to a trusted proxy

  // The value of the first header of that name (lower-case), or "".
  std::string Header(std::string_view lowerName) const;
  // The value of a cookie, or "".
  std::string Cookie(std::string_view name) const;
};

struct THttpResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // Replaces the header of that name (compared without regard to case) or
  // adds it. A header that may repeat, such as Set-Cookie, is appended to
  // Headers directly. Content-Length, Transfer-Encoding and Connection are
  // set by the server when it sends the response; values given for them are
  // ignored.
  void SetHeader(std::string name, std::string value);
};

using THttpHandler = std::function<THttpResponse(const THttpRequest&)>;
// The answer to a request, given once, from any thread, whenever it is
// ready; calls after the first do nothing.
using THttpRespond = std::function<void(THttpResponse)>;
// A handler that may answer later: it is handed the request and how to
// answer it, and returns at once, so that a request waiting for something
// (a password hash, a turn to write) holds no thread. Raising before it
// answered yields a 500 with a generic body.
using THttpAsyncHandler = std::function<void(THttpRequest request, THttpRespond respond)>;

// An answer kept in memory that outlives the server (an internal file):
// `Head` holds its header fields, each ending in CRLF, Content-Length
// included (but for a 304); the server adds the status line and Connection.
struct THttpStaticAnswer {
  int Status = 200;  // 200 or 304
  std::string_view Head;
  std::string_view Body;
};
// What a static answer may depend on: a plain path (no query, no
// percent-encoding) and the request's validators and codings, as sent.
struct THttpStaticRequest {
  std::string_view Path;
  std::string_view AcceptEncoding;
  std::string_view IfNoneMatch;
};
// Whether the request is for a static answer, and which. Called from pool
// threads at once; must not block.
using THttpStaticLookup = std::function<bool(const THttpStaticRequest& request, THttpStaticAnswer& answer)>;

struct THttpServerOptions {
  std::string Address = "127.0.0.1";
  std::uint16_t Port = 8080;          // 0 = any free port (see THttpServer::Port)
  int Threads = 0;                    // 0 = one per core
  std::size_t MaxHeaderBytes = std::size_t{8} * 1024;
  std::size_t MaxBodyBytes = std::size_t{1024} * 1024;
  int HeadTimeoutMs = 5000;           // to receive a request's head
  int ReadTimeoutMs = 15000;          // to receive its body, and to send the answer
  int IdleTimeoutMs = 60000;          // keep-alive wait between requests
  int MaxConnections = 10000;         // places of the connection table
  int MaxConnectionsPerAddress = 1000;  // per client address; 0 = no limit of its own
  int MaxReceivingPerAddress = 16;    // of those, receiving a request; 0 = no limit of its own
  int MinBodyBytesPerSecond = 1024;   // see above
  // Proxies in front of the server: IP addresses or CIDR ranges. The
  // constructor raises Exception for an entry that is neither.
  std::vector<std::string> TrustedProxies;
  // The Host values (without port) that requests may name; empty = any.
  std::vector<std::string> AllowedHosts;
  // GET and HEAD requests without a body for a path it knows are answered
  // from memory, without the handler and without copying the answer, within
  // the deadline of the request's head; anything it does not take (another
  // method, a query-less path it does not know, a percent-encoded or
  // absolute target) goes to the handler. Empty: every request does.
  THttpStaticLookup StaticAnswers;
};

// The value of cookie `name` in the value of a Cookie header ("a=1; b=2"),
// without quotes; "" when it holds none.
std::string CookieValue(std::string_view cookieHeader, std::string_view name);

// Parses a form body or query string (application/x-www-form-urlencoded)
// into its name/value pairs, in order; a field without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> ParseFormUrlEncoded(std::string_view text);
// Decodes one form-encoded value: "%XX" is the byte XX, '+' is a space; a '%'
// not followed by two hex digits stays as it is.
std::string UrlDecode(std::string_view text);

// How the places of a server's connection table are taken at one moment.
struct THttpConnectionCounts {
  int Held = 0;       // connections in the table
  int Idle = 0;       // of those, waiting for a request
  int Receiving = 0;  // receiving one
};

class THttpServer {
 public:
  THttpServer(THttpServerOptions options, THttpHandler handler);
  THttpServer(THttpServerOptions options, THttpAsyncHandler handler);
  ~THttpServer();  // stops
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds and starts serving; raises Exception when the address cannot be
  // bound.
  void Start();
  // The places of the connection table, once started: MaxConnections, or
  // fewer when the limit of open files does not allow that many.
  int Capacity() const;
  THttpConnectionCounts Connections() const;
  // Stops accepting, closes the connections and joins the threads.
  void Stop();
  std::uint16_t Port() const;  // the bound port, once started
  // The server's threads, for tasks (Tasks.h) that answer its requests:
  // while a task lives, Stop waits for it. Lives as long as the server.
  TTaskExecutor& Executor();

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace quelm
