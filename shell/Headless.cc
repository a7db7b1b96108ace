#include "shell/Headless.h"

#include <atomic>
#include <chrono>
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
    // before the view goes. A stop request during the start-up sequence
    // releases appends waiting for standard output at once: the start line
    // may be one of them. Once serving, a stop drains first, and the
    // requests it lets finish still show on the console.
    std::atomic<bool> serving{false};
    StopSignals stopSignals([&] {
      if (!serving.load()) view.StopWaiting();
    });
    IndexServer server(options, ansi, view, true);
    try {
      // A signal while the catalogs load ends the process at once.
      server.Start([&] { stopSignals.ServicesStarting(); });
    } catch (const std::exception& e) {  // idx::Error, or no thread for a service
      std::fprintf(stderr, "%s\n", StartErrorText(e).c_str());
      server.Stop();
      return 1;
    }
    serving = true;
    for (StopSignals::Request r; (r = stopSignals.WaitForRequest()) != StopSignals::Request::kStop;) {
      if (r == StopSignals::Request::kReload) server.RequestReload();
      if (r == StopSignals::Request::kReopenLogs) server.ReopenLogs();
    }
    // A second stop signal cuts the drain short.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.drainSeconds);
    server.Drain(deadline, [&] { return stopSignals.TakeStopRequest(); });
    return 0;
  } catch (const std::exception& e) {  // the signals cannot be watched, or a stop failed
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace shell
