// Embedded resources: form layouts, images and page files compiled into the
// binary, in tables that each embedding target registers for itself.
//
// `quelm_embed_resources(<target> FILES ...)` (CMake) turns files into a
// table and registers it before main runs; a lookup searches every
// registered table, the application's before the library's, so an
// application's layout of the same name replaces a library default.
// Within one layer, the table registered last is searched first.
//
// Each library embeds its own layouts and images, and its table is linked
// into a program only with the code that uses it: a program that links a
// library for one helper carries none of its pages.
//
// Thread safety: every function may be called from any thread; tables are
// immutable and live for the whole program. Lifetime: a registered table is
// never removed.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace quelm {

// One embedded file. Name is the file name without its extension ("IW_GFX_user",
// "TIWSecDlgForm"); Kind is the extension ("gif", "layout").
struct TResourceData {
  const char* Name;
  const char* Kind;
  const unsigned char* Data;
  std::size_t Size;

  std::string_view Bytes() const {
    return {reinterpret_cast<const char*>(Data), Size};
  }
};

// Which tables win: an application's over the library's defaults.
enum class TResourceLayer { Library, Application };

// Adds a table (kept by reference; it must outlive the program, as generated
// tables do). `owner` names the embedding target, for diagnostics.
void RegisterResourceTable(std::string_view owner, std::span<const TResourceData> table, TResourceLayer layer);

// The resource whose name equals `name` without regard to ASCII case, from
// the first table that has one, or null.
const TResourceData* FindResource(std::string_view name);

// Keeps a library's table in every program that links the caller. A table
// made with quelm_embed_resources(<target> LIBRARY ...) is registered by an
// object that nothing else refers to; its anchor, `extern "C" const bool
// quelm_resource_table_<target>`, is what the code needing the table (a form
// that loads its layout, a dialog that registers its images) passes here, so
// the linker keeps the table exactly where that code is linked. Returns the
// anchor's value: true once the table is registered.
bool KeepResourceTable(const bool& anchor);

// Every resource a lookup can find, each name once (the one FindResource
// gives), ordered by name.
std::vector<const TResourceData*> AllResources();

}  // namespace quelm
