#include <quelm/policy/uIWPolicyVocabulary.h>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

namespace {
struct TKindInfo {
  const char* Choice;
  const char* Image;
  const char* Resource;
};

constexpr TKindInfo kKinds[] = {
    {"<img src=\"/files/disable.gif\"> Set policy type as enable/disable", "/files/disable.gif", "IW_GFX_disable"},
    {"<img src=\"/files/hide.gif\"> Set policy type as show/hide", "/files/hide.gif", "IW_GFX_hide"},
    {"<img src=\"/files/custom.gif\"> Set policy type as custom action", "/files/custom.gif", "IW_GFX_custom"},
    {"<img src=\"/files/readonly.gif\"> Set policy type as readonly", "/files/readonly.gif", "IW_GFX_readonly"},
};
}  // namespace

std::string PolicyKindChoiceText(int kind) { return IsPolicyKind(kind) ? kKinds[kind].Choice : ""; }
std::string PolicyKindImage(int kind) { return IsPolicyKind(kind) ? kKinds[kind].Image : ""; }
std::string PolicyKindResource(int kind) { return IsPolicyKind(kind) ? kKinds[kind].Resource : ""; }

std::uint8_t GetClassImage(std::string_view className) {
  struct TEntry {
    const char* Name;
    std::uint8_t Index;
  };
  // Compared in this order; the first equal name decides.
  static constexpr TEntry kTable[] = {
      {"TLABEL", 1},    {"TDBTEXT", 1},     {"TBUTTON", 3},      {"TBITBTN", 3},   {"TEDIT", 2},
      {"TDBEDIT", 2},   {"TCHECKBOX", 4},   {"TDBCHECKBOX", 4},  {"TRADIOBUTTON", 5},
      {"TMENUITEM", 6}, {"TLISTBOX", 7},    {"TDBLISTBOX", 7},   {"TMEMO", 8},     {"TDBMEMO", 8},
  };
  const std::string upper = UpperCase(className);
  for (const TEntry& e : kTable)
    if (upper == e.Name) return e.Index;
  return 9;
}

}  // namespace quelm
