#include <quelm/platform/rtl/Heap.h>

#include <malloc.h>

namespace quelm {

void LimitHeapArenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

}  // namespace quelm
