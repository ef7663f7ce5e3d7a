// The demo under attack on loopback: what a legitimate client gets while
// others flood the server, each attack beside the same without attack.
//
// Prints: raw argon2id verifications per second on the hashing pool's
// workers (libsodium alone), sign-ins per second through the server, the
// memory an anonymous session costs before its first post, and then, with
// no attack and during each attack, the p50/p99/max latency of a static file
// and of a page event of a signed-in session, how long legitimate sign-ins
// from other addresses take, the p50/p99 of sign-ins by an account's owner
// whose browser signed in to it before (and keeps its device cookie), and
// the connections the server holds (idle, receiving). Goals: p99 within
// 100 ms for static files and events, a sign-in within 2 s.
//
// The attacks: sign-ins from 400 addresses; wrong guesses at the owner's
// account from 400 addresses; names that are no account from one address;
// 20 addresses holding 500 idle
// keep-alive connections each (the whole table); 200 addresses holding 16
// slow heads each; 200 holding 16 slow bodies each; 200 holding 50
// connections that send nothing (the whole table); page loads from 1,000
// addresses (anonymous sessions). The connection attacks run in a process of their own
// (`--attack KIND PORT`, so that their sockets count against its own limit
// of open files), which reconnects whatever the server closes.
//
//   bench_signin_flood [--seconds S]   (the measuring time of each attack, default 5)
#include <sodium.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quelm/platform/iw/Sessions.h>
#include "tests/demo/DemoServer.h"
#include "bench/BenchClock.h"

extern char** environ;

