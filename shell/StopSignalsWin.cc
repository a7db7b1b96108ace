#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "base/Error.h"
#include "shell/StopSignals.h"

namespace shell {
namespace {

// The status a control event ends a loading process with: as SIGINT for
// Ctrl+C and Ctrl+Break, as SIGTERM for the others.
int LoadingExitStatus(unsigned long event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 128 + 2 : 128 + 15;
}

}  // namespace

struct StopSignals::Impl {
  // The console control handler's work, on the thread the system starts for
  // each event. Returns whether the event was taken.
  bool OnControlEvent(unsigned long event);
  static int __stdcall ControlHandler(unsigned long event);

  std::function<void()> onRequest_;
  std::mutex mu_;
  std::condition_variable requested_;
  bool serving_ = false;        // guarded by mu_
  bool stopRequest_ = false;    // guarded by mu_: a stop request is pending
  bool reloadRequest_ = false;  // guarded by mu_: a reload request is pending
  bool reopenRequest_ = false;  // guarded by mu_: reopening the logs is asked for

  // The one StopSignals the console control handler reports to, if any.
  static std::mutex instanceMu;
  static Impl* instance;  // guarded by instanceMu
};

std::mutex StopSignals::Impl::instanceMu;
StopSignals::Impl* StopSignals::Impl::instance = nullptr;

StopSignals::StopSignals(std::function<void()> onRequest)
    : onRequest_(std::move(onRequest)), impl_(std::make_unique<Impl>()) {
  impl_->onRequest_ = onRequest_;
  {
    std::lock_guard lock(Impl::instanceMu);
    Impl::instance = impl_.get();
  }
  // A program started with Ctrl+C ignored (start /b, a service wrapper)
  // inherits that; an operator's stop must work whatever the parent did.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!::SetConsoleCtrlHandler(&Impl::ControlHandler, TRUE)) {
    const DWORD err = ::GetLastError();
    std::lock_guard lock(Impl::instanceMu);
    Impl::instance = nullptr;
    throw idx::Error("SetConsoleCtrlHandler failed with error " + std::to_string(err));
  }
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(&Impl::ControlHandler, FALSE);
  std::lock_guard lock(Impl::instanceMu);
  Impl::instance = nullptr;
}

int __stdcall StopSignals::Impl::ControlHandler(unsigned long event) {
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

bool StopSignals::Impl::OnControlEvent(unsigned long event) {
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
  std::lock_guard lock(impl_->mu_);
  impl_->serving_ = true;
}

bool StopSignals::TakeStopRequest() {
  std::lock_guard lock(impl_->mu_);
  const bool pending = impl_->stopRequest_;
  impl_->stopRequest_ = false;
  return pending;
}

// There are no request descriptors on Windows.
int StopSignals::StopFd() const { return -1; }

int StopSignals::ReloadFd() const { return -1; }

bool StopSignals::TakeReloadRequest() {
  std::lock_guard lock(impl_->mu_);
  return std::exchange(impl_->reloadRequest_, false);
}

void StopSignals::WaitForStop() {
  std::unique_lock lock(impl_->mu_);
  impl_->requested_.wait(lock, [this] { return impl_->stopRequest_; });
  impl_->stopRequest_ = false;
}

StopSignals::Request StopSignals::WaitForRequest() {
  std::unique_lock lock(impl_->mu_);
  impl_->requested_.wait(
      lock, [this] { return impl_->stopRequest_ || impl_->reloadRequest_ || impl_->reopenRequest_; });
  if (std::exchange(impl_->stopRequest_, false)) return Request::kStop;
  if (std::exchange(impl_->reloadRequest_, false)) return Request::kReload;
  impl_->reopenRequest_ = false;
  return Request::kReopenLogs;
}

bool StopSignals::Ask(Request request) {
  std::lock_guard instanceLock(Impl::instanceMu);
  Impl* impl = Impl::instance;
  if (impl == nullptr) return false;
  std::lock_guard lock(impl->mu_);
  switch (request) {
    case Request::kStop:
      if (impl->serving_ && impl->onRequest_) impl->onRequest_();
      impl->stopRequest_ = true;
      break;
    case Request::kReload:
      impl->reloadRequest_ = true;
      break;
    case Request::kReopenLogs:
      impl->reopenRequest_ = true;
      break;
  }
  impl->requested_.notify_all();
  return true;
}

}  // namespace shell
