#include "shell/Headless.h"

#include <signal.h>

#include <cstdio>

#include "index/Error.h"
#include "shell/IndexServer.h"
#include "shell/StdoutView.h"

namespace shell {

int RunHeadless(const Options& options, const idx::CodePage& ansi) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Every thread started from here on inherits the mask, so the signals
  // reach only the sigwait below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  StdoutView view(1);
  IndexServer server(options, ansi, view);
  try {
    server.Start();
  } catch (const std::exception& e) {  // idx::Error, or no thread for a service
    std::fprintf(stderr, "%s\n", e.what());
    server.Stop();
    return 1;
  }
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  server.Stop();
  return 0;
}

}  // namespace shell
