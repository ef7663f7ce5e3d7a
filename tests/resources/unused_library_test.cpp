// Linked with the web layer, this program uses only its HTML escaping: the
// linker must leave out the web layer's embedded files and its controls, so
// that a program pays only for what it uses.
#include <gtest/gtest.h>

#include <quelm/platform/iw/IWHtml.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/platform/rtl/TypInfo.h>

namespace quelm {
namespace {

TEST(UnusedLibrary, AProgramThatOnlyEscapesCarriesNoneOfTheWebLayersFilesOrControls) {
  EXPECT_EQ(HtmlEscape("<a & b>"), "&lt;a &amp; b&gt;");
  EXPECT_EQ(FindResource("iwpage"), nullptr);
  EXPECT_EQ(FindResource("IW_GFX_permission"), nullptr);
  EXPECT_EQ(FindClass("TIWButton"), nullptr);
}

}  // namespace
}  // namespace quelm
