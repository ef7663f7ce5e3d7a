// Client addresses: the key by which per-client limits count a client, the
// proxies whose word on a client's address is taken, and that word.
//
// An IPv4 address is its own key. An IPv6 address counts by its /64 prefix,
// since one subscriber is usually handed a whole /64 and could otherwise use
// a fresh address for every request; an IPv4-mapped IPv6 address counts as
// the IPv4 address it maps. Text that is not an IP address (a host name, a
// proxy's odd report) is its own key, cut to a bounded length by its digest.
//
// Thread safety: pure functions; a TAddressRanges may be read from many
// threads at once once built. Lifetime: plain values.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quelm {

// "192.0.2.7" -> "192.0.2.7"; "2001:db8:1:2:3:4:5:6" -> "2001:db8:1:2::/64";
// "::ffff:192.0.2.7" -> "192.0.2.7"; "" -> "".
std::string ClientAddressKey(std::string_view address);

// A set of IP addresses and CIDR ranges ("192.0.2.7", "10.0.0.0/8",
// "2001:db8::/32"). An IPv4 address is also found in its IPv4-mapped IPv6
// form and the other way round; an IPv6 zone index is ignored.
class TAddressRanges {
 public:
  TAddressRanges() = default;
  // Raises Exception naming the first entry that is neither an address nor
  // a range (a host name, a prefix longer than the address).
  explicit TAddressRanges(const std::vector<std::string>& entries);
  bool Contains(std::string_view address) const;
  bool Empty() const { return FRanges.empty(); }

 private:
  struct TRange {
    std::array<unsigned char, 16> Bytes{};  // IPv4 as IPv4-mapped IPv6
    int Prefix = 128;
  };
  std::vector<TRange> FRanges;
};

// The client of a request from `peer` that carries the X-Forwarded-For
// values `forwardedFor` (each header's value, in order). From a peer in
// `trusted`, the hops of the header are read from the right, each appended
// by the proxy in front of it, and the first hop that is not itself a
// trusted proxy is the client; should every hop be trusted, the left-most
// is. A hop that is not an IP address ends the walk at the proxy that
// reported it. From any other peer the header is the client's own claim and
// the peer is the client. Hops may come as "[v6]", "[v6]:port" or
// "v4:port"; the address alone is returned.
std::string ForwardedClient(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                            const TAddressRanges& trusted);

}  // namespace quelm
