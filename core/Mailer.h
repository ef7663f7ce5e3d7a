// Mail from the application to one person: a short text message, handed to
// the organisation's SMTP server for delivery.
//
// The server is named by an smtp:// or smtps:// address. smtps:// speaks TLS
// from the start; smtp:// upgrades with STARTTLS, and by default refuses to
// go on when the server offers none. Certificates are verified (against the
// system's authorities, or CaFile). A login, where the server wants one, is
// read from a file when the mailer is made, and is only ever sent over TLS.
// Each transfer is bounded in time.
//
// Messages are built so that no value can add a header or end one early:
// the recipient must be a plain address, and subject and sender name are
// one line of UTF-8 (control characters are refused); they are written as
// RFC 2047 encoded words where they are not plain ASCII. The text goes as
// text/plain in UTF-8, base64-encoded, with a Date and a Message-ID of its
// own. No error's message or detail holds the message's subject or text (a
// reset link, say) or the login.
//
// Thread safety: Compose and Send may be called from any thread at once.
// Lifetime: a plain object with no references to others.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <quelm/core/WallClock.h>
#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

struct TzelMailSettings {
  // "smtp://mail.example.com" or "smtps://mail.example.com", optionally with
  // ":port". Nothing else: no user, path or query.
  std::string Server;
  // The port when the address names none; 0 = 587 for smtp://, 465 for
  // smtps://. Giving a port in both places is refused.
  int Port = 0;
  // smtp:// only: whether the message may go in the clear when the server
  // offers no STARTTLS.
  bool RequireStartTls = true;
  std::string Sender;      // the From address
  std::string SenderName;  // shown beside it; may be empty
  // A file with the user name on its first line and the password on its
  // second; empty = no login.
  std::string LoginFile;
  std::string CaFile;  // authorities to trust instead of the system's (PEM)
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::milliseconds TotalTimeout{30000};
};

struct TzelMailMessage {
  std::string To;       // one address
  std::string Subject;  // one line of UTF-8
  std::string Text;     // UTF-8; lines may end in LF or CRLF
};

// A message that could not be built or sent. The message says which, in
// words fit for a log; Detail() is the server's or the network's account.
class EMailError : public Exception {
 public:
  EMailError(const std::string& message, std::string detail = {}) : Exception(message), FDetail(std::move(detail)) {}
  const std::string& Detail() const { return FDetail; }

 private:
  std::string FDetail;
};

// Whether `address` is a plain mail address: local@domain in ASCII, the
// local part of letters, digits, dots (not first, last or twice in a row)
// and !#$%&'*+/=?^_`{|}~-, the domain of letters, digits and hyphens in
// dot-separated labels; at most 254 bytes. Quoted local parts, comments and
// address literals are not accepted.
bool IsMailAddress(std::string_view address);

class TzelMailer {
 public:
  // REQUIRES: Server as described above; Sender a plain address; SenderName
  // one line of UTF-8; time-outs above zero and at most five minutes;
  // LoginFile, when set, readable with a user name and a password; a login
  // only with smtps:// or RequireStartTls. Otherwise raises Exception, whose
  // message never holds the login.
  explicit TzelMailer(TzelMailSettings settings, TzelWallClock clock = {});

  // The message as it goes to the server, CRLF line ends. Raises EMailError
  // when the recipient is not a plain address, or the subject or text break
  // the rules above.
  std::string Compose(const TzelMailMessage& message) const;
  // Composes the message and hands it to the server. Raises EMailError
  // (with the server's or the network's account in Detail()).
  void Send(const TzelMailMessage& message) const;

 private:
  TzelMailSettings FSettings;
  TzelWallClock FClock;
  std::string FUrl;  // scheme, host and port
  std::string FUser, FPassword;
};

}  // namespace quelm
