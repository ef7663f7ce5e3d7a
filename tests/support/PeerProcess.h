// A helper program that a test starts beside itself (an identity provider,
// a mail sink) and talks to one line at a time: its standard input and
// output are pipes to the test, its standard error is the test's. Every
// wait is bounded; the program is ended with the object, so a failed test
// leaves none behind.
// Thread safety: use from one thread. Lifetime: the program lives as long
// as the object, or until Stop().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::test_support {

class TPeerProcess {
 public:
  // Starts argv[0] (looked up on PATH) with the test's environment plus
  // `environment` ("NAME=value" each). Raises std::runtime_error when it
  // cannot be started.
  explicit TPeerProcess(std::vector<std::string> argv, std::vector<std::string> environment = {});
  ~TPeerProcess();
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  // The next line it writes, without the line end; nullopt when it ends its
  // output first or `timeout` passes.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Writes `line` and a line end to its standard input.
  void WriteLine(std::string_view line);
  // Closes its standard input (and sends it `signal`, unless 0) and waits
  // for it to end, at most `timeout`, then kills it. Its exit status, or -1
  // when it had to be killed or was ended by a signal.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10), int signal = 0);

 private:
  pid_t FPid = -1;
  int FIn = -1, FOut = -1;
  std::string FBuffer;
};

// A new, empty folder in the tests' scratch folder, removed with the object.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

}  // namespace quelm::test_support
