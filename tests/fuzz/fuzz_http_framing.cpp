// The bytes of a connection, read as the server reads a request: Beast's
// parser with our framing, trailer and limit checks. Small limits, so inputs
// of a few hundred bytes reach them.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/iw/internal/HttpFraming.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using quelm::THttpReadResult;
using quelm::THttpRequest;
using quelm::fuzz::Require;
using TOutcome = THttpReadResult::TOutcome;

constexpr std::size_t kMaxHead = 512;
constexpr std::size_t kMaxBody = 256;

quelm::THttpServerOptions Limits() {
  quelm::THttpServerOptions options;
  options.MaxHeaderBytes = kMaxHead;
  options.MaxBodyBytes = kMaxBody;
  return options;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::size_t Count(const THttpRequest& r, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(r.Headers.begin(), r.Headers.end(), [&](const auto& h) { return h.first == name; }));
}

// A chunked body ends with the last chunk and an empty line: "0[;ext]\r\n\r\n".
// Anything else before the final empty line is a trailer field.
bool EndsWithoutTrailer(std::string_view request) {
  if (request.size() < 5 || request.substr(request.size() - 4) != "\r\n\r\n") return false;
  std::string_view body = request.substr(0, request.size() - 4);
  std::size_t lineStart = body.rfind("\r\n");
  std::string_view last = lineStart == std::string_view::npos ? body : body.substr(lineStart + 2);
  std::size_t zeros = 0;
  while (zeros < last.size() && last[zeros] == '0') ++zeros;
  return zeros > 0 && (zeros == last.size() || last[zeros] == ';' || last[zeros] == ' ' || last[zeros] == '\t');
}

bool SameRequest(const THttpRequest& a, const THttpRequest& b) {
  return a.Method == b.Method && a.Target == b.Target && a.Path == b.Path && a.Query == b.Query &&
         a.Headers == b.Headers && a.Body == b.Body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = quelm::fuzz::AsText(data, size);
  const auto options = Limits();
  const THttpReadResult r = quelm::ReadHttpRequest(bytes, options);

  if (r.Outcome == TOutcome::Refused) {
    Require(r.Status == 400 || r.Status == 413 || r.Status == 431, "a refusal is 400, 413 or 431");
    return 0;
  }
  if (r.Outcome == TOutcome::Incomplete) return 0;

  Require(r.Consumed > 0 && r.Consumed <= size, "a request consumes bytes it was given");
  const std::string_view request = bytes.substr(0, r.Consumed);
  const std::size_t headEnd = request.find("\r\n\r\n");
  Require(headEnd != std::string_view::npos, "an accepted head ends with an empty line");
  Require(headEnd + 4 <= kMaxHead, "an accepted head is within the header limit");
  Require(r.Request.Body.size() <= kMaxBody, "an accepted body is within the body limit");

  const std::size_t te = Count(r.Request, "transfer-encoding");
  const std::size_t cl = Count(r.Request, "content-length");
  Require(te <= 1, "at most one Transfer-Encoding");
  Require(te == 0 || cl == 0, "never Transfer-Encoding and Content-Length at once");
  if (te == 1) {
    Require(Lower(Trim(r.Request.Header("transfer-encoding"))) == "chunked", "the only coding is chunked");
    Require(EndsWithoutTrailer(request), "a chunked body has no trailer");
  } else if (cl > 0) {
    const std::string header = r.Request.Header("content-length");
    const std::string_view value = Trim(header);
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size())
      Require(r.Request.Body.size() == length, "a body is as long as its Content-Length");
  } else {
    Require(r.Request.Body.empty() && headEnd + 4 == r.Consumed, "a request without framing has no body");
  }

  // The same request alone reads the same; one byte short of it is not yet a
  // request.
  const THttpReadResult alone = quelm::ReadHttpRequest(request, options);
  Require(alone.Outcome == TOutcome::Complete && alone.Consumed == r.Consumed && SameRequest(alone.Request, r.Request),
          "a request reads the same without what follows it");
  const THttpReadResult cut = quelm::ReadHttpRequest(request.substr(0, r.Consumed - 1), options);
  Require(cut.Outcome == TOutcome::Incomplete, "a request cut short is incomplete");
  return 0;
}
