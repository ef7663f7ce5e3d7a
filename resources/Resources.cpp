#include "resources/Resources.h"

namespace quelm {
namespace detail {
extern const TResourceData kResourceTable[];
extern const std::size_t kResourceCount;
}  // namespace detail

namespace {
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const TResourceData* FindResource(std::string_view name) {
  for (const TResourceData& r : AllResources())
    if (EqualsIgnoreCase(r.Name, name)) return &r;
  return nullptr;
}

std::span<const TResourceData> AllResources() {
  return {detail::kResourceTable, detail::kResourceCount};
}

}  // namespace quelm
