#include "core/internal/PasswordHasher.h"

#include <dirent.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <quelm/platform/rtl/Log.h>

namespace quelm::core_detail {

namespace {

// Hashing is meant to be slow; whatever else runs on the machine goes first.
constexpr int kHelperNice = 10;
// Bounds of what a request may carry; a longer one ends the channel.
constexpr std::uint32_t kMaxHashBytes = 4096;
constexpr std::uint32_t kMaxPlainBytes = 2 * 1024 * 1024;

enum : char { kVerify = 'V', kHash = 'H' };

// A request: the operation, the limits (for a hash), the stored hash (for a
// verification) and the password, each text preceded by its length.
struct THead {
  char Op = 0;
  std::uint64_t OpsLimit = 0;
  std::uint64_t MemLimit = 0;
  std::uint32_t HashBytes = 0;
  std::uint32_t PlainBytes = 0;
};
// An answer: libsodium's result and the hash made, if any.
struct TAnswerHead {
  std::int32_t Result = -1;
  std::uint32_t HashBytes = 0;
};

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <class T>
void Append(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Answers the requests of one channel until the program closes it.
void ServeChannel(int fd) {
  std::string hash, plain;
  for (;;) {
    THead head;
    if (!ReadAll(fd, reinterpret_cast<char*>(&head), sizeof head)) return;
    if (head.HashBytes > kMaxHashBytes || head.PlainBytes > kMaxPlainBytes) return;
    hash.resize(head.HashBytes);
    plain.resize(head.PlainBytes);
    if (!ReadAll(fd, hash.data(), hash.size()) || !ReadAll(fd, plain.data(), plain.size())) return;
    TAnswerHead answer;
    std::array<char, crypto_pwhash_STRBYTES> made{};
    if (head.Op == kVerify) {
      answer.Result = crypto_pwhash_str_verify(hash.c_str(), plain.data(), plain.size());
    } else if (head.Op == kHash) {
      answer.Result = crypto_pwhash_str(made.data(), plain.data(), plain.size(), head.OpsLimit,
                                        static_cast<std::size_t>(head.MemLimit));
      if (answer.Result == 0) answer.HashBytes = static_cast<std::uint32_t>(std::strlen(made.data()));
    } else {
      return;
    }
    sodium_memzero(plain.data(), plain.size());
    std::string reply;
    Append(reply, answer);
    reply.append(made.data(), answer.HashBytes);
    if (!WriteAll(fd, reply.data(), reply.size())) return;
  }
}

// The helper's whole life, in the child of the fork: nothing of the program
// runs here but the channels' threads.
[[noreturn]] void RunHelper(std::vector<int> sockets) {
  // Only the channels stay open (and the standard streams, for a crash's
  // message): a helper that kept the program's other descriptors would keep
  // its listening socket, its database files and the other channels' ends
  // open after the program closed them.
  std::sort(sockets.begin(), sockets.end());
  unsigned next = 3;
  for (int fd : sockets) {
    if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_range(next, ~0U, 0);
  // The program waits for this: until then the helper still holds what the
  // program may be about to close.
  const char ready = 1;
  if (!WriteAll(sockets.front(), &ready, 1)) _exit(1);
  setpriority(PRIO_PROCESS, 0, kHelperNice);
  try {
    std::vector<std::thread> threads;
    threads.reserve(sockets.size());
    for (int fd : sockets) threads.emplace_back(ServeChannel, fd);
    for (std::thread& t : threads) t.join();
  } catch (...) {
    _exit(1);
  }
  _exit(0);
}

// The threads of this process; 0 when /proc cannot tell.
int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  closedir(tasks);
  return count;
}

}  // namespace

TPasswordHasher::TPasswordHasher(int channels) : FSockets(static_cast<std::size_t>(std::max(channels, 1)), -1) {
  std::vector<int> theirs;
  bool made = true;
  for (int& ours : FSockets) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      made = false;
      break;
    }
    ours = pair[0];
    theirs.push_back(pair[1]);
  }
  // The helper allocates and starts threads, which a child forked beside
  // other threads may not do: one of them could hold the allocator's lock at
  // the fork, for ever in the child. Only this thread can start another, so
  // a count of one stays true until the fork.
  const int threads = ThreadCount();
  if (made && threads != 1)
    LibraryLog().Write("Password hashing runs in the program's own threads: the security services were made while " +
                       (threads > 0 ? std::to_string(threads) : std::string("an unknown number of")) +
                       " threads ran (make them before starting any).");
  const pid_t pid = made && threads == 1 ? fork() : -1;
  if (pid == 0) {
    for (int fd : FSockets)
      if (fd >= 0) close(fd);
    RunHelper(theirs);
  }
  for (int fd : theirs) close(fd);
  char ready = 0;
  if (pid > 0 && !ReadAll(FSockets.front(), &ready, 1)) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pid < 0 || ready != 1) {
    // No helper: every channel computes on its caller's thread.
    for (int& fd : FSockets) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    return;
  }
  FHelper = pid;
}

