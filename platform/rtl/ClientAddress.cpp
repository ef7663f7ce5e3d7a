#include "platform/rtl/ClientAddress.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <functional>

namespace quelm {

namespace {

constexpr std::size_t kMaxKey = 64;

// Longer text is replaced by a digest-like key; hostile input cannot make
// the tables that count clients large.
std::string Bounded(std::string_view s) {
  if (s.size() <= kMaxKey) return std::string(s);
  // FNV-1a, twice with different seeds: a collision merely merges two
  // malformed reports into one count.
  auto fnv = [&](std::uint64_t h) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    return h;
  };
  char out[40];
  std::snprintf(out, sizeof out, "#%016llx%016llx", static_cast<unsigned long long>(fnv(14695981039346656037ULL)),
                static_cast<unsigned long long>(fnv(0x9e3779b97f4a7c15ULL)));
  return out;
}

// The 16 bytes of an IPv4 (as mapped), or IPv6 address; false for other text.
bool AddressBytes(std::string_view address, std::array<unsigned char, 16>& bytes) {
  if (address.empty() || address.size() > 64) return false;
  const std::string text(address);
  bytes.fill(0);
  if (inet_pton(AF_INET, text.c_str(), bytes.data() + 12) == 1) {
    bytes[10] = bytes[11] = 0xff;
    return true;
  }
  return inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), bytes.data()) == 1;
}

}  // namespace

bool SameClientAddress(std::string_view a, std::string_view b) {
  std::array<unsigned char, 16> x{}, y{};
  if (AddressBytes(a, x) && AddressBytes(b, y)) return x == y;
  return !a.empty() && a == b;
}

std::string ClientAddressKey(std::string_view address) {
  if (address.empty() || address.size() > 64) return Bounded(address);
  const std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, bytes.data(), out, sizeof out);  // the canonical form
    return out;
  }
  // A zone index ("fe80::1%eth0") names the interface, not the client.
  const std::string host = text.substr(0, text.find('%'));
  if (inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return Bounded(address);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), bytes.begin())) {
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out);
    return out;
  }
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  char out[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  return std::string(out) + "/64";
}

}  // namespace quelm
