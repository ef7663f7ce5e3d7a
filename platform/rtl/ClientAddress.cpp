#include "platform/rtl/internal/ClientAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>

#include <quelm/platform/rtl/SysUtils.h>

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

// Whether the first `prefix` bits of both are the same.
bool SamePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int prefix) {
  const int whole = prefix / 8, rest = prefix % 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool IsIPv4Text(std::string_view text) { return text.find(':') == std::string_view::npos; }

// The address of one X-Forwarded-For hop: "[v6]" and "[v6]:port" lose their
// brackets and port, "v4:port" its port.
std::string_view HopAddress(std::string_view hop) {
  while (!hop.empty() && (hop.front() == ' ' || hop.front() == '\t')) hop.remove_prefix(1);
  while (!hop.empty() && (hop.back() == ' ' || hop.back() == '\t')) hop.remove_suffix(1);
  if (hop.starts_with('[')) {
    const std::size_t close = hop.find(']');
    return close == std::string_view::npos ? std::string_view() : hop.substr(1, close - 1);
  }
  const std::size_t colon = hop.find(':');
  if (colon != std::string_view::npos && hop.find(':', colon + 1) == std::string_view::npos) return hop.substr(0, colon);
  return hop;
}

}  // namespace

TAddressRanges::TAddressRanges(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::size_t slash = entry.find('/');
    const std::string_view address = std::string_view(entry).substr(0, slash);
    const auto malformed = [&] { return Exception("Not an IP address or range: \"" + entry + "\""); };
    TRange range;
    if (!AddressBytes(address, range.Bytes)) throw malformed();
    const int bits = IsIPv4Text(address) ? 32 : 128;
    int prefix = bits;
    if (slash != std::string::npos) {
      const std::string digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
        throw malformed();
      prefix = std::stoi(digits);
      if (prefix > bits) throw malformed();
    }
    range.Prefix = prefix + (128 - bits);  // an IPv4 range lies within the mapped prefix
    FRanges.push_back(range);
  }
}

bool TAddressRanges::Contains(std::string_view address) const {
  std::array<unsigned char, 16> bytes{};
  if (FRanges.empty() || !AddressBytes(address, bytes)) return false;
  return std::any_of(FRanges.begin(), FRanges.end(),
                     [&](const TRange& r) { return SamePrefix(r.Bytes, bytes, r.Prefix); });
}

std::string ForwardedClient(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                            const TAddressRanges& trusted) {
  if (!trusted.Contains(peer)) return std::string(peer);
  std::string_view client = peer;
  for (auto value = forwardedFor.rbegin(); value != forwardedFor.rend(); ++value) {
    std::string_view rest = *value;
    while (!rest.empty()) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view hop = HopAddress(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (hop.empty() && comma != std::string_view::npos) continue;  // "a,,b"
      std::array<unsigned char, 16> bytes{};
      if (!AddressBytes(hop, bytes)) return std::string(client);
      client = hop;
      if (!trusted.Contains(hop)) return std::string(client);
    }
  }
  return std::string(client);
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
