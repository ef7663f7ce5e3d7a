#include <gtest/gtest.h>

#include <quelm/policy/uIWPolicyVocabulary.h>

namespace quelm {
namespace {

TEST(PolicyVocabulary, KindsHaveTheirChoiceTextsAndImages) {
  struct {
    int Kind;
    const char* Choice;
    const char* Image;
    const char* Resource;
  } const cases[] = {
      {0, "<img src=\"/files/disable.gif\"> Set policy type as enable/disable", "/files/disable.gif", "IW_GFX_disable"},
      {1, "<img src=\"/files/hide.gif\"> Set policy type as show/hide", "/files/hide.gif", "IW_GFX_hide"},
      {2, "<img src=\"/files/custom.gif\"> Set policy type as custom action", "/files/custom.gif", "IW_GFX_custom"},
      {3, "<img src=\"/files/readonly.gif\"> Set policy type as readonly", "/files/readonly.gif", "IW_GFX_readonly"},
      {-1, "", "", ""},
      {4, "", "", ""},
      {255, "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PolicyKindChoiceText(c.Kind), c.Choice) << c.Kind;
    EXPECT_EQ(PolicyKindImage(c.Kind), c.Image) << c.Kind;
    EXPECT_EQ(PolicyKindResource(c.Kind), c.Resource) << c.Kind;
  }
}

TEST(PolicyVocabulary, ClassImageComparesWholeUpperCasedNames) {
  struct {
    const char* Name;
    int Index;
  } const cases[] = {
      {"TLabel", 1},     {"tdbtext", 1},     {"TEdit", 2},        {"TDBEdit", 2},     {"TButton", 3},
      {"TBitBtn", 3},    {"TCheckBox", 4},   {"TDBCheckBox", 4},  {"TRadioButton", 5}, {"TMenuItem", 6},
      {"TListBox", 7},   {"TDBListBox", 7},  {"TMemo", 8},        {"TDBMemo", 8},     {"", 9},
      {"TIWButton", 9},  {"TButton2", 9},    {"TLabe", 9},        {" TLabel", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(GetClassImage(c.Name), c.Index) << c.Name;
}

}  // namespace
}  // namespace quelm
