// A program that uses the web layer for its HTML escaping alone: it should
// cost the escaping code over the run-time library, and carry none of the
// pages, controls or images it never uses (bench/sizes).
#include <iostream>

#include <quelm/platform/iw/IWHtml.h>

int main(int argc, char** argv) {
  std::cout << quelm::HtmlEscape(argc > 1 ? argv[1] : "") << '\n';
  return 0;
}
