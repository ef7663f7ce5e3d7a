// What a page's one-time values cost to draw: the style nonce and the
// token's pad (48 bytes a page) from the system's generator through
// randombytes_buf, beside the same bytes as a ChaCha20 key stream under a
// per-session key and a counter nonce. A click's own cost is
// bench_security_page's figure; this says whether the draw matters beside it.
//
//   bench_page_random [--pages N]
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sodium.h>

#include "bench/BenchClock.h"

namespace {

constexpr std::size_t kPageBytes = 16 + 32;  // the nonce and the pad of a 16-byte token

double NsPerPage(int pages, void (*draw)(unsigned char*)) {
  unsigned char out[kPageBytes];
  unsigned sink = 0;
  const double ms = quelm::bench::MedianMs(5, [&] {
    for (int i = 0; i < pages; ++i) {
      draw(out);
      sink += out[i % kPageBytes];
    }
  });
  if (sink == 1) std::puts("");  // keeps the draws from being optimised away
  return ms * 1e6 / pages;
}

unsigned char gKey[crypto_stream_chacha20_ietf_KEYBYTES];
std::uint64_t gDraws = 0;

void SystemDraw(unsigned char* out) { randombytes_buf(out, kPageBytes); }

void StreamDraw(unsigned char* out) {
  unsigned char nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  std::uint64_t n = gDraws++;
  for (std::size_t i = 0; i < sizeof n; ++i, n >>= 8) nonce[i] = static_cast<unsigned char>(n);
  crypto_stream_chacha20_ietf(out, kPageBytes, nonce, gKey);
}

}  // namespace

int main(int argc, char** argv) {
  int pages = 200000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc) {
      pages = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_page_random [--pages N]\n");
      return 2;
    }
  }
  if (pages < 1 || sodium_init() < 0) return 1;
  randombytes_buf(gKey, sizeof gKey);
  const double system = NsPerPage(pages, SystemDraw);
  const double stream = NsPerPage(pages, StreamDraw);
  std::printf("page random, %zu bytes a page (median of 5 runs of %d pages)\n", kPageBytes, pages);
  std::printf("  randombytes_buf          %8.1f ns a page\n", system);
  std::printf("  ChaCha20 session stream  %8.1f ns a page\n", stream);
  std::printf("  difference               %8.1f ns a page\n", system - stream);
  return 0;
}
