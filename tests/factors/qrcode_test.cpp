// The QR code drawing: exactly libqrencode's modules, with the finder
// patterns where a reader looks for them, and nothing a strict content
// security policy would block.
#include <quelm/core/QrCode.h>

#include <gtest/gtest.h>
#include <qrencode.h>

#include <regex>
#include <string>
#include <vector>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {
namespace {

using TMatrix = std::vector<std::vector<bool>>;

// The dark modules the drawing's path paints, in a side x side grid (quiet
// zone included).
TMatrix Painted(const std::string& svg, int& side) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\"")));
  side = std::stoi(m[1]);
  TMatrix grid(side, std::vector<bool>(side, false));
  const std::regex run("M(\\d+) (\\d+)h(\\d+)v1h-(\\d+)z");
  const std::string path = svg.substr(svg.find(" d=\"") + 4);
  for (auto it = std::sregex_iterator(path.begin(), path.end(), run); it != std::sregex_iterator(); ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
    EXPECT_EQ(n, std::stoi((*it)[4]));
    for (int i = 0; i < n; ++i) grid[y][x + i] = true;
  }
  return grid;
}

TMatrix Encoded(const std::string& text) {
  QRcode* code = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                   0, QR_ECLEVEL_M);
  EXPECT_NE(code, nullptr);
  TMatrix grid(code->width, std::vector<bool>(code->width));
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x) grid[y][x] = (code->data[y * code->width + x] & 1) != 0;
  QRcode_free(code);
  return grid;
}

// A finder pattern: a 7 x 7 dark ring, a light ring, a 3 x 3 dark centre.
bool FinderAt(const TMatrix& g, int x0, int y0) {
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      const int ring = std::max(std::abs(x - 3), std::abs(y - 3));
      if (g[y0 + y][x0 + x] != (ring != 2)) return false;
    }
  return true;
}

TEST(QrCode, DrawsLibqrencodesModulesWithFindersAndAQuietZone) {
  for (const std::string& text : {std::string("otpauth://totp/Quelm%20Demo:anna?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
                                             "&issuer=Quelm%20Demo&algorithm=SHA1&digits=6&period=30"),
                                 std::string("a"), std::string("nul\0inside", 10)}) {
    const std::string svg = QrCodeSvg(text, 3);
    int side = 0;
    const TMatrix painted = Painted(svg, side);
    const TMatrix modules = Encoded(text);
    const int n = static_cast<int>(modules.size());
    ASSERT_EQ(side, n + 8) << "four modules of quiet zone each side";
    EXPECT_NE(svg.find("width=\"" + std::to_string(side * 3) + "\""), std::string::npos);
    EXPECT_EQ((n - 17) % 4, 0) << "a QR code's size is 17 + 4 * version";
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const bool inside = x >= 4 && y >= 4 && x < 4 + n && y < 4 + n;
        ASSERT_EQ(painted[y][x], inside && modules[y - 4][x - 4]) << x << "," << y;
      }
    EXPECT_TRUE(FinderAt(painted, 4, 4));
    EXPECT_TRUE(FinderAt(painted, 4 + n - 7, 4));
    EXPECT_TRUE(FinderAt(painted, 4, 4 + n - 7));
    EXPECT_FALSE(FinderAt(painted, 4 + n - 7, 4 + n - 7)) << "no finder in the fourth corner";
  }
}

TEST(QrCode, HoldsNothingAPagesPolicyWouldBlock) {
  const std::string svg = QrCodeSvg("<script>alert(1)</script>\" onload=\"x");
  ASSERT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" "));
  ASSERT_TRUE(svg.ends_with("</svg>"));
  for (const char* banned : {"script", "style", "href", "url(", " on", "<image", "<use", "<foreignobject"})
    EXPECT_EQ(LowerCase(svg).find(banned), std::string::npos) << banned;
  // Only these elements.
  const std::regex element("<([a-zA-Z]+)");
  const std::string s = svg;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), element); it != std::sregex_iterator(); ++it)
    EXPECT_TRUE((*it)[1] == "svg" || (*it)[1] == "rect" || (*it)[1] == "path") << (*it)[1];
}

TEST(QrCode, RefusesWhatDoesNotFit) {
  EXPECT_THROW(QrCodeSvg(std::string(3000, 'x')), Exception);
  EXPECT_THROW(QrCodeSvg("x", 0), Exception);
}

}  // namespace
}  // namespace quelm
