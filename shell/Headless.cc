#include "shell/Headless.h"

#include <cstdio>
#include <exception>

#include "shell/IndexServer.h"
#include "shell/StdoutView.h"
#include "shell/StopSignals.h"

namespace shell {

int RunHeadless(const Options& options, const idx::CodePage& ansi) {
  try {
    // First, so that every thread started from here on leaves the signals
    // to the watching thread.
    StopSignals stopSignals;
    StdoutView view(1);
    IndexServer server(options, ansi, view);
    try {
      server.Start([&] { stopSignals.ServicesStarting(); });  // a signal while loading ends the process at once
    } catch (const std::exception& e) {              // idx::Error, or no thread for a service
      std::fprintf(stderr, "%s\n", e.what());
      server.Stop();
      return 1;
    }
    stopSignals.WaitForStop();
    server.Stop();
    return 0;
  } catch (const std::exception& e) {  // the signals cannot be watched, or a stop failed
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace shell
