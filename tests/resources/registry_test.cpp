#include <gtest/gtest.h>

#include <string>

#include <quelm/platform/rtl/Resources.h>

// The security pages' table: kept in this program by naming it, as their
// forms do.
extern "C" const bool quelm_resource_table_quelm_security;

namespace quelm {
namespace {

int CountNamed(std::string_view name) {
  int n = 0;
  for (const TResourceData* r : AllResources())
    if (std::string_view(r->Name) == name) ++n;
  return n;
}

TEST(ResourceRegistry, AnApplicationsLayoutReplacesTheLibrarysOfTheSameName) {
  ASSERT_TRUE(KeepResourceTable(quelm_resource_table_quelm_security));  // registered before main
  const TResourceData* own = FindResource("tiwedituserform");
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own->Bytes().find("Application's own user form"), std::string_view::npos);
  EXPECT_EQ(CountNamed("TIWEditUserForm"), 1);
  EXPECT_EQ(AllResources().front(), FindResource(AllResources().front()->Name));
  // The library's other layouts and images are still found.
  ASSERT_NE(FindResource("TIWEditGroupForm"), nullptr);
  EXPECT_NE(FindResource("IW_GFX_user"), nullptr);
  // What the library ships holds none of the demo's or the tests' pages.
  EXPECT_EQ(FindResource("TDemoMainForm"), nullptr);
  EXPECT_EQ(FindResource("TIWSampleForm"), nullptr);
  EXPECT_EQ(FindResource("no such resource"), nullptr);
}

TEST(ResourceRegistry, ALibraryTableRegisteredLaterStillYieldsToTheApplication) {
  static const unsigned char kBytes[] = "late library default";
  static const TResourceData kLate[] = {{"TIWEditUserForm", "layout", kBytes, sizeof kBytes - 1},
                                        {"LateOnly", "layout", kBytes, sizeof kBytes - 1}};
  RegisterResourceTable("late", kLate, TResourceLayer::Library);
  EXPECT_NE(FindResource("TIWEditUserForm")->Bytes().find("Application's own"), std::string_view::npos);
  EXPECT_EQ(FindResource("LateOnly")->Bytes(), "late library default");
}

}  // namespace
}  // namespace quelm
