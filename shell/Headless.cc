#include "shell/Headless.h"

#include <cstdio>
#include <exception>

#include "shell/IndexServer.h"
#include "shell/StdoutView.h"
#include "shell/StopSignals.h"

namespace shell {

int RunHeadless(const Options& options, const idx::CodePage& ansi) {
  try {
    StdoutView view(1);
    // Before any thread starts, so that every thread leaves the signals to
    // the watching thread; after the view, so that the thread has ended
    // before the view goes. A stop request releases appends waiting for
    // standard output at once: the start line may be one of them.
    StopSignals stopSignals([&view] { view.StopWaiting(); });
    IndexServer server(options, ansi, view, true);
    try {
      // A signal while the catalogs load ends the process at once.
      server.Start([&] { stopSignals.ServicesStarting(); });
    } catch (const std::exception& e) {  // idx::Error, or no thread for a service
      std::fprintf(stderr, "%s\n", e.what());
      server.Stop();
      return 1;
    }
    while (stopSignals.WaitForRequest() == StopSignals::Request::kReload) server.RequestReload();
    server.Stop();
    return 0;
  } catch (const std::exception& e) {  // the signals cannot be watched, or a stop failed
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace shell
