// Internal to the web layer: the system's random generator (libsodium's),
// for session identifiers, page tokens and a page's one-time values.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <cstddef>
#include <string>

namespace quelm::iw_detail {

// Fills `out` with `size` random bytes. Raises Exception when the generator
// cannot be started.
void RandomBytes(unsigned char* out, std::size_t size);

// `bytes` random bytes in lower-case hex (2 * bytes characters).
std::string RandomHex(std::size_t bytes);

}  // namespace quelm::iw_detail
