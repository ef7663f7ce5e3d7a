#include <quelm/core/Mailer.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "core/internal/NetTransfer.h"
#include "core/internal/Sodium.h"

namespace quelm {

namespace {

constexpr std::string_view kLocalSpecials = "!#$%&'*+/=?^_`{|}~-";

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsLocalPart(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
    return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAsciiAlnum(c) || c == '.' || kLocalSpecials.find(c) != std::string_view::npos; });
}

bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view label = s.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), [](char c) { return IsAsciiAlnum(c) || c == '-'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool IsOneLine(std::string_view s) {
  return IsValidUtf8(s) &&
         std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool IsPrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// `text` as RFC 2047 encoded words (base64, UTF-8), each short enough for a
// folded header line, cut between characters; folded with CRLF and a space.
std::string EncodedWords(std::string_view text) {
  // 52 base64 characters a word: with "Subject: " the line stays within 78.
  constexpr std::size_t kChunk = 39;
  std::string out;
  while (!text.empty()) {
    std::size_t n = std::min(kChunk, text.size());
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + core_detail::ToBase64(text.substr(0, n), sodium_base64_VARIANT_ORIGINAL) + "?=";
    text.remove_prefix(n);
  }
  return out;
}

// A header value of free text: as it is where it is short plain ASCII,
// otherwise encoded words.
std::string HeaderText(std::string_view text) {
  if (text.size() <= 60 && IsPrintableAscii(text) && text.find("=?") == std::string_view::npos) return std::string(text);
  return EncodedWords(text);
}

// A display name: a phrase of plain words as it is, anything else encoded.
std::string DisplayName(std::string_view name) {
  const bool plain = name.size() <= 60 && std::all_of(name.begin(), name.end(), [](char c) {
                       return IsAsciiAlnum(c) || c == ' ' || kLocalSpecials.find(c) != std::string_view::npos;
                     });
  return plain ? std::string(name) : EncodedWords(name);
}

// RFC 5322's date, in UTC, with English names whatever the locale.
std::string MailDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm u {};
  gmtime_r(&seconds, &u);
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[u.tm_wday], u.tm_mday,
                kMonths[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
  return out;
}

// The text with CRLF line ends, base64-encoded in lines of 76.
std::string Body(std::string_view text) {
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r')
      crlf += "\r\n";
    else
      crlf += text[i];
  }
  const std::string encoded = core_detail::ToBase64(crlf, sodium_base64_VARIANT_ORIGINAL);
  std::string out;
  for (std::size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\r\n";
  return out;
}

// "smtp://host[:port][/]" -> the address with its port settled.
std::string ServerUrl(const TzelMailSettings& s) {
  const bool tls = s.Server.starts_with("smtps://");
  if (!tls && !s.Server.starts_with("smtp://"))
    throw Exception("The mail server must be an smtp:// or smtps:// address.");
  std::string_view rest = std::string_view(s.Server).substr(tls ? 8 : 7);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) throw Exception("The mail server's address is not valid.");
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') throw Exception("The mail server's address is not valid.");
    port = rest.empty() ? std::string_view{} : rest.substr(1);
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      throw Exception("The mail server's address is not valid.");
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (!IsHostName(host)) throw Exception("The mail server's address is not valid.");
  }
  if (rest.find(':') != std::string_view::npos && port.empty()) throw Exception("The mail server's address is not valid.");
  int number = 0;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw Exception("The mail server's port is not valid.");
    if (s.Port != 0) throw Exception("The mail server's port is given twice: in the address and as Port.");
    number = std::stoi(std::string(port));
  } else {
    number = s.Port != 0 ? s.Port : (tls ? 465 : 587);
  }
  if (number < 1 || number > 65535) throw Exception("The mail server's port is not valid.");
  return std::string(tls ? "smtps://" : "smtp://") + std::string(host) + ":" + std::to_string(number);
}

}  // namespace

bool IsMailAddress(std::string_view address) {
  if (address.size() > 254) return false;
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
  return IsLocalPart(address.substr(0, at)) && IsHostName(address.substr(at + 1));
}

TzelMailer::TzelMailer(TzelMailSettings settings, TzelWallClock clock)
    : FSettings(std::move(settings)), FClock(std::move(clock)) {
  FUrl = ServerUrl(FSettings);
  if (!IsMailAddress(FSettings.Sender)) throw Exception("The mail sender must be a plain mail address.");
  if (!IsOneLine(FSettings.SenderName)) throw Exception("The mail sender's name must be one line of UTF-8 text.");
  const auto bounded = [](std::chrono::milliseconds t) { return t.count() > 0 && t <= std::chrono::minutes(5); };
  if (!bounded(FSettings.ConnectTimeout) || !bounded(FSettings.TotalTimeout))
    throw Exception("The mail server's time-outs must be above zero and at most five minutes.");
  if (!FSettings.LoginFile.empty()) {
    if (!FUrl.starts_with("smtps://") && !FSettings.RequireStartTls)
      throw Exception("A login to the mail server is only sent over TLS: use smtps:// or require STARTTLS.");
    std::ifstream in(FSettings.LoginFile);
    std::getline(in, FUser);
    std::getline(in, FPassword);
    for (std::string* line : {&FUser, &FPassword})
      if (line->ends_with('\r')) line->pop_back();
    if (!in && !in.eof()) FUser.clear();
    if (FUser.empty() || FPassword.empty())
      throw Exception("The mail server's login file must hold a user name and a password on two lines: " +
                      FSettings.LoginFile);
  }
  core_detail::NeedSodium();
}

std::string TzelMailer::Compose(const TzelMailMessage& message) const {
  if (!IsMailAddress(message.To)) throw EMailError("The mail's recipient is not a plain mail address.");
  if (!IsOneLine(message.Subject)) throw EMailError("The mail's subject must be one line of UTF-8 text.");
  if (!IsValidUtf8(message.Text)) throw EMailError("The mail's text must be UTF-8.");
  const std::string domain = FSettings.Sender.substr(FSettings.Sender.find('@') + 1);
  std::string from = FSettings.Sender;
  if (!FSettings.SenderName.empty()) from = DisplayName(FSettings.SenderName) + " <" + from + ">";
  return "Date: " + MailDate(WallNow(FClock)) + "\r\n" +
         "From: " + from + "\r\n" +
         "To: " + message.To + "\r\n" +
         "Subject: " + HeaderText(message.Subject) + "\r\n" +
         "Message-ID: <" + core_detail::RandomToken(16) + "@" + domain + ">\r\n" +
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=UTF-8\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         Body(message.Text);
}

void TzelMailer::Send(const TzelMailMessage& message) const {
  core_detail::TSmtpDelivery delivery;
  delivery.Url = FUrl;
  delivery.RequireStartTls = FSettings.RequireStartTls;
  delivery.UserName = FUser;
  delivery.Password = FPassword;
  delivery.From = FSettings.Sender;
  delivery.To = {message.To};
  delivery.Message = Compose(message);
  core_detail::TTransferLimits limits;
  limits.CaFile = FSettings.CaFile;
  limits.ConnectTimeout = FSettings.ConnectTimeout;
  limits.TotalTimeout = FSettings.TotalTimeout;
  try {
    core_detail::SmtpSend(delivery, limits);
  } catch (const core_detail::ETransferError& e) {
    throw EMailError("The mail could not be sent.", e.what());
  }
}

}  // namespace quelm
