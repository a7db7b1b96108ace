#include "shell/Headless.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "base/FilePath.h"
#include "shell/ErrorLog.h"
#include "shell/IndexServer.h"
#include "shell/OperatorLog.h"
#include "shell/StdoutView.h"
#include "shell/StopSignals.h"

namespace shell {
namespace {

void TellFailure(const HeadlessHooks& hooks, const std::string& reason, bool catalogsLoaded) {
  TellOperator(OperatorSeverity::kError, reason);
  if (hooks.startFailed) hooks.startFailed(reason, catalogsLoaded);
}

}  // namespace

int RunHeadless(const Options& options, const idx::CodePage& ansi, const HeadlessHooks& hooks) {
  // The working folder first: the error log's name, like every other file's,
  // is taken relative to it.
  if (!options.workingDirectory.empty()) {
    const std::error_code ec = idx::ChangeWorkingDirectory(options.workingDirectory);
    if (ec) {
      TellFailure(hooks, "Cannot serve from the folder \"" + options.workingDirectory + "\": " + ec.message(),
                  false);
      return 1;
    }
  }
  std::unique_ptr<ErrorLog> errorLog;
  std::optional<OperatorSinkScope> errorLogSink;
  if (!options.errorLog.empty()) {
    try {
      errorLog = std::make_unique<ErrorLog>(options.errorLog);
    } catch (const std::exception& e) {
      TellFailure(hooks, e.what(), false);
      return 1;
    }
    errorLogSink.emplace([log = errorLog.get()](OperatorSeverity severity, const std::string& line) {
      log->Write(severity, line);
    });
  }
  try {
    std::optional<StdoutView> stdoutView;
    if (hooks.view == nullptr) stdoutView.emplace(1);
    ConsoleView& view = hooks.view != nullptr ? *hooks.view : *stdoutView;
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
    bool loaded = false;
    try {
      // A signal while the catalogs load ends the process at once.
      server.Start([&] {
        loaded = true;
        stopSignals.ServicesStarting();
      });
    } catch (const std::exception& e) {  // idx::Error, or no thread for a service
      TellFailure(hooks, StartErrorText(e), loaded);
      server.Stop();
      return 1;
    }
    serving = true;
    if (hooks.serving) hooks.serving();
    for (StopSignals::Request r; (r = stopSignals.WaitForRequest()) != StopSignals::Request::kStop;) {
      if (r == StopSignals::Request::kReload) server.RequestReload();
      if (r == StopSignals::Request::kReopenLogs) server.ReopenLogs();
    }
    if (hooks.stopping) hooks.stopping();
    // A second stop signal cuts the drain short.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.drainSeconds);
    server.Drain(deadline, [&] { return stopSignals.TakeStopRequest(); });
    return 0;
  } catch (const std::exception& e) {  // the signals cannot be watched, or a stop failed
    TellFailure(hooks, e.what(), false);
    return 1;
  }
}

}  // namespace shell
