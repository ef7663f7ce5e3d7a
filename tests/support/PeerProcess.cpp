#include "tests/support/PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace quelm::test_support {

namespace {

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

TPeerProcess::TPeerProcess(std::vector<std::string> argv, std::vector<std::string> environment) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> args = Pointers(argv), envp = Pointers(env);
  const int rc = posix_spawnp(&FPid, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  FIn = in[1];
  FOut = out[0];
  if (rc != 0) {
    FPid = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // A peer that is gone must fail the write, not end the test program.
  signal(SIGPIPE, SIG_IGN);
}

TPeerProcess::~TPeerProcess() { Stop(std::chrono::seconds(5)); }

std::optional<std::string> TPeerProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::size_t end = FBuffer.find('\n');
    if (end != std::string::npos) {
      std::string line = FBuffer.substr(0, end);
      FBuffer.erase(0, end + 1);
      return line;
    }
    if (FOut < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{FOut, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(FOut, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    FBuffer.append(buf, static_cast<std::size_t>(n));
  }
}

void TPeerProcess::WriteLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty() && FIn >= 0) {
    const ssize_t n = write(FIn, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the peer no longer reads its input");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

int TPeerProcess::Stop(std::chrono::milliseconds timeout, int signal) {
  if (FIn >= 0) close(FIn);
  FIn = -1;
  if (FPid <= 0) return -1;
  if (signal != 0) kill(FPid, signal);
  // The program's output ends when it does: read it to the end, bounded.
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (FOut >= 0 && !ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{FOut, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ended = read(FOut, buf, sizeof buf) <= 0;
  }
  if (!ended) kill(FPid, SIGKILL);
  int status = 0;
  while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
  FPid = -1;
  if (FOut >= 0) close(FOut);
  FOut = -1;
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TTempDir::TTempDir() {
  std::string pattern = TestTempDir() + "/peer-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  FPath = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

}  // namespace quelm::test_support
