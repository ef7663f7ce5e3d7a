// Well-formed UTF-8, at the edges of each range.
#include <gtest/gtest.h>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {
namespace {

TEST(Utf8, TheEdgesOfEachRangeAreTold) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},  // NUL is a character; the web layer refuses it elsewhere
      {"\x7f", true},
      {"\xc2\x80", true},            // U+0080, the first two-byte character
      {"\xc1\xbf", false},           // U+007F, overlong
      {"\xdf\xbf", true},            // U+07FF
      {"\xe0\xa0\x80", true},        // U+0800
      {"\xe0\x9f\xbf", false},       // U+07FF, overlong
      {"\xed\x9f\xbf", true},        // U+D7FF, before the surrogates
      {"\xed\xbf\xbf", false},       // U+DFFF, a surrogate
      {"\xee\x80\x80", true},        // U+E000, after them
      {"\xf0\x90\x80\x80", true},    // U+10000
      {"\xf0\x8f\xbf\xbf", false},   // U+FFFF, overlong
      {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF, the last
      {"\xf5\x80\x80\x80", false},   // past it
      {"\xe2\x82\xac", true},        // the euro sign
      {"\xe2\x82", false},           // cut short
      {"\xe2\x28\xac", false},       // a non-continuation byte inside
      {"\xfe", false},
      // Long ASCII runs are skipped a word at a time: what follows one still counts.
      {"abcdefg\xfe", false},
      {"abcdefgh\xfe", false},
      {"abcdefghijklmno\xe2\x82", false},
      {"abcdefghijklmnop\xc3\xa9" "abcdefgh\xc3\xa9", true},
      {"abcdefghijklmnopqrstuvwxyz\xed\xbf\xbf" "abc", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUtf8(text), valid) << testing::PrintToString(text);
}

}  // namespace
}  // namespace quelm
