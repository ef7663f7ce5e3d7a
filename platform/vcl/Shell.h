// Opening an address (a web page, a "mailto:" address) with the user's
// default program.
//
// The address is handed to the opener program as one argument of a direct
// program start, never through a shell, so no character of it is interpreted
// as a command. Callers pass only addresses they wrote themselves.
//
// Thread safety: TXdgOpenLauncher keeps no state and may be used from any
// thread. Lifetime: a launcher is a plain object owned by whoever made it;
// users hold a reference that must not outlive it.
#pragma once

#include <string>
#include <vector>

namespace quelm {

class TShellLauncher {
 public:
  virtual ~TShellLauncher() = default;
  // Asks for `address` to be opened. The outcome is not reported: when no
  // program handles the address, nothing else happens.
  virtual void Open(const std::string& address) = 0;
};

// Starts `xdg-open ADDRESS` (the program is looked up on the PATH) with
// posix_spawnp and returns at once; a detached thread collects its exit, so
// no zombie is left. A program that cannot be started is ignored, like one
// that finds no handler.
class TXdgOpenLauncher : public TShellLauncher {
 public:
  explicit TXdgOpenLauncher(std::string program = "xdg-open") : FProgram(std::move(program)) {}
  void Open(const std::string& address) override;

 private:
  std::string FProgram;
};

// Records the addresses instead of opening them (tests, and hosts that must
// not start programs).
class TRecordingLauncher : public TShellLauncher {
 public:
  void Open(const std::string& address) override { Opened.push_back(address); }
  std::vector<std::string> Opened;
};

}  // namespace quelm
