// quelm-design: see DesignTool.h.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <quelm/platform/vcl/Shell.h>
#include "design/tool/DesignTool.h"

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
  std::ios::sync_with_stdio(false);
  return quelm::RunDesignTool(args, {std::cin, std::cout, std::cerr, launcher,
                                     terminal.Active() && isatty(STDOUT_FILENO)});
}
