#include <windows.h>

#include <mutex>

#include "base/Error.h"
#include "shell/StopSignals.h"

namespace shell {
namespace {

// The one StopSignals the console control handler reports to, if any.
std::mutex instanceMu;
StopSignals* instance = nullptr;  // guarded by instanceMu

// The status a control event ends a loading process with: as SIGINT for
// Ctrl+C and Ctrl+Break, as SIGTERM for the others.
int LoadingExitStatus(unsigned long event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 128 + 2 : 128 + 15;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onRequest) : onRequest_(std::move(onRequest)) {
  {
    std::lock_guard lock(instanceMu);
    instance = this;
  }
  // A program started with Ctrl+C ignored (start /b, a service wrapper)
  // inherits that; an operator's stop must work whatever the parent did.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!::SetConsoleCtrlHandler(&StopSignals::ControlHandler, TRUE)) {
    const DWORD err = ::GetLastError();
    std::lock_guard lock(instanceMu);
    instance = nullptr;
    throw idx::Error("SetConsoleCtrlHandler failed with error " + std::to_string(err));
  }
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(&StopSignals::ControlHandler, FALSE);
  std::lock_guard lock(instanceMu);
  instance = nullptr;
}

int __stdcall StopSignals::ControlHandler(unsigned long event) {
  bool taken = false;
  {
    std::lock_guard lock(instanceMu);
    if (instance != nullptr) taken = instance->OnControlEvent(event);
  }
  if (taken && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    // The system ends the process as soon as this handler returns from a
    // close, logoff or shutdown event: wait here instead, so that the main
    // thread's shutdown sequence ends the process, or the system's own
    // deadline does.
    for (;;) ::Sleep(INFINITE);
  }
  return taken ? TRUE : FALSE;
}

bool StopSignals::OnControlEvent(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return false;
  }
  std::lock_guard lock(mu_);
  // Still starting: end here, before any service could start. Nothing is
  // stored while loading, so the process ends as it stands, with no
  // exit-time processing at all (a catalog may be loading on another thread
  // right now).
  if (!serving_) ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(LoadingExitStatus(event)));
  if (onRequest_) onRequest_();
  stopRequest_ = true;
  requested_.notify_all();
  return true;
}

void StopSignals::ServicesStarting() {
  std::lock_guard lock(mu_);
  serving_ = true;
}

bool StopSignals::TakeStopRequest() {
  std::lock_guard lock(mu_);
  const bool pending = stopRequest_;
  stopRequest_ = false;
  return pending;
}

// There is no reload request on Windows.
bool StopSignals::TakeReloadRequest() { return false; }

void StopSignals::WaitForStop() {
  std::unique_lock lock(mu_);
  requested_.wait(lock, [this] { return stopRequest_; });
  stopRequest_ = false;
}

StopSignals::Request StopSignals::WaitForRequest() {
  WaitForStop();
  return Request::kStop;
}

}  // namespace shell
