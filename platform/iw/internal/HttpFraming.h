// Reading one HTTP request out of bytes, without a socket: the server's
// parser, limits and framing rules (see Http.h) applied to a buffer. The
// server's connections apply the same checks as they read from the network;
// this form lets tests and the fuzz targets reach them directly.
//
// Thread safety: a pure function. Lifetime: the result owns its copies.
#pragma once

#include <cstddef>
#include <string_view>

#include <quelm/platform/iw/Http.h>

namespace quelm {

struct THttpReadResult {
  enum class TOutcome {
    Complete,    // Request holds the first request of the bytes
    Incomplete,  // the bytes end before the request does
    Refused,     // answered with Status, then the connection is closed
  };
  TOutcome Outcome = TOutcome::Incomplete;
  int Status = 0;            // Refused: 400, 413 or 431
  std::size_t Consumed = 0;  // Complete: the request's bytes, head and body
  bool KeepAlive = false;    // Complete: the connection may carry another request
  THttpRequest Request;      // Complete; RemoteAddress empty, Secure from the options
};

// Reads the request at the start of `bytes` as a connection with `options`
// would: through a buffer of the connection's size, the head checked before
// any body byte is taken, trailers refused once the body is read. Bytes after
// the request (a pipelined one) are left alone.
THttpReadResult ReadHttpRequest(std::string_view bytes, const THttpServerOptions& options);

}  // namespace quelm
