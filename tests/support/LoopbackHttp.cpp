#include "tests/support/LoopbackHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <stdexcept>

namespace quelm::test_support {
namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string TrimBlanks(const std::string& s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string THttpReply::Header(const std::string& name) const {
  auto it = Headers.find(name);
  return it == Headers.end() ? std::string() : it->second;
}

TLoopbackConnection::TLoopbackConnection(std::uint16_t port, const char* from, std::chrono::seconds timeout) {
  FFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (FFd < 0) throw std::runtime_error("socket failed");
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        ::bind(FFd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(FFd);
      throw std::runtime_error("bind failed");
    }
  }
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(FFd);
    throw std::runtime_error("connect failed");
  }
}

TLoopbackConnection::~TLoopbackConnection() { ::close(FFd); }

void TLoopbackConnection::Send(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(FFd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool TLoopbackConnection::Fill() {
  char chunk[16 * 1024];
  const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  FBuffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

THttpReply TLoopbackConnection::Read(bool withBody) {
  THttpReply reply;
  std::size_t end;
  while ((end = FBuffer.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return reply;
  const std::string head = FBuffer.substr(0, end);
  FBuffer.erase(0, end + 4);
  reply.Status = std::stoi(head.substr(9, 3));
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      const std::string name = Lower(line.substr(0, colon));
      reply.Headers.emplace(name, TrimBlanks(line.substr(colon + 1)));
      if (name == "set-cookie") reply.SetCookies.push_back(TrimBlanks(line.substr(colon + 1)));
    }
    pos = next;
  }
  // Informational answers, 204 and 304 carry no body, whatever they declare.
  if (!withBody || reply.Status / 100 == 1 || reply.Status == 204 || reply.Status == 304) return reply;
  if (Lower(reply.Header("transfer-encoding")) == "chunked") {
    ReadChunked(reply.Body);
  } else if (reply.Headers.count("content-length") != 0) {
    const std::size_t length = std::stoul(reply.Header("content-length"));
    while (FBuffer.size() < length)
      if (!Fill()) break;
    reply.Body = FBuffer.substr(0, length);
    FBuffer.erase(0, std::min(length, FBuffer.size()));
  } else {
    while (Fill()) {
    }
    reply.Body.swap(FBuffer);
  }
  return reply;
}

void TLoopbackConnection::ReadChunked(std::string& body) {
  auto line = [this](std::string& out) {
    std::size_t eol;
    while ((eol = FBuffer.find("\r\n")) == std::string::npos)
      if (!Fill()) return false;
    out = FBuffer.substr(0, eol);
    FBuffer.erase(0, eol + 2);
    return true;
  };
  for (std::string size; line(size);) {
    const std::size_t n = std::stoul(size, nullptr, 16);  // stops at a chunk extension
    if (n == 0) {
      for (std::string trailer; line(trailer) && !trailer.empty();) {
      }
      return;
    }
    while (FBuffer.size() < n + 2)
      if (!Fill()) break;
    body += FBuffer.substr(0, n);
    FBuffer.erase(0, std::min(n + 2, FBuffer.size()));
  }
}

bool TLoopbackConnection::ClosedByServer() {
  char c[4096];
  for (;;) {
    const ssize_t n = ::recv(FFd, c, sizeof c, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string UrlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
        c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

THttpReply Fetch(std::uint16_t port, const std::string& method, const std::string& target, const std::string& cookie,
                 const std::string& body, const char* from, std::chrono::seconds timeout) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  if (method == "POST")
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
  request += "\r\n" + body;
  TLoopbackConnection connection(port, from, timeout);
  connection.Send(request);
  return connection.Read(method != "HEAD");
}

std::string HiddenValue(const std::string& html, const std::string& name) {
  std::smatch m;
  const std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
  return std::regex_search(html, m, re) ? m[1].str() : std::string();
}

std::string TWebSession::CookieHeader() const {
  std::string header = Cookie;
  for (const auto& [name, value] : Cookies) header += (header.empty() ? "" : "; ") + name + "=" + value;
  return header;
}

THttpReply TWebSession::Get(const std::string& target) {
  THttpReply reply = Fetch(Port, "GET", target, CookieHeader(), {}, From.empty() ? nullptr : From.c_str(), Timeout);
  Remember(reply);
  return reply;
}

THttpReply TWebSession::Post(const std::string& event, const std::string& param, const std::string& extra) {
  THttpReply reply =
      Fetch(Port, "POST", "/", CookieHeader(), Fields(event, "click", param, extra), From.empty() ? nullptr : From.c_str(),
            Timeout);
  Remember(reply);
  return reply;
}

THttpReply TWebSession::Send(const std::string& target, const std::string& event, const std::string& type,
                             const std::string& param, const std::string& extra) {
  THttpReply reply =
      Fetch(Port, "POST", target, CookieHeader(), Fields(event, type, param, extra),
            From.empty() ? nullptr : From.c_str(), Timeout);
  Status = reply.Status;
  return reply;
}

std::string TWebSession::Fields(const std::string& event, const std::string& type, const std::string& param,
                                const std::string& extra) const {
  return "__token=" + UrlEncode(Token) + "&__serial=" + UrlEncode(Serial) + "&__event=" + UrlEncode(event) +
         "&__type=" + UrlEncode(type) + "&__param=" + UrlEncode(param) + extra;
}

void TWebSession::Remember(const THttpReply& reply) {
  Status = reply.Status;
  if (reply.Status != 200) return;
  for (const std::string& set : reply.SetCookies) {
    const std::string pair = set.substr(0, set.find(';'));
    const std::string name = pair.substr(0, pair.find('='));
    if (name.ends_with("IWSESSION"))
      Cookie = pair;
    else
      Cookies[name] = pair.substr(std::min(pair.size(), name.size() + 1));
  }
  Token = HiddenValue(reply.Body, "__token");
  Serial = HiddenValue(reply.Body, "__serial");
  Page = reply.Body;
}

}  // namespace quelm::test_support
