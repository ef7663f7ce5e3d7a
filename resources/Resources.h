// Embedded resources: form layouts and images compiled into the binary.
//
// Thread safety: the table is immutable after static initialisation; every
// function here may be called from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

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

// The resource whose name equals `name` without regard to ASCII case, or null.
const TResourceData* FindResource(std::string_view name);

// Every embedded resource, ordered by file name.
std::span<const TResourceData> AllResources();

}  // namespace quelm
