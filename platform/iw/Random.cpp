#include "platform/iw/internal/Random.h"

#include <sodium.h>

#include <vector>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm::iw_detail {

void RandomBytes(unsigned char* out, std::size_t size) {
  // sodium_init is safe to call again and from several threads at once.
  if (sodium_init() < 0) throw Exception("The random number generator cannot be initialised");
  randombytes_buf(out, size);
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RandomBytes(buf.data(), buf.size());
  std::string out(bytes * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), buf.data(), buf.size());
  out.pop_back();
  sodium_memzero(buf.data(), buf.size());
  return out;
}

}  // namespace quelm::iw_detail
