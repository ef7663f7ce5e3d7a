#include "platform/iw/internal/Compression.h"

#include <zlib.h>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

namespace {

// The q of one element of the header ("gzip;q=0.5"): 1 when absent, 0 for a
// refusal or a value that is not a number.
double Quality(std::string_view params) {
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    const std::string trimmed = Trim(params.substr(0, semi));
    std::string_view p = trimmed;
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = p.substr(2);
      if (v.empty() || v.size() > 5) return 0;
      double q = 0, scale = 1;
      bool point = false;
      for (char c : v) {
        if (c == '.' && !point) {
          point = true;
        } else if (c >= '0' && c <= '9') {
          if (point) {
            scale /= 10;
            q += (c - '0') * scale;
          } else {
            q = q * 10 + (c - '0');
          }
        } else {
          return 0;
        }
      }
      return q;
    }
  }
  return 1;
}

}  // namespace

std::string ChooseContentCoding(std::string_view acceptEncoding) {
  double gzip = 0, deflate = 0, any = -1;
  while (!acceptEncoding.empty()) {
    std::size_t comma = acceptEncoding.find(',');
    std::string_view element = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    std::size_t semi = element.find(';');
    const std::string coding = Trim(element.substr(0, semi));
    const double q = Quality(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
    if (SameText(coding, "gzip") || SameText(coding, "x-gzip")) gzip = q;
    else if (SameText(coding, "deflate")) deflate = q;
    else if (coding == "*") any = q;
  }
  if (any >= 0) {
    // "*" stands for every coding not named.
    if (gzip == 0 && any > 0) gzip = any;
  }
  if (gzip > 0 && gzip >= deflate) return "gzip";
  if (deflate > 0) return "deflate";
  return {};
}

std::string CompressBody(std::string_view body, std::string_view coding) {
  z_stream z{};
  // 15 window bits: the zlib format; +16: the gzip format.
  const int windowBits = coding == "gzip" ? 15 + 16 : 15;
  if (deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Exception("The answer could not be compressed");
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(body.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw Exception("The answer could not be compressed");
  out.resize(written);
  return out;
}

bool IsCompressibleType(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  return t.substr(0, 5) == "text/" || t == "application/json" || t == "application/javascript" ||
         t == "image/svg+xml";
}

}  // namespace quelm
