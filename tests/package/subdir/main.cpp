#include <iostream>

#include <quelm/Version.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/security/uIWSecDlg.h>

int main() {
  quelm::TzelSecurityManager manager(nullptr);
  std::cout << "Quelm IW Security " << quelm::kVersion << '\n';
  return manager.SignedIn() ? 1 : 0;
}