TPasswordHasher::~TPasswordHasher() {
  for (int fd : FSockets)
    if (fd >= 0) close(fd);
  if (FHelper <= 0) return;
  // Nothing is under way (the workers are gone) and the helper keeps
  // nothing worth finishing.
  kill(FHelper, SIGKILL);
  while (waitpid(FHelper, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool TPasswordHasher::Separate(int channel) const { return FSockets[static_cast<std::size_t>(channel)] >= 0; }

bool TPasswordHasher::Exchange(int channel, const std::string& request, std::string& answer) {
  int& fd = FSockets[static_cast<std::size_t>(channel)];
  if (fd < 0) return false;
  TAnswerHead head;
  bool ok = WriteAll(fd, request.data(), request.size()) &&
            ReadAll(fd, reinterpret_cast<char*>(&head), sizeof head) && head.HashBytes < crypto_pwhash_STRBYTES;
  if (ok) {
    answer.assign(sizeof head + head.HashBytes, '\0');
    std::memcpy(answer.data(), &head, sizeof head);
    ok = ReadAll(fd, answer.data() + sizeof head, head.HashBytes);
  }
  if (!ok) {
    // The helper is gone (or out of step): this channel computes here from
    // now on.
    close(fd);
    fd = -1;
  }
  return ok;
}

namespace {

std::string Request(char op, std::uint64_t opsLimit, std::uint64_t memLimit, std::string_view hash,
                    std::string_view plain) {
  THead head;
  head.Op = op;
  head.OpsLimit = opsLimit;
  head.MemLimit = memLimit;
  head.HashBytes = static_cast<std::uint32_t>(hash.size());
  head.PlainBytes = static_cast<std::uint32_t>(plain.size());
  std::string out;
  out.reserve(sizeof head + hash.size() + plain.size());
  Append(out, head);
  out.append(hash);
  out.append(plain);
  return out;
}

// Holds a request with a password in it, and wipes it when done.
struct TWiped {
  std::string Text;
  ~TWiped() { sodium_memzero(Text.data(), Text.size()); }
};

}  // namespace

int TPasswordHasher::Verify(int channel, const std::string& hash, std::string_view plain) {
  if (hash.size() <= kMaxHashBytes && plain.size() <= kMaxPlainBytes) {
    TWiped request{Request(kVerify, 0, 0, hash, plain)};
    std::string answer;
    if (Exchange(channel, request.Text, answer)) {
      TAnswerHead head;
      std::memcpy(&head, answer.data(), sizeof head);
      return head.Result;
    }
  }
  return crypto_pwhash_str_verify(hash.c_str(), plain.data(), plain.size());
}

int TPasswordHasher::Hash(int channel, std::string_view plain, std::uint64_t opsLimit, std::size_t memLimit,
                          std::string& out) {
  if (plain.size() <= kMaxPlainBytes) {
    TWiped request{Request(kHash, opsLimit, memLimit, {}, plain)};
    std::string answer;
    if (Exchange(channel, request.Text, answer)) {
      TAnswerHead head;
      std::memcpy(&head, answer.data(), sizeof head);
      if (head.Result == 0) out.assign(answer, sizeof head, head.HashBytes);
      return head.Result;
    }
  }
  std::array<char, crypto_pwhash_STRBYTES> made{};
  const int rc = crypto_pwhash_str(made.data(), plain.data(), plain.size(), opsLimit, memLimit);
  if (rc == 0) out = made.data();
  return rc;
}

}  // namespace quelm::core_detail
