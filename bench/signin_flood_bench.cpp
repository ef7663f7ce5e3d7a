// Sign-in throughput and the latency of other requests during a sign-in
// flood, on loopback against the demo's pages.
//
// Prints: raw argon2id verifications per second on the hashing pool's
// workers (libsodium alone), sign-ins per second through the server, and,
// while 400 addresses flood the sign-in page, the p50/p99/max latency of a
// static file and of a page event of a signed-in session, and how long a
// legitimate sign-in from another address takes. Goals: p99 under 100 ms,
// the sign-in within 2 s.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/demo/DemoServer.h"
#include "bench/BenchClock.h"

namespace quelm::demo_testing {
namespace {

using bench::TClock;
using bench::Ms;
using namespace std::chrono_literals;
using test_support::TWebSession;

struct TLatencies {
  std::mutex Mutex;
  std::vector<double> Ms;
  void Add(double ms) {
    std::lock_guard lock(Mutex);
    Ms.push_back(ms);
  }
  void Print(const char* what, double goal) {
    std::lock_guard lock(Mutex);
    if (Ms.empty()) return (void)std::printf("%-34s no samples\n", what);
    std::sort(Ms.begin(), Ms.end());
    auto at = [&](double q) { return Ms[std::min(Ms.size() - 1, static_cast<std::size_t>(q * Ms.size()))]; };
    std::printf("%-34s n=%4zu  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  (goal: p99 < %.0f ms)\n", what, Ms.size(),
                at(0.5), at(0.99), Ms.back(), goal);
  }
};

double RawVerifications(int workers, std::chrono::seconds span) {
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, "x", 1, crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return 0;
  std::atomic<long> done{0};
  const auto end = TClock::now() + span;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i)
    threads.emplace_back([&] {
      while (TClock::now() < end) {
        if (crypto_pwhash_str_verify(hash, "x", 1) == 0) ++done;
      }
    });
  for (auto& t : threads) t.join();
  return static_cast<double>(done) / static_cast<double>(span.count());
}

// Signs in continuously from `addresses` addresses, each with its account.
class TFlood {
 public:
  TFlood(const TDemoServer& server, int addresses, int threads) {
    for (int t = 0; t < threads; ++t)
      FThreads.emplace_back([this, &server, addresses, threads, t] {
        for (int i = 0; !FStop; ++i) {
          const int n = (t + threads * i) % addresses;
          TWebSession web(server.Port());
          web.From = LoopbackAddress(n);
          ++(SignIn(web, "user" + std::to_string(n), kAccountPassword) == TSignInOutcome::SignedIn ? SignedIn : Other);
        }
      });
  }
  ~TFlood() {
    FStop = true;
    for (auto& t : FThreads) t.join();
  }
  std::atomic<long> SignedIn{0}, Other{0};

 private:
  std::atomic<bool> FStop{false};
  std::vector<std::thread> FThreads;
};

int Run() {
  if (sodium_init() < 0) return 1;
  constexpr int kAddresses = 400, kFloodThreads = 64;
  // One file per run, so that runs side by side do not share a database.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("quelm_signin_flood_bench." + std::to_string(getpid()) + ".db")).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  TDemoServer server(path, kAddresses + 10);
  const auto& s = server.Services().Settings();
  std::printf("hashing pool: %d workers, %d places, %d per address; server threads %d\n", s.MaxConcurrentHashes,
              s.MaxQueuedHashes, s.MaxQueuedHashesPerAddress, 4 + 2 * s.MaxQueuedHashes);

  const double raw = RawVerifications(s.MaxConcurrentHashes, 3s);
  std::printf("raw argon2id verifications:        %7.1f /s on %d threads\n", raw, s.MaxConcurrentHashes);

  {
    const auto start = TClock::now();
    long signedIn = 0;
    {
      TFlood flood(server, kAddresses, kFloodThreads);
      std::this_thread::sleep_for(5s);
      signedIn = flood.SignedIn;
    }
    std::printf("sign-ins through the pages:        %7.1f /s (%.0f%% of raw)\n",
                static_cast<double>(signedIn) / (Ms(TClock::now() - start) / 1000.0),
                100.0 * static_cast<double>(signedIn) / 5.0 / raw);
  }

  TWebSession admin(server.Port());
  admin.From = LoopbackAddress(kAddresses + 20);
  if (const auto outcome = SignIn(admin, "admin", kServerAdminPassword); outcome != TSignInOutcome::SignedIn)
    return std::printf("admin sign-in failed (%d, status %d)\n", static_cast<int>(outcome), admin.Status), 1;
  {
    TLatencies quiet;
    for (int i = 0; i < 50; ++i) {
      const auto t0 = TClock::now();
      if (admin.Post("btApproveLeave").Status == 200) quiet.Add(Ms(TClock::now() - t0));
    }
    quiet.Print("page event, no flood", 100);
  }
  TLatencies files, events;
  std::vector<double> signIns;
  int signInFailures = 0;
  {
    TFlood flood(server, kAddresses, kFloodThreads);
    std::this_thread::sleep_for(1s);
    std::atomic<bool> stop{false};
    std::thread fileProbe([&] {
      while (!stop) {
        const auto t0 = TClock::now();
        const auto r = test_support::Fetch(server.Port(), "GET", "/files/iw.js", {}, {}, LoopbackAddress(kAddresses + 21).c_str());
        if (r.Status == 200) files.Add(Ms(TClock::now() - t0));
        std::this_thread::sleep_for(20ms);
      }
    });
    std::thread eventProbe([&] {
      while (!stop) {
        const auto t0 = TClock::now();
        if (admin.Post("btApproveLeave").Status == 200) events.Add(Ms(TClock::now() - t0));
        std::this_thread::sleep_for(20ms);
      }
    });
    for (int i = 0; i < 5; ++i) {
      TWebSession legitimate(server.Port());
      legitimate.From = LoopbackAddress(kAddresses + 30 + i);
      const auto t0 = TClock::now();
      const auto outcome = SignIn(legitimate, "user" + std::to_string(kAddresses + i), kAccountPassword);
      if (outcome == TSignInOutcome::SignedIn)
        signIns.push_back(Ms(TClock::now() - t0));
      else
        ++signInFailures;
      std::this_thread::sleep_for(1s);
    }
    stop = true;
    fileProbe.join();
    eventProbe.join();
    std::printf("flood from %d addresses: %ld sign-ins, %ld refused or busy\n", kAddresses, flood.SignedIn.load(),
                flood.Other.load());
  }
  files.Print("static file during the flood", 100);
  events.Print("page event during the flood", 100);
  std::sort(signIns.begin(), signIns.end());
  std::printf("legitimate sign-in during the flood: %zu of 5 succeeded, slowest %.1f ms (goal: < 2000 ms)\n",
              signIns.size(), signIns.empty() ? 0.0 : signIns.back());
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return signInFailures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quelm::demo_testing

int main() { return quelm::demo_testing::Run(); }
