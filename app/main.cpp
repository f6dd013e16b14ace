// Program entry of the script server: registers every module in its fixed order,
// initialises them, runs the application and ends through the orderly exit path.
#include "app/application.h"
#include "app/bundle_info.h"
#include "app/commands.h"
#include "app/metrics.h"
#include "app/service_monitor.h"
#include "app/ventar_app.h"
#include "config/config.h"
#include "foundation/command_line.h"
#include "foundation/root.h"
#include "link/kernel_msg_handler.h"
#include "link/kivo_client.h"
#include "link/kivo_link.h"
#include "platform/heap.h"
#include "platform/manager_environment.h"
#include "platform/process.h"
#include "script/event_threads.h"
#include "script/py_dm.h"
#include "script/py_prepared.h"
#include "script/py_registry.h"
#include "script/run_watch.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  // Before any thread exists, so that every arena works under the same settings.
  SetUpHeap();
  // A closed output (a pipe whose reader went away) must not end the server.
  IgnoreBrokenPipe();
  SetCommandLine(argc, argv);
  // Read before any script can change the environment; lives until the process ends.
  const TManagerEnvironment manager = TManagerEnvironment::FromProcess();
  // The one-way seam between the link and the scripts: the kernel client's handler
  // turns the kernel's messages into events for the script runs. Both live until the
  // process ends (main never returns).
  TEventRuns scriptRuns;
  TKernelMsgHandler kernelHandler(scriptRuns);
  // The server's counters, read by "runs" and the metrics endpoint alike.
  TServerCounters counters;
  AttachRunCounters(&counters);
  TMetricsEndpoint metrics(counters);
  // What the service manager hears; stopped before the modules it reads end.
  TServiceMonitor monitor([&manager](const std::string& AState) { return manager.Notify(AState); },
                          manager.Watchdog(), ServerProbe(counters));
  // Finalisation runs in the reverse of this order.
  RegisterModule("Ostrel", InitializeRoot, FinalizeRoot);
  RegisterModule("Ostrel.Bundle.Info", BundleInfo::Init, {});
  RegisterModule("Ostrel.IO.Console", InitializeAppConsole, FinalizeAppConsole);
  RegisterModule("Ostrel.IO.Kivo", KivoRegisterStartup, KivoShutdown);
  RegisterModule("Cfg", {}, TConfig::Release);
  RegisterModule("Ostrel.VentarA.Kivo.Client", {}, KivoClientsShutdown);
  RegisterModule("App.Py", TPyDM::RegisterInitialization, {});
  RegisterModule("App.Py.Thread", RegisterPyThreadInitialization, PyThreadRegistriesRelease);
  RegisterModule("App.Py.Prepared", RegisterPyPreparedInitialization, PyPreparedRelease);
  RegisterModule(
      "App.Metrics",
      [&] { DeferInitialization("App.Metrics", [&] { StartMetricsFromCommandLine(metrics); }, 0); },
      [&] { metrics.Stop(); });
  RegisterModule(
      "Kivo.Kernel",
      [&] { DeferInitialization("Kivo.Kernel", [&] { kernelHandler.Open(); }, 0); },
      [&] { kernelHandler.Close(); });
  RegisterModule(
      "App",
      [&] {
        InitializeApplication(manager, monitor, counters.fLink, kernelHandler.Factory(),
                              kernelHandler.AtOnce());
      },
      FinalizeApplication);
  // Ends first: its thread reads the configuration, the clients and the counters.
  RegisterModule("App.Monitor", {}, [&] { monitor.Stop(); });
  InitializeModules();
  VentarApp::Run();
  OrderlyExit(0);
}
