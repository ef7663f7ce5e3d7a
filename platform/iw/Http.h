// The HTTP server of the web layer, on Boost.Beast (kept out of this header).
//
// The server parses requests, enforces the limits below and hands each
// complete request to one handler function; the handler's response is sent
// back. Requests are served by a pool of threads; the handler must be safe to
// call from several threads at once (the web application serialises requests
// of one session itself).
//
// Thread safety: Start and Stop from one controlling thread; the handler is
// called from pool threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm {

struct THttpRequest {
  std::string Method;         // "GET", "POST", ...
  std::string Target;         // path and query, as sent
  std::string Path;           // the path part of Target, percent-decoded
  std::string Query;          // the query part of Target, without '?'
  std::vector<std::pair<std::string, std::string>> Headers;  // names lower-case
  std::string Body;
  std::string RemoteAddress;  // the peer's IP address
  bool Secure = false;        // served over TLS (directly or through a trusted proxy)

  // The value of the first header of that name (lower-case), or "".
  std::string Header(std::string_view lowerName) const;
  // The value of a cookie, or "".
  std::string Cookie(std::string_view name) const;
};

struct THttpResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  void SetHeader(std::string name, std::string value);
};

using THttpHandler = std::function<THttpResponse(const THttpRequest&)>;

struct THttpServerOptions {
  std::string Address = "127.0.0.1";
  std::uint16_t Port = 8080;          // 0 = any free port (see THttpServer::Port)
  int Threads = 4;
  std::size_t MaxHeaderBytes = 8 * 1024;
  std::size_t MaxBodyBytes = 1024 * 1024;
  int ReadTimeoutMs = 15000;          // to read one whole request
  int IdleTimeoutMs = 60000;          // keep-alive wait between requests
  int MaxConnections = 256;           // further connections are refused
  // Behind a TLS-terminating reverse proxy: requests count as Secure.
  bool BehindTlsProxy = false;
};

// Parses a form body or query string (application/x-www-form-urlencoded).
std::vector<std::pair<std::string, std::string>> ParseFormUrlEncoded(std::string_view text);
std::string UrlDecode(std::string_view text);

class THttpServer {
 public:
  THttpServer(THttpServerOptions options, THttpHandler handler);
  ~THttpServer();  // stops
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds and starts serving; raises Exception when the address cannot be
  // bound.
  void Start();
  // Stops accepting, closes the connections and joins the threads.
  void Stop();
  std::uint16_t Port() const;  // the bound port, once started

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace quelm
