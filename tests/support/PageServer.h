// The page server of the tests over HTTP: on a loopback port the system
// picks, two threads, started.
// Thread safety and lifetime: those of TIWServerController.
#pragma once

#include <memory>
#include <utility>

#include <quelm/platform/iw/IWServerController.h>

namespace quelm::test_support {

inline std::unique_ptr<TIWServerController> StartPageServer(TIWServerController::TFirstFormFactory firstForm) {
  TIWServerOptions options;
  options.Port = 0;
  options.Threads = 2;
  auto server = std::make_unique<TIWServerController>(options, std::move(firstForm));
  server->Start();
  return server;
}

}  // namespace quelm::test_support
