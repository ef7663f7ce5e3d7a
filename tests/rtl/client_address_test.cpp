#include "platform/rtl/internal/ClientAddress.h"

#include <gtest/gtest.h>

#include <tuple>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {
namespace {

TEST(AddressRanges, AddressesAndRangesOfBothFamilies) {
  const TAddressRanges ranges({"127.0.0.1", "10.0.0.0/8", "2001:db8:1::/48", "::1"});
  const std::vector<std::tuple<std::string, bool>> cases = {
      {"127.0.0.1", true},        {"::ffff:127.0.0.1", true},  // one machine, either form
      {"127.0.0.2", false},       {"10.255.1.2", true},
      {"11.0.0.1", false},        {"2001:db8:1:ffff::9", true},
      {"2001:db8:2::1", false},   {"::1", true},
      {"fe80::1%eth0", false},    {"proxy", false},
      {"", false},
  };
  for (const auto& [address, inside] : cases) EXPECT_EQ(ranges.Contains(address), inside) << address;
  EXPECT_TRUE(TAddressRanges({"0.0.0.0/0"}).Contains("203.0.113.5"));
  EXPECT_FALSE(TAddressRanges({"0.0.0.0/0"}).Contains("2001:db8::1")) << "an IPv4 range holds IPv4 only";
  EXPECT_FALSE(TAddressRanges().Contains("127.0.0.1"));
  for (const char* bad : {"proxy.example", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", ""})
    EXPECT_THROW(TAddressRanges({bad}), Exception) << bad;
}

TEST(ForwardedClient, TheRightMostHopNoTrustedProxyAdded) {
  const TAddressRanges trusted({"127.0.0.1", "10.0.0.0/8"});
  struct TCase {
    std::string Peer;
    std::vector<std::string_view> Headers;
    std::string Client;
  };
  const std::vector<TCase> cases = {
      {"192.0.2.7", {}, "192.0.2.7"},
      {"192.0.2.7", {"198.51.100.1"}, "192.0.2.7"},  // not a proxy: a claim of the client's own
      {"127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"::ffff:127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1", {"6.6.6.6, 198.51.100.1"}, "198.51.100.1"},            // the client's claim stays left
      {"127.0.0.1", {"198.51.100.1, 10.1.2.3"}, "198.51.100.1"},           // through a second proxy
      {"127.0.0.1", {"6.6.6.6", "198.51.100.1, 10.1.2.3"}, "198.51.100.1"},  // headers in order
      {"127.0.0.1", {"10.0.0.5, 10.1.2.3"}, "10.0.0.5"},                   // every hop a proxy
      {"127.0.0.1", {"<script>, 198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1", {"198.51.100.1, <script>"}, "127.0.0.1"},  // the proxy's own report is odd
      {"127.0.0.1", {"[2001:db8::5]:4711"}, "2001:db8::5"},
      {"127.0.0.1", {"2001:db8::5"}, "2001:db8::5"},
      {"127.0.0.1", {"198.51.100.1:4711"}, "198.51.100.1"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      {"127.0.0.1", {}, "127.0.0.1"},
  };
  for (const TCase& c : cases) {
    std::string all;
    for (auto h : c.Headers) all += std::string(h) + " | ";
    EXPECT_EQ(ForwardedClient(c.Peer, c.Headers, trusted), c.Client) << c.Peer << ": " << all;
  }
}

}  // namespace
}  // namespace quelm
