// quelm-demo: the demo web application. See --help.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <quelm/core/SecretBox.h>
#include <quelm/core/SecurityServices.h>
#include "demo/DemoApp.h"
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWServerController.h>
#include <quelm/platform/rtl/Heap.h>
#include <quelm/platform/rtl/SysUtils.h>

int main(int argc, char** argv) {
  using namespace quelm;
  // Before any thread: requests resume on whichever thread is free, and one
  // heap arena keeps resident memory flat under that.
  LimitHeapArenas(kServerHeapArenas);
  TDemoSettings settings;
  try {
    settings = ParseDemoArguments(std::vector<std::string>(argv + 1, argv + argc), std::getenv(kAdminPasswordEnv));
  } catch (const Exception& e) {
    std::cerr << "quelm-demo: " << e.Message() << '\n';
    return 2;
  }
  if (settings.ShowHelp) {
    std::cout << DemoUsage();
    return 0;
  }

  TDemoLog log;
  try {
    auto services = MakeDemoServices(settings, log);
    const TDemoDatabaseReport report = PrepareDemoDatabase(settings.DatabasePath, settings.AdminPassword, services);
    if (report.Seeded) log.Write("created the demo database " + report.Database);
    if (report.AdminPasswordReset) log.Write("the password of 'admin' was set from the start-up settings");
    if (!report.GeneratedAdminPassword.empty())
      std::cout << "Made up a password for 'admin' (shown only now): " << report.GeneratedAdminPassword << std::endl;

    std::shared_ptr<const TzelSecretBox> factorKey = DemoFactorKey(settings);
    if (factorKey == nullptr && report.AnySecondFactor)
      throw Exception("Accounts of this database have second factors: give --two-factor-key-file, the key they "
                      "were set up with.");
    TDemoContext context(settings.DatabasePath, services, log, factorKey, settings.RequireTwoFactor);
    TIWServerOptions options;
    options.Address = settings.Address;
    options.Port = settings.Port;
    options.TrustedProxies = settings.TrustedProxies;
    // One thread per core (the default): a sign-in waiting for its hash, a
    // write waiting for its turn and a request waiting for its session give
    // their threads back meanwhile.
    TIWServerController server(options, [&context](TIWApplication& app) { context.StartSession(app); });
    server.Start();
    std::string host = settings.Address;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::cout << "Listening on http://" << host << ":" << server.Port() << "/" << std::endl;
    log.Write("serving " + report.Database);

    server.WaitForShutdown();
  } catch (const Exception& e) {
    log.Write("quelm-demo: " + e.Message());
    return 1;
  } catch (const std::exception& e) {
    log.Write(std::string("quelm-demo: ") + e.what());
    return 1;
  }
  return 0;
}
