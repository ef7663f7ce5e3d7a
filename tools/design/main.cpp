// quelm-design: see DesignTool.h.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <quelm/platform/vcl/Shell.h>
#include <quelm/platform/vcl/TerminalHost.h>
#include "tools/design/DesignTool.h"

namespace {

// Reads keys one by one without echo while the tool runs on a terminal, and
// restores the terminal's settings afterwards.
class TRawTerminal {
 public:
  TRawTerminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &FSaved) != 0) return;
    termios raw = FSaved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    FActive = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~TRawTerminal() {
    if (FActive) tcsetattr(STDIN_FILENO, TCSANOW, &FSaved);
  }
  TRawTerminal(const TRawTerminal&) = delete;
  TRawTerminal& operator=(const TRawTerminal&) = delete;
  bool Active() const { return FActive; }

 private:
  termios FSaved{};
  bool FActive = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  quelm::TXdgOpenLauncher launcher;
  TRawTerminal terminal;
  // On a terminal, keys are read from it directly, so that a lone Escape is
  // told from the start of an arrow key without waiting for the next key.
  quelm::TTerminalKeySource terminalKeys(STDIN_FILENO);
  quelm::TDesignToolIO io{std::cin, std::cout, std::cerr, launcher, terminal.Active() && isatty(STDOUT_FILENO)};
  if (terminal.Active()) io.Keys = &terminalKeys;
  if (winsize size{}; io.Interactive && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
    io.ScreenRows = size.ws_row;
  return quelm::RunDesignTool(args, io);
}
