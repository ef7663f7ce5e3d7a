// The vocabulary shared by the form policy designer and every other place that
// shows or stores a policy: the kinds with their choice texts and images, and
// the class image index of a component class.
//
// Thread safety: constants and pure functions only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelm {

// The kind of a policy, kept in one byte. The value is also the index of the
// kind's choice in the designer's policy-type radio group. A policy whose kind
// was never chosen holds 255 (-1 cut to a byte); any value outside 0..3 has
// no image and no chosen kind.
enum TPolicyKind : std::uint8_t {
  policyDisable = 0,
  policyHide = 1,
  policyCustom = 2,
  policyReadOnly = 3,
};

inline constexpr std::uint8_t kPolicyKindNone = 255;

// True for the four defined kinds.
constexpr bool IsPolicyKind(int value) { return value >= policyDisable && value <= policyReadOnly; }

// The choice text of a kind, rendered as markup in the designer
// ("<img src=\"/files/disable.gif\"> Set policy type as enable/disable", ...);
// "" for a value outside 0..3.
std::string PolicyKindChoiceText(int kind);
// The image URL of a kind ("/files/disable.gif", ...); "" outside 0..3.
std::string PolicyKindImage(int kind);
// The embedded image resource of a kind ("IW_GFX_disable", ...); "" outside 0..3.
std::string PolicyKindResource(int kind);

// URLs of the designer's other images.
inline constexpr const char* kComponentImage = "/files/component.gif";
inline constexpr const char* kComponentTypeImage = "/files/comptype.gif";
inline constexpr const char* kPolicyImage = "/files/policy.gif";

// The class image index, 1..9, of a component class name: the name is
// upper-cased (a-z only) and compared whole with a fixed table; any other
// name, the empty one included, gives 9.
std::uint8_t GetClassImage(std::string_view className);

}  // namespace quelm
