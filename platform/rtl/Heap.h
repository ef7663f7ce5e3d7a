// The process's heap, as a server that runs one thread per core wants it.
//
// glibc gives threads that allocate at the same time heaps of their own
// (arenas), up to eight per core, and memory freed into one arena is reused
// only by allocations that land in that arena. A server whose requests resume
// on whichever thread is free (Tasks.h) frees on one thread what it allocated
// on another, so every arena keeps its own high-water mark and resident
// memory climbs with each rebuild of a page. Few arenas keep it flat: the
// threads' small caches in front of them take most allocations without a
// lock, so the shared arena costs no measurable throughput (bench/run shows
// both).
//
// Thread safety: call from main before any thread starts (arenas already made
// are kept).
#pragma once

namespace quelm {

// The most arenas the allocator may use from now on.
// REQUIRES: arenas >= 1; no other thread runs yet.
void LimitHeapArenas(int arenas);

// What the demo and the example use.
inline constexpr int kServerHeapArenas = 1;

}  // namespace quelm
