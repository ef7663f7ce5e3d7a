#include <quelm/platform/rtl/Resources.h>

#include <algorithm>
#include <mutex>
#include <string>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {
namespace {

struct TTable {
  std::string Owner;
  std::span<const TResourceData> Rows;
  TResourceLayer Layer;
};

struct TRegistry {
  std::mutex Lock;
  std::vector<TTable> Tables;  // in search order
};

// A function-local static: generated tables register during static
// initialisation, in whatever order the linker gives.
TRegistry& Registry() {
  static TRegistry r;
  return r;
}

}  // namespace

void RegisterResourceTable(std::string_view owner, std::span<const TResourceData> table, TResourceLayer layer) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  // Application tables first; within a layer the newest first.
  auto at = std::find_if(r.Tables.begin(), r.Tables.end(), [layer](const TTable& t) {
    return layer == TResourceLayer::Application || t.Layer == TResourceLayer::Library;
  });
  r.Tables.insert(at, TTable{std::string(owner), table, layer});
}

// Out of line on purpose: the call hands the linker a reference to the
// anchor, which an inline read that the compiler drops would not.
bool KeepResourceTable(const bool& anchor) { return anchor; }

const TResourceData* FindResource(std::string_view name) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  for (const TTable& t : r.Tables)
    for (const TResourceData& d : t.Rows)
      if (SameText(d.Name, name)) return &d;
  return nullptr;
}

std::vector<const TResourceData*> AllResources() {
  std::vector<const TResourceData*> out;
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.Lock);
    for (const TTable& t : r.Tables)
      for (const TResourceData& d : t.Rows)
        if (std::none_of(out.begin(), out.end(), [&](const TResourceData* o) { return SameText(o->Name, d.Name); }))
          out.push_back(&d);
  }
  std::sort(out.begin(), out.end(), [](const TResourceData* a, const TResourceData* b) {
    return LowerCase(a->Name) < LowerCase(b->Name);
  });
  return out;
}

}  // namespace quelm
