#include <quelm/resources/Resources.h>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {
namespace detail {
extern const TResourceData kResourceTable[];
extern const std::size_t kResourceCount;
}  // namespace detail

const TResourceData* FindResource(std::string_view name) {
  for (const TResourceData& r : AllResources())
    if (SameText(r.Name, name)) return &r;
  return nullptr;
}

std::span<const TResourceData> AllResources() {
  return {detail::kResourceTable, detail::kResourceCount};
}

}  // namespace quelm
