// Reading a request out of bytes: the server's framing rules and limits,
// without a socket.
#include <gtest/gtest.h>

#include <string>

#include "platform/iw/internal/HttpFraming.h"

namespace quelm {
namespace {

using TOutcome = THttpReadResult::TOutcome;

THttpServerOptions SmallLimits() {
  THttpServerOptions options;
  options.MaxHeaderBytes = 256;
  options.MaxBodyBytes = 16;
  options.AllowedHosts = {"h", "::1"};
  return options;
}

TEST(HttpFraming, ReadsOneRequestAndLeavesThePipelinedRest) {
  const std::string first = "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  const auto r = ReadHttpRequest(first + "GET / HTTP/1.1\r\nHost: h\r\n\r\n", {});
  ASSERT_EQ(r.Outcome, TOutcome::Complete);
  EXPECT_EQ(r.Consumed, first.size());
  EXPECT_EQ(r.Request.Path, "/a");
  EXPECT_EQ(r.Request.Query, "x=1");
  EXPECT_EQ(r.Request.Body, "abc");
  EXPECT_EQ(r.Request.Header("host"), "h");
  EXPECT_TRUE(r.KeepAlive);

  const auto chunked = ReadHttpRequest("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", {});
  ASSERT_EQ(chunked.Outcome, TOutcome::Complete);
  EXPECT_EQ(chunked.Request.Body, "abc");
}

TEST(HttpFraming, RefusesWhatTheServerRefuses) {
  struct TCase {
    const char* What;
    std::string Bytes;
    TOutcome Outcome;
    int Status;
  };
  const std::string bigHeader = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(300, 'a') + "\r\n\r\n";
  const TCase cases[] = {
      {"cut short", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab", TOutcome::Incomplete, 0},
      {"head never ends", "GET / HTTP/1.1\r\nHost: h\r\nX: y\r\n", TOutcome::Incomplete, 0},
      {"both framings", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
       TOutcome::Refused, 400},
      {"two codings", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", TOutcome::Refused, 400},
      {"chunked in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", TOutcome::Refused, 400},
      {"trailer", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nCookie: a=b\r\n\r\n", TOutcome::Refused,
       400},
      {"head over the limit", bigHeader, TOutcome::Refused, 431},
      // Beast limits the request line and the fields each on their own.
      {"line and fields each within the limit, together over it",
       "GET /" + std::string(150, 'p') + " HTTP/1.1\r\nHost: h\r\nX: " + std::string(150, 'a') + "\r\n\r\n",
       TOutcome::Refused, 431},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
       TOutcome::Refused, 413},
      {"chunks over the limit", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'b'),
       TOutcome::Refused, 413},
      {"no host", "GET / HTTP/1.1\r\n\r\n", TOutcome::Refused, 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", TOutcome::Refused, 400},
      {"two hosts in 1.0", "GET / HTTP/1.0\r\nHost: h\r\nHost: other\r\n\r\n", TOutcome::Refused, 400},
      {"a host not allowed", "GET / HTTP/1.1\r\nHost: rebound.example\r\n\r\n", TOutcome::Refused, 400},
      {"a host and a port", "GET / HTTP/1.1\r\nHost: H:8080\r\n\r\n", TOutcome::Complete, 0},
      {"an IPv6 host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", TOutcome::Complete, 0},
      {"a port that is not one", "GET / HTTP/1.1\r\nHost: h:80:81\r\n\r\n", TOutcome::Refused, 400},
      {"1.0 without a host", "GET / HTTP/1.0\r\n\r\n", TOutcome::Complete, 0},
      {"garbage", "GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n", TOutcome::Refused, 400},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const auto r = ReadHttpRequest(c.Bytes, SmallLimits());
    EXPECT_EQ(r.Outcome, c.Outcome);
    EXPECT_EQ(r.Status, c.Status);
  }
}

}  // namespace
}  // namespace quelm
