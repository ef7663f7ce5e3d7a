// A plain HTTP/1.1 client over a loopback socket, so tests see exactly the
// bytes a server sends, and a browser session on top of it that carries the
// session cookie and the token and serial of the last page.
// Thread safety: one object per thread. Lifetime: a connection closes its
// socket when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::test_support {

struct THttpReply {
  int Status = -1;  // -1: the connection closed without an answer
  std::map<std::string, std::string> Headers;  // names lower-case; the first of a repeated name
  std::vector<std::string> SetCookies;         // every Set-Cookie value, in order
  std::string Body;  // chunked bodies come decoded
  std::string Header(const std::string& name) const;
};

// One connection to 127.0.0.1; sends and receives time out (after ten
// seconds unless told), so a broken server fails the test instead of
// hanging it.
class TLoopbackConnection {
 public:
  // From `from` (another loopback address such as "127.0.0.2", to play
  // another client), or from the system's choice when null. Raises
  // std::runtime_error when nothing listens on the port.
  explicit TLoopbackConnection(std::uint16_t port, const char* from = nullptr,
                               std::chrono::seconds timeout = std::chrono::seconds(10));
  ~TLoopbackConnection();
  TLoopbackConnection(const TLoopbackConnection&) = delete;
  TLoopbackConnection& operator=(const TLoopbackConnection&) = delete;

  // Sends all of `data`; stops quietly when the server has closed (the reply
  // tells).
  void Send(std::string_view data);
  // The next reply. `withBody` false: the reply to a HEAD request, whose
  // Content-Length is not followed by a body. A reply framed neither by
  // length nor by chunks runs to the end of the connection.
  THttpReply Read(bool withBody = true);
  // True when the server closes the connection (rather than the wait timing out).
  bool ClosedByServer();

 private:
  bool Fill();
  void ReadChunked(std::string& body);

  int FFd = -1;
  std::string FBuffer;
};

// %XX for every byte but letters, digits and "-_.".
std::string UrlEncode(std::string_view s);

// One request on a fresh connection ("Connection: close"), with `cookie`
// ("name=value") when not empty and a form-encoded `body` on POST, from the
// loopback address `from` when given, waiting `timeout` at most for each
// send and receive.
THttpReply Fetch(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& cookie = {}, const std::string& body = {}, const char* from = nullptr,
                 std::chrono::seconds timeout = std::chrono::seconds(10));

// The value of the hidden input `name` of a page, "" when there is none.
std::string HiddenValue(const std::string& html, const std::string& name);

// A browser on a page server: what it holds is public so a test can forge
// or replay it.
struct TWebSession {
  explicit TWebSession(std::uint16_t port = 0) : Port(port) {}

  std::uint16_t Port;
  std::string From;    // the loopback address the browser connects from; "" = the system's choice
  std::chrono::seconds Timeout{10};  // for each send and receive
  std::string Cookie;  // "name=value" of the last session cookie the server set
  // The other cookies the server set (name -> value), sent along with it:
  // kept across sign-ins, as a browser keeps them.
  std::map<std::string, std::string> Cookies;
  std::string Token;   // __token of the last page
  std::string Serial;  // __serial of the last page
  std::string Page;    // the last page
  int Status = 0;      // of the last reply

  // GET `target` with the cookie. Cookie, token, serial and page follow a
  // 200 answer.
  THttpReply Get(const std::string& target = "/");
  // Posts a click on `event` of the last page to "/", as the page's script
  // does; `extra` is appended as it is ("&edName=...", already encoded).
  // Cookie, token, serial and page follow a 200 answer.
  THttpReply Post(const std::string& event, const std::string& param = {}, const std::string& extra = {});
  // Posts an event of type `type` to `target` and remembers nothing but the
  // status: for asynchronous requests, whose answer is no page.
  THttpReply Send(const std::string& target, const std::string& event, const std::string& type,
                  const std::string& param = {}, const std::string& extra = {});

 private:
  std::string Fields(const std::string& event, const std::string& type, const std::string& param,
                     const std::string& extra) const;
  std::string CookieHeader() const;
  void Remember(const THttpReply& reply);
};

}  // namespace quelm::test_support
