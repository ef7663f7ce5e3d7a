// Internal to the web layer: compression of answers for browsers that ask
// for it (Accept-Encoding), through zlib.
//
// Thread safety: the functions keep no state. Lifetime: plain values.
#pragma once

#include <string>
#include <string_view>

namespace quelm {

// The content coding to answer with for that Accept-Encoding header: "gzip"
// or "deflate" when the client accepts it (a q of 0 refuses), gzip preferred;
// "" for none.
std::string ChooseContentCoding(std::string_view acceptEncoding);
// `body` compressed in that coding ("gzip": the gzip format; "deflate": the
// zlib format, as HTTP's deflate means). Raises Exception when zlib fails.
std::string CompressBody(std::string_view body, std::string_view coding);
// Whether answers of that content type are worth compressing (text, JSON,
// scripts, style sheets; not images, which are compressed already).
bool IsCompressibleType(std::string_view contentType);

}  // namespace quelm
