#include "net/EventLoop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/Error.h"

namespace net {
namespace {

// Events taken from the system in one wait.
constexpr int kMaxEvents = 256;

}  // namespace

EventLoop::EventLoop()
    : poller_(::epoll_create1(EPOLL_CLOEXEC)), waker_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!poller_.Valid() || !waker_.Valid()) throw idx::PosixError("Cannot create an event loop", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the waker: the one watch without a watcher
  if (::epoll_ctl(poller_.Get(), EPOLL_CTL_ADD, waker_.Get(), &ev) != 0) {
    throw idx::PosixError("Cannot create an event loop", errno);
  }
}

EventLoop::~EventLoop() = default;

void EventLoop::Watch(SocketFd fd, uint32_t events, Watcher* watcher) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watcher;
  if (::epoll_ctl(poller_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0)
    throw idx::PosixError("Cannot watch a socket", errno);
}

void EventLoop::Change(SocketFd fd, uint32_t events, Watcher* watcher) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watcher;
  if (::epoll_ctl(poller_.Get(), EPOLL_CTL_MOD, fd, &ev) != 0)
    throw idx::PosixError("Cannot watch a socket", errno);
}

void EventLoop::Forget(SocketFd fd) { ::epoll_ctl(poller_.Get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::Run(const std::function<int()>& afterTurn) {
  epoll_event events[kMaxEvents];
  int waitMs = afterTurn();
  while (!quit_) {
    const int n = ::epoll_wait(poller_.Get(), events, kMaxEvents, waitMs);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count = 0;
        while (::read(waker_.Get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
        continue;
      }
      static_cast<Watcher*>(events[i].data.ptr)->OnReady(events[i].events);
    }
    RunTasks();
    waitMs = afterTurn();
  }
}

void EventLoop::RunTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
    woken_ = false;
    quit_ = quitAsked_;
  }
  for (auto& task : tasks) task();
}

void EventLoop::Queue(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    wake = !std::exchange(woken_, true);
  }
  if (wake) Wake();
}

void EventLoop::Quit() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    quitAsked_ = true;
    wake = !std::exchange(woken_, true);
  }
  if (wake) Wake();
}

void EventLoop::Wake() {
  const uint64_t one = 1;
  while (::write(waker_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace net
