// The smallest program on the run-time library: the floor that the other
// size programs are measured against (bench/sizes).
#include <iostream>

#include <quelm/platform/rtl/SysUtils.h>

int main(int argc, char** argv) {
  std::cout << quelm::UpperCase(argc > 1 ? argv[1] : "") << '\n';
  return 0;
}
