// The transfers that the core's clients of outside services make, over
// libcurl, which no other file includes: HTTPS requests to an identity
// provider and the delivery of one message to an SMTP server.
//
// Every transfer verifies the peer's certificate and host name (against the
// system's authorities, or the CaFile given), follows no redirect, speaks
// only the protocols it is for, and is bounded in time (connecting, and the
// whole transfer) and in the size of what it reads. Nothing sent (a secret,
// a code, a message) ever appears in an error's text, which holds libcurl's
// description of what failed.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm::core_detail {

// A transfer that did not complete: no connection, a certificate refused, a
// time-out, an answer over the size bound, a refusal by the mail server.
class ETransferError : public Exception {
 public:
  explicit ETransferError(const std::string& message) : Exception(message) {}
};

struct TTransferLimits {
  std::string CaFile;  // authorities to trust instead of the system's; empty = the system's
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds TotalTimeout{15000};
  std::size_t MaxResponseBytes = std::size_t{256} * 1024;
};

struct THttpAnswer {
  long Status = 0;
  std::string ContentType;
  std::string Body;
};

// One HTTPS request: a GET, or with `formBody` a POST of
// application/x-www-form-urlencoded. `headers` are whole header lines
// ("Authorization: Basic ..."). Any HTTP status is an answer; raises
// ETransferError when none came. REQUIRES: url starts with "https://".
THttpAnswer HttpsGet(const std::string& url, const std::vector<std::string>& headers, const TTransferLimits& limits);
THttpAnswer HttpsPost(const std::string& url, const std::vector<std::string>& headers, const std::string& formBody,
                      const TTransferLimits& limits);

// `text` with every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded, for a
// query or form value.
std::string UrlEscape(std::string_view text);

struct TSmtpDelivery {
  std::string Url;              // "smtp://host:port" or "smtps://host:port"
  bool RequireStartTls = true;  // smtp:// only: refuse to go on in the clear
  std::string UserName;         // empty = no login
  std::string Password;
  std::string From;             // the envelope's sender address
  std::vector<std::string> To;  // the envelope's recipients
  std::string Message;          // the whole message, CRLF line ends
};

// Hands the message to the server. Raises ETransferError when the server
// cannot be reached, refuses TLS or the login, or refuses the message or a
// recipient.
void SmtpSend(const TSmtpDelivery& delivery, const TTransferLimits& limits);

}  // namespace quelm::core_detail
