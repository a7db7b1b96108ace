/*
 * Turns SIGINT, SIGTERM and SIGHUP into requests the main thread can wait on. The constructor
 * blocks the three signals, opens a signalfd for them plus eventfds for quit, stop and reload, and
 * starts a watching thread last. That thread polls the signalfd and the quit eventfd. SIGHUP bumps
 * the reload eventfd; a stop signal either ends the process, while serving_ is still false, or
 * runs onRequest_ and bumps the stop eventfd. The main thread polls and takes those eventfds, and
 * the destructor bumps quit_ and joins the thread.
 */
#include "shell/StopSignals.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace shell {
namespace {

idx::UniqueFd CreateEventFd() {
  // Non-blocking, so a take on a zero counter fails at once instead of waiting.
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
  // A read resets the counter to zero, so three notifications before a take yield one true; on a
  // zero counter the non-blocking read fails and this returns false.
  return r == sizeof count;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onRequest) : onRequest_(std::move(onRequest)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  // Blocked before the signalfd and the thread exist, so no signal reaches its default action
  // meanwhile; threads created later, the watcher included, inherit the mask.
  const int rc = pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  if (rc != 0) throw idx::PosixError("pthread_sigmask", rc);
  signals_ = idx::UniqueFd(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_.Valid()) throw idx::PosixError("signalfd", errno);
  quit_ = CreateEventFd();
  stop_ = CreateEventFd();
  reload_ = CreateEventFd();
  watcher_ = std::thread([this] { Watch(); });
}

StopSignals::~StopSignals() {
  // The watcher sees quit_ readable and returns, so the join cannot hang on its poll.
  Notify(quit_);
  watcher_.join();
}

void StopSignals::ServicesStarting() {
  std::lock_guard lock(mu_);
  serving_ = true;
}

bool StopSignals::TakeStopRequest() { return Take(stop_); }

bool StopSignals::TakeReloadRequest() { return Take(reload_); }

void StopSignals::WaitForStop() {
  while (!TakeStopRequest()) {
    pollfd request{stop_.Get(), POLLIN, 0};
    ::poll(&request, 1, -1);
  }
}

StopSignals::Request StopSignals::WaitForRequest() {
  for (;;) {
    // Stop is checked first, so a pending stop wins over a pending reload.
    if (TakeStopRequest()) return Request::kStop;
    if (TakeReloadRequest()) return Request::kReload;
    pollfd requests[2] = {{stop_.Get(), POLLIN, 0}, {reload_.Get(), POLLIN, 0}};
    ::poll(requests, 2, -1);
  }
}

void StopSignals::Watch() {
  pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {quit_.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      // Any other poll error ends the watching thread.
      if (errno == EINTR || errno == ENOMEM) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    // Drains every queued signal; the non-blocking read stops when none is left.
    while (::read(signals_.Get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGHUP) {
        Notify(reload_);
        continue;
      }
      // Holding mu_ orders this against ServicesStarting. Before it, SIGTERM (15) exits with
      // status 143.
      std::lock_guard lock(mu_);
      // Still starting: end here, before any service could start. Nothing
      // is stored while loading, so the process ends as it stands, with no
      // exit-time processing at all (a catalog may be loading on another
      // thread right now).
      if (!serving_) ::syscall(SYS_exit_group, 128 + static_cast<int>(info.ssi_signo));
      // Runs before the stop eventfd is bumped, so whatever the main thread waits on is released
      // first.
      if (onRequest_) onRequest_();
      Notify(stop_);
    }
  }
}

}  // namespace shell
