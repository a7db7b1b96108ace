#include "shell/StopSignals.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace shell {
namespace {

idx::UniqueFd CreateEventFd() {
  idx::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.Valid()) throw idx::PosixError("eventfd", errno);
  return fd;
}

void Notify(const idx::UniqueFd& eventFd) {
  const uint64_t one = 1;
  while (::write(eventFd.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Reads the eventfd's count (every notification since the last take).
bool Take(const idx::UniqueFd& eventFd) {
  uint64_t count = 0;
  ssize_t r;
  while ((r = ::read(eventFd.Get(), &count, sizeof count)) < 0 && errno == EINTR) {
  }
  return r == sizeof count;
}

}  // namespace

struct StopSignals::Impl {
  // The watching thread's loop: turns each signal into a request.
  void Watch(const std::function<void()>& onRequest);

  sigset_t set_;
  idx::UniqueFd signals_;  // a signalfd for set_
  idx::UniqueFd quit_;     // an eventfd: the watching thread is to end
  idx::UniqueFd stop_;     // an eventfd: a stop request is pending
  idx::UniqueFd reload_;   // an eventfd: a reload request is pending
  idx::UniqueFd reopen_;   // an eventfd: SIGUSR1 asked for the logs to be opened anew
  std::mutex mu_;
  bool serving_ = false;  // guarded by mu_
  std::thread watcher_;
};

StopSignals::StopSignals(std::function<void()> onRequest)
    : onRequest_(std::move(onRequest)), impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set_);
  sigaddset(&impl_->set_, SIGINT);
  sigaddset(&impl_->set_, SIGTERM);
  sigaddset(&impl_->set_, SIGHUP);
  sigaddset(&impl_->set_, SIGUSR1);
  const int rc = pthread_sigmask(SIG_BLOCK, &impl_->set_, nullptr);
  if (rc != 0) throw idx::PosixError("pthread_sigmask", rc);
  impl_->signals_ = idx::UniqueFd(::signalfd(-1, &impl_->set_, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!impl_->signals_.Valid()) throw idx::PosixError("signalfd", errno);
  impl_->quit_ = CreateEventFd();
  impl_->stop_ = CreateEventFd();
  impl_->reload_ = CreateEventFd();
  impl_->reopen_ = CreateEventFd();
  impl_->watcher_ = std::thread([this] { impl_->Watch(onRequest_); });
}

StopSignals::~StopSignals() {
  Notify(impl_->quit_);
  impl_->watcher_.join();
}

void StopSignals::ServicesStarting() {
  std::lock_guard lock(impl_->mu_);
  impl_->serving_ = true;
}

int StopSignals::StopFd() const { return impl_->stop_.Get(); }

int StopSignals::ReloadFd() const { return impl_->reload_.Get(); }

bool StopSignals::TakeStopRequest() { return Take(impl_->stop_); }

bool StopSignals::TakeReloadRequest() { return Take(impl_->reload_); }

void StopSignals::WaitForStop() {
  while (!TakeStopRequest()) {
    pollfd request{impl_->stop_.Get(), POLLIN, 0};
    ::poll(&request, 1, -1);
  }
}

StopSignals::Request StopSignals::WaitForRequest() {
  for (;;) {
    if (TakeStopRequest()) return Request::kStop;
    if (TakeReloadRequest()) return Request::kReload;
    if (Take(impl_->reopen_)) return Request::kReopenLogs;
    pollfd requests[3] = {{impl_->stop_.Get(), POLLIN, 0},
                          {impl_->reload_.Get(), POLLIN, 0},
                          {impl_->reopen_.Get(), POLLIN, 0}};
    ::poll(requests, 3, -1);
  }
}

void StopSignals::Impl::Watch(const std::function<void()>& onRequest) {
  pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {quit_.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR || errno == ENOMEM) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    while (::read(signals_.Get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGHUP) {
        Notify(reload_);
        continue;
      }
      if (info.ssi_signo == SIGUSR1) {
        Notify(reopen_);
        continue;
      }
      std::lock_guard lock(mu_);
      // Still starting: end here, before any service could start. Nothing
      // is stored while loading, so the process ends as it stands, with no
      // exit-time processing at all (a catalog may be loading on another
      // thread right now).
      if (!serving_) ::syscall(SYS_exit_group, 128 + static_cast<int>(info.ssi_signo));
      if (onRequest) onRequest();
      Notify(stop_);
    }
  }
}

}  // namespace shell