namespace quelm::demo_testing {
namespace {

using bench::TClock;
using bench::Ms;
using namespace std::chrono_literals;
using test_support::TWebSession;

constexpr int kAddresses = 400;  // of the sign-in flood, each with its account
// The account whose owner signs in throughout, and which the guesses aim at.
const std::string kOwnerAccount = "user" + std::to_string(kAddresses + 5);

struct TLatencies {
  std::mutex Mutex;
  std::vector<double> Ms;
  void Add(double ms) {
    std::lock_guard lock(Mutex);
    Ms.push_back(ms);
  }
  double At(double q) {
    std::lock_guard lock(Mutex);
    if (Ms.empty()) return -1;
    std::sort(Ms.begin(), Ms.end());
    return Ms[std::min(Ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(Ms.size())))];
  }
  std::size_t Count() {
    std::lock_guard lock(Mutex);
    return Ms.size();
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

std::size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// ---------------------------------------------------------------- the attacking process

// The n-th attacking address, apart from every address the measurements use.
std::string AttackAddress(int n) { return "127.3." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250); }

struct TAttack {
  const char* Name;
  const char* Kind;  // for --attack; "" = no process (see Run)
  int Addresses;
  int PerAddress;
};

// One socket of the attack and what it sent.
struct TPlug {
  int Fd = -1;
  int Address = 0;
};

int Open(std::uint16_t port, int address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, AttackAddress(address).c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view data) { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

// What a socket of each kind sends when it connects, and every second after.
std::string_view Opening(const std::string& kind) {
  if (kind == "idle") return "GET /files/iw.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (kind == "slowhead") return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  if (kind == "slowbody")
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 100000\r\n\r\n";
  return "";  // "connect": nothing at all
}

// Holds `perAddress` sockets of `kind` from each of `addresses` addresses,
// opening again whatever the server closes (ten times a second at most),
// until standard input closes.
int AttackProcess(const std::string& kind, std::uint16_t port, int addresses, int perAddress) {
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const bool trickle = kind == "slowhead" || kind == "slowbody";
  std::vector<TPlug> plugs;
  for (int a = 0; a < addresses; ++a)
    for (int i = 0; i < perAddress; ++i) plugs.push_back({-1, a});
  auto open = [&](TPlug& p) {
    p.Fd = Open(port, p.Address);
    if (p.Fd >= 0) SendAll(p.Fd, Opening(kind));
  };
  for (TPlug& p : plugs) open(p);
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<pollfd> fds;
  auto lastTrickle = TClock::now();
  for (auto round = TClock::now();; round += 100ms) {
    std::this_thread::sleep_until(round);
    fds.assign(1, pollfd{0, POLLIN, 0});  // standard input: closed = stop
    for (const TPlug& p : plugs) fds.push_back({p.Fd, static_cast<short>(POLLRDHUP), 0});
    ::poll(fds.data(), fds.size(), 200);
    if (fds[0].revents != 0) return 0;
    for (std::size_t i = 0; i < plugs.size(); ++i) {
      TPlug& p = plugs[i];
      if (p.Fd >= 0 && (fds[i + 1].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      if (p.Fd >= 0) ::close(p.Fd);
      open(p);
    }
    if (trickle && TClock::now() - lastTrickle > 1s) {
      lastTrickle = TClock::now();
      for (const TPlug& p : plugs)
        if (p.Fd >= 0) SendAll(p.Fd, "a");
    }
  }
}

// The attacking process, started as `--attack KIND PORT ADDRESSES PER`;
// stops when the object goes.
class TAttackProcess {
 public:
  TAttackProcess(const TAttack& attack, std::uint16_t port) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--attack", attack.Kind, std::to_string(port),
                                     std::to_string(attack.Addresses), std::to_string(attack.PerAddress)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    FStdin = toChild[1];
    char line[16] = {};
    if (::read(fromChild[0], line, sizeof line - 1) <= 0) std::fprintf(stderr, "the attack did not start\n");
    ::close(fromChild[0]);
  }
  ~TAttackProcess() {
    if (FStdin >= 0) ::close(FStdin);
    if (FPid > 0) waitpid(FPid, nullptr, 0);
  }

 private:
  pid_t FPid = -1;
  int FStdin = -1;
};

// ---------------------------------------------------------------- in-process floods

// Runs `step(thread, i)` on `threads` threads until the object goes.
class TFlood {
 public:
  TFlood(int threads, std::function<void(int, int)> step) : FStep(std::move(step)) {
    for (int t = 0; t < threads; ++t)
      FThreads.emplace_back([this, t] {
        for (int i = 0; !FStop; ++i) FStep(t, i);
      });
  }
  ~TFlood() {
    FStop = true;
    for (auto& t : FThreads) t.join();
  }

 private:
  std::function<void(int, int)> FStep;
  std::atomic<bool> FStop{false};
  std::vector<std::thread> FThreads;
};

std::unique_ptr<TFlood> SignInFlood(const TDemoServer& server, std::atomic<long>* signedIn) {
  constexpr int kThreads = 64;
  return std::make_unique<TFlood>(kThreads, [&server, signedIn](int t, int i) {
    const int n = (t + kThreads * i) % kAddresses;
    TWebSession web(server.Port());
    web.From = LoopbackAddress(n);
    if (SignIn(web, "user" + std::to_string(n), kAccountPassword) == TSignInOutcome::SignedIn && signedIn) ++*signedIn;
  });
}

// Wrong passwords for `account` from `addresses` addresses: the first few are
// checked, the rest refused by the throttle, each audited.
std::unique_ptr<TFlood> GuessFlood(const TDemoServer& server, const std::string& account, int addresses) {
  constexpr int kThreads = 16;
  return std::make_unique<TFlood>(kThreads, [&server, account, addresses](int t, int i) {
    TWebSession web(server.Port());
    web.From = AttackAddress((t + kThreads * i) % addresses);
    SignIn(web, account, "guess" + std::to_string(i));
  });
}

// Sign-ins for names that are no account, all from one address.
std::unique_ptr<TFlood> UnknownNameFlood(const TDemoServer& server) {
  constexpr int kThreads = 16;
  return std::make_unique<TFlood>(kThreads, [&server](int t, int i) {
    TWebSession web(server.Port());
    web.From = AttackAddress(2000);
    SignIn(web, "nobody" + std::to_string(t) + "-" + std::to_string(i), "guess");
  });
}

std::unique_ptr<TFlood> PageLoadFlood(const TDemoServer& server, int addresses) {
  constexpr int kThreads = 16;
  return std::make_unique<TFlood>(kThreads, [&server, addresses](int t, int i) {
    const std::string from = AttackAddress((t + kThreads * i) % addresses);
    test_support::Fetch(server.Port(), "GET", "/", {}, {}, from.c_str());
  });
}

// ---------------------------------------------------------------- measuring

struct TFigures {
  std::string Attack;
  double StaticP50 = 0, StaticP99 = 0, EventP50 = 0, EventP99 = 0, SignInMax = 0, OwnerP50 = 0, OwnerP99 = 0;
  int SignIns = 0, SignInFailures = 0;
  std::size_t OwnerSignIns = 0;
  THttpConnectionCounts Held;
};

int gNextVisitor = 0;  // legitimate visitors come from addresses of their own

// What a legitimate client gets for `span`: a static file and a page event
// every 20 ms, three sign-ins one after another from new addresses, and the
// owner's sign-ins (with its device cookie) one after another throughout.
TFigures Measure(const std::string& attack, const TDemoServer& server, TWebSession& admin, TWebSession& owner,
                 std::chrono::seconds span) {
  TLatencies files, events, owners;
  TFigures f;
  f.Attack = attack;
  std::atomic<bool> stop{false};
  const std::string fileFrom = LoopbackAddress(kAddresses + 21);
  std::thread fileProbe([&] {
    while (!stop) {
      const auto t0 = TClock::now();
      if (test_support::Fetch(server.Port(), "GET", "/files/iw.js", {}, {}, fileFrom.c_str()).Status == 200)
        files.Add(Ms(TClock::now() - t0));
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
  const auto end = TClock::now() + span;
  std::atomic<int> ownerFailures{0};
  std::thread ownerProbe([&] {
    while (TClock::now() < end) {
      const auto t0 = TClock::now();
      const auto outcome = SignIn(owner, kOwnerAccount, kAccountPassword);
      if (outcome == TSignInOutcome::SignedIn)
        owners.Add(Ms(TClock::now() - t0));
      else if (++ownerFailures == 1)
        std::fprintf(stderr, "%s: the owner's sign-in was refused (outcome %d) after %.0f ms\n", attack.c_str(),
                     static_cast<int>(outcome), Ms(TClock::now() - t0));
    }
  });
  for (int i = 0; i < 3; ++i) {
    TWebSession visitor(server.Port());
    visitor.From = LoopbackAddress(kAddresses + 30 + gNextVisitor++);
    const auto t0 = TClock::now();
    if (SignIn(visitor, "user" + std::to_string(kAddresses + i), kAccountPassword) == TSignInOutcome::SignedIn) {
      f.SignInMax = std::max(f.SignInMax, Ms(TClock::now() - t0));
      ++f.SignIns;
    } else {
      ++f.SignInFailures;
    }
  }
  f.Held = server.Controller().Connections();
  std::this_thread::sleep_until(end);
  stop = true;
  fileProbe.join();
  eventProbe.join();
  ownerProbe.join();
  f.SignInFailures += ownerFailures;
  f.OwnerSignIns = owners.Count();
  f.OwnerP50 = owners.At(0.5);
  f.OwnerP99 = owners.At(0.99);
  f.StaticP50 = files.At(0.5);
  f.StaticP99 = files.At(0.99);
  f.EventP50 = events.At(0.5);
  f.EventP99 = events.At(0.99);
  if (files.Count() == 0 || events.Count() == 0) std::fprintf(stderr, "%s: a probe was never answered\n", attack.c_str());
  return f;
}

void PrintFigures(const std::vector<TFigures>& rows) {
  std::printf("\n| %-44s | %19s | %19s | %13s | %25s | %17s |\n", "attack", "static file p50/p99",
              "page event p50/p99", "sign-ins, max", "owner: n, p50/p99", "connections held");
  std::printf("|%s|%s:|%s:|%s:|%s:|%s:|\n", std::string(46, '-').c_str(), std::string(20, '-').c_str(),
              std::string(20, '-').c_str(), std::string(14, '-').c_str(), std::string(26, '-').c_str(),
              std::string(18, '-').c_str());
  for (const TFigures& f : rows) {
    char signIns[32];
    std::snprintf(signIns, sizeof signIns, "%d/3 %.0f ms", f.SignIns, f.SignInMax);
    char held[40];
    std::snprintf(held, sizeof held, "%d (%d idle)", f.Held.Held, f.Held.Idle);
    char owners[48];
    std::snprintf(owners, sizeof owners, "%zu: %.0f / %.0f ms", f.OwnerSignIns, f.OwnerP50, f.OwnerP99);
    std::printf("| %-44s | %8.1f / %6.1f ms | %8.1f / %6.1f ms | %13s | %25s | %17s |\n", f.Attack.c_str(),
                f.StaticP50, f.StaticP99, f.EventP50, f.EventP99, signIns, owners, held);
  }
  std::printf("\ngoals: p99 within 100 ms for the static file and the event, each sign-in (and the owner's p99) "
              "within 2000 ms\n");
}

int Run(std::chrono::seconds span) {
  if (sodium_init() < 0) return 1;
  signal(SIGPIPE, SIG_IGN);
  // One file per run, so that runs side by side do not share a database.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("quelm_signin_flood_bench." + std::to_string(getpid()) + ".db")).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  TDemoServer server(path, kAddresses + 10);
  const auto& s = server.Services().Settings();
  std::printf("hashing pool: %d workers, %d places, %d per address; server threads %d; %d connection places\n",
              s.MaxConcurrentHashes, s.MaxQueuedHashes, s.MaxQueuedHashesPerAddress, 4 + 2 * s.MaxQueuedHashes,
              THttpServerOptions().MaxConnections);

  const double raw = RawVerifications(s.MaxConcurrentHashes, 3s);
  std::printf("raw argon2id verifications:        %7.1f /s on %d threads\n", raw, s.MaxConcurrentHashes);
  {
    std::atomic<long> signedIn{0};
    const auto start = TClock::now();
    {
      auto flood = SignInFlood(server, &signedIn);
      std::this_thread::sleep_for(5s);
    }
    const double perSecond = static_cast<double>(signedIn) / (Ms(TClock::now() - start) / 1000.0);
    std::printf("sign-ins through the pages:        %7.1f /s (%.0f%% of raw)\n", perSecond, 100.0 * perSecond / raw);
  }
  {
    // Anonymous sessions as page loads make them, from addresses of their
    // own; the heap's growth over them (the clients hold nothing after).
    constexpr int kSessions = 2000;
    const std::size_t anonymousBefore = server.Controller().Sessions().AnonymousCount();
    const double before = static_cast<double>(HeapInUse());
    for (int i = 0; i < kSessions; ++i)
      test_support::Fetch(server.Port(), "GET", "/", {}, {}, AttackAddress(5000 + i).c_str());
    const double after = static_cast<double>(HeapInUse());
    const std::size_t made = server.Controller().Sessions().AnonymousCount() - anonymousBefore;
    std::printf("memory per anonymous session:      %7.1f KiB (%zu sessions, before any post)\n",
                (after - before) / static_cast<double>(std::max<std::size_t>(made, 1)) / 1024, made);
  }

  TWebSession admin(server.Port());
  admin.From = LoopbackAddress(kAddresses + 20);
  if (const auto outcome = SignIn(admin, "admin", kServerAdminPassword); outcome != TSignInOutcome::SignedIn)
    return std::printf("admin sign-in failed (%d, status %d)\n", static_cast<int>(outcome), admin.Status), 1;
  // The owner's browser signs in once before any attack, and keeps its
  // device cookie from then on.
  TWebSession owner(server.Port());
  owner.From = LoopbackAddress(kAddresses + 22);
  if (SignIn(owner, kOwnerAccount, kAccountPassword) != TSignInOutcome::SignedIn)
    return std::printf("the owner's first sign-in failed\n"), 1;

  const std::vector<TAttack> attacks = {
      {"sign-ins from 400 addresses", "", kAddresses, 0},
      {"guesses at one account from 400 addresses", "", kAddresses, 0},
      {"unknown names from one address", "", 1, 0},
      {"idle keep-alive: 20 addresses x 500", "idle", 20, 500},
      {"slow heads: 200 addresses x 16", "slowhead", 200, 16},
      {"slow bodies: 200 addresses x 16", "slowbody", 200, 16},
      {"connect and wait: 200 addresses x 50", "connect", 200, 50},
      {"page loads (anonymous) from 1,000 addresses", "", 1000, 0},
  };
  std::vector<TFigures> rows;
  rows.push_back(Measure("none", server, admin, owner, span));
  int failures = rows.back().SignInFailures;
  for (const TAttack& attack : attacks) {
    std::fprintf(stderr, "%s...\n", attack.Name);
    std::unique_ptr<TAttackProcess> process;
    std::unique_ptr<TFlood> flood;
    const std::string name = attack.Name;
    if (name.starts_with("sign-ins"))
      flood = SignInFlood(server, nullptr);
    else if (name.starts_with("guesses"))
      flood = GuessFlood(server, kOwnerAccount, attack.Addresses);
    else if (name.starts_with("unknown names"))
      flood = UnknownNameFlood(server);
    else if (name.starts_with("page loads"))
      flood = PageLoadFlood(server, attack.Addresses);
    else
      process = std::make_unique<TAttackProcess>(attack, server.Port());
    std::this_thread::sleep_for(1s);  // the attack at full strength
    rows.push_back(Measure(attack.Name, server, admin, owner, span));
    failures += rows.back().SignInFailures;
  }
  PrintFigures(rows);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quelm::demo_testing

int main(int argc, char** argv) {
  using namespace quelm::demo_testing;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--attack")
    return AttackProcess(args[1], static_cast<std::uint16_t>(std::stoi(args[2])), std::stoi(args[3]), std::stoi(args[4]));
  int seconds = 5;
  if (args.size() == 2 && args[0] == "--seconds") seconds = std::max(1, std::stoi(args[1]));
  return Run(std::chrono::seconds(seconds));
}
