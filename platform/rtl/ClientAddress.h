// The key by which per-client limits count a client address.
//
// An IPv4 address is its own key. An IPv6 address counts by its /64 prefix,
// since one subscriber is usually handed a whole /64 and could otherwise use
// a fresh address for every request; an IPv4-mapped IPv6 address counts as
// the IPv4 address it maps. Text that is not an IP address (a host name, a
// proxy's odd report) is its own key, cut to a bounded length by its digest.
#pragma once

#include <string>
#include <string_view>

namespace quelm {

// "192.0.2.7" -> "192.0.2.7"; "2001:db8:1:2:3:4:5:6" -> "2001:db8:1:2::/64";
// "::ffff:192.0.2.7" -> "192.0.2.7"; "" -> "".
std::string ClientAddressKey(std::string_view address);

// True when both name the same IP address ("::ffff:192.0.2.7" is
// "192.0.2.7"; an IPv6 zone index is ignored); text that is not an IP
// address matches only itself. For trusting one peer (a proxy), where a
// shared /64 is not the same machine.
bool SameClientAddress(std::string_view a, std::string_view b);

}  // namespace quelm
