/*
 * Runs the server as a Windows service. RunService stores the options in the file-wide Run and
 * hands ServiceMain to the dispatcher, which blocks until the service ends. ServiceMain registers
 * HandleControl and publishes its ServiceStatus in theRun so that callback can reach it. It then
 * drives RunHeadless with hooks that move the status from pending to running to stopping and
 * choose the exit code. Meanwhile a Pulse thread advances the pending check point, and operator
 * lines go to the Event Log.
 */
#include "shell/winservice/WindowsService.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/ErrorWin.h"
#include "shell/Headless.h"
#include "shell/OperatorLog.h"
#include "shell/StopSignals.h"
#include "shell/winservice/EventLog.h"
#include "shell/winservice/ServiceStatus.h"

namespace shell {
namespace {

// The console of a service: nobody reads it.
class DiscardView final : public ConsoleView {
 public:
  void ShowBlock(const idx::TextList&) override {}
};

// What the manager's callbacks, which take no argument of ours, work with.
struct Run {
  // Set by RunService before the dispatcher starts, so ServiceMain reads them without the lock.
  const Options* options = nullptr;
  const idx::CodePage* ansi = nullptr;
  std::mutex mu;
  ServiceStatus* status = nullptr;  // guarded by mu: set while the service runs
};

Run theRun;

DWORD WINAPI HandleControl(DWORD control, DWORD, void*, void*) {
  std::lock_guard lock(theRun.mu);
  // Null before ServiceMain publishes its status and after it withdraws it; then only INTERROGATE
  // succeeds.
  if (theRun.status == nullptr)
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
  const ServiceStatus::ControlResult result = theRun.status->Control(control);
  // A control that stops or reloads becomes the matching stop signal, so the run reacts as it
  // would in a console.
  if (result.ask) StopSignals::Ask(*result.ask);
  return result.reply;
}

// Advances the pending states' check point every second until it ends.
class Pulse {
 public:
  explicit Pulse(ServiceStatus& status)
      : thread_([this, &status] {
          std::unique_lock lock(mu_);
          while (!done_) {
            // The predicate lets the destructor's wake end the loop without one more Pulse call.
            if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) break;
            status.Pulse();
          }
        }) {}
  ~Pulse() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mu_
  // Declared last so the mutex, condition and flag are built before the thread starts using them.
  std::thread thread_;
};

void WINAPI ServiceMain(DWORD, wchar_t**) {
  const SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(kServiceName, &HandleControl, nullptr);
  if (handle == nullptr) return;
  ::FreeConsole();  // a service has none, whatever it inherited
  EventLog events;
  ServiceStatus status([handle](const SERVICE_STATUS& s) {
    // SetServiceStatus takes a non-const pointer, hence the copy.
    SERVICE_STATUS copy = s;
    ::SetServiceStatus(handle, &copy);
  });
  DWORD specificCode = 0;
  {
    OperatorSinkScope toEvents(
        [&events](OperatorSeverity severity, const std::string& line) { events.Tell(severity, line); });
    {
      std::lock_guard lock(theRun.mu);
      theRun.status = &status;
    }
    // Destroyed before theRun.status is cleared below, and its destructor joins the thread, so no
    // pulse outlives the status.
    Pulse pulse(status);
    DiscardView view;
    bool serving = false;
    HeadlessHooks hooks;
    hooks.view = &view;
    hooks.serving = [&] {
      serving = true;
      status.Running();
      events.Running("serving from the working folder, both services listening");
    };
    hooks.stopping = [&] { status.Stopping(); };
    hooks.startFailed = [&](const std::string& reason, bool catalogsLoaded) {
      // After serving began, any failure is kFailedOtherwise; before, loaded catalogs mean
      // listening failed, else the run failed earlier. Only failures before serving are logged as
      // start failures.
      specificCode = serving          ? ServiceStatus::kFailedOtherwise
                     : catalogsLoaded ? ServiceStatus::kCouldNotListen
                                      : ServiceStatus::kFailedBeforeListening;
      if (!serving) events.StartFailed(reason, specificCode);
    };
    RunHeadless(*theRun.options, *theRun.ansi, hooks);
  }
  {
    std::lock_guard lock(theRun.mu);
    theRun.status = nullptr;
  }
  events.Stopped(specificCode == 0 ? "exit code 0"
                                   : "service-specific exit code " + std::to_string(specificCode));
  // The manager may end the process as soon as it hears this: last.
  status.Stopped(specificCode);
}

}  // namespace

int RunService(const Options& options, const idx::CodePage& ansi) {
  theRun.options = &options;
  theRun.ansi = &ansi;
  // Writable because the table entry's name is a non-const pointer; the null entry ends the table.
  wchar_t name[] = L"indexserver";
  const SERVICE_TABLE_ENTRYW table[] = {{name, &ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped; fails when the manager did not start the process.
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD err = ::GetLastError();
    std::fprintf(stderr, "--service: %s%s\n", idx::Win32Message(err).c_str(),
                 err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                     ? " (only the Service Control Manager starts the service; run it without --service to "
                       "serve from this console)"
                     : "");
    return 1;
  }
  return 0;
}

}  // namespace shell
