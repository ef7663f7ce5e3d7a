// Form-urlencoded bodies and cookie headers, as the server decodes them.
// The input is a form body; then, after the first NUL byte if any, a cookie
// header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quelm/platform/iw/Http.h>

#include "tests/fuzz/FuzzCheck.h"

namespace {

using quelm::fuzz::Require;
using TFields = std::vector<std::pair<std::string, std::string>>;

// The browser's encoding: unreserved bytes as they are, a space as '+',
// everything else as %XX.
std::string Encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const TFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += Encode(name) + "=" + Encode(value);
  }
  return out;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// cookie-octet: printable ASCII other than space, '"', ',', ';' and '\'.
bool IsCookieOctet(char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
}

void CheckForm(std::string_view body) {
  const TFields fields = quelm::ParseFormUrlEncoded(body);
  std::size_t decoded = 0;
  for (const auto& [name, value] : fields) decoded += name.size() + value.size();
  Require(decoded <= body.size(), "decoding never lengthens a form");
  // Names without a value decode with an empty one, so the encoded form of
  // the fields says "name=" where the body said "name": the same fields.
  Require(quelm::ParseFormUrlEncoded(EncodeForm(fields)) == fields, "a decoded form re-encodes to the same fields");
  for (const auto& field : fields)
    Require(quelm::UrlDecode(Encode(field.second)) == field.second, "a value survives encoding and decoding");
}

void CheckCookies(std::string_view header) {
  // A well-formed pair put first is found whatever follows it.
  std::string name, value;
  for (char c : header) {
    if (IsTokenChar(c) && name.size() < 12) name += c;
    if (IsCookieOctet(c)) value += c;
  }
  if (name.empty()) name = "IWSESSION";
  quelm::THttpRequest first;
  first.Headers.emplace_back("cookie", name + "=" + value + "; " + std::string(header));
  Require(first.Cookie(name) == value, "the first pair of a name gives its value");
  quelm::THttpRequest quoted;
  quoted.Headers.emplace_back("cookie", name + "=\"" + value + "\";" + std::string(header));
  Require(quoted.Cookie(name) == value, "a quoted value comes without its quotes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quelm::fuzz::AsText(data, size);
  const std::size_t nul = input.find('\0');
  CheckForm(input.substr(0, nul));
  if (nul != std::string_view::npos) CheckCookies(input.substr(nul + 1));
  return 0;
}
