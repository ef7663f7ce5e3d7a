// Registration of the security core's classes with the class registry, so
// that streaming can create them by name and type information finds them.
//
// Thread safety: may be called from any thread, any number of times; the
// registration happens once.
#pragma once

namespace quelm {

void RegisterSecurityCoreClasses();

}  // namespace quelm
