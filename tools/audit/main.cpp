#include <iostream>
#include <string>
#include <vector>

#include "tools/audit/AuditExport.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return quelm::RunAuditExport(args, std::cout, std::cerr);
}
