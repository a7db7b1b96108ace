// EventLoop: one thread's wait for its sockets to become ready (epoll), and
// the tasks other threads hand it. Whoever watches a socket gets its ready
// events on the loop's thread; between two waits the loop runs the tasks
// queued meanwhile and then its owner's turn hook, which also says how long
// the next wait may last, so that the owner's timers run without a timer
// descriptor.
// Thread safety: Queue and Quit may be called from any thread; everything
// else only on the thread that calls Run (or before Run starts).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "net/SocketEnv.h"

namespace net {

class EventLoop {
 public:
  // What hears of a watched socket's readiness: `events` as epoll reports
  // them (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR).
  class Watcher {
   public:
    virtual void OnReady(uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  // Throws idx::Error when the system will not give the loop its handles.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `fd` for `events` (level-triggered) on behalf of `watcher`,
  // which must outlive the watch. Change replaces the events (0: none for
  // now); Forget ends the watch, and `fd` may be closed after it. A failure
  // of the system call throws idx::Error.
  void Watch(SocketFd fd, uint32_t events, Watcher* watcher);
  void Change(SocketFd fd, uint32_t events, Watcher* watcher);
  void Forget(SocketFd fd);

  // Waits and dispatches until Quit. After every wait (and the tasks), calls
  // `afterTurn`, which returns the longest the next wait may last in
  // milliseconds (-1: without limit).
  void Run(const std::function<int()>& afterTurn);

  // Runs `task` on the loop's thread after the current wait, in the order
  // queued. Any thread.
  void Queue(std::function<void()> task);
  // Ends Run after the current turn. Any thread.
  void Quit();

 private:
  void Wake();
  void RunTasks();

  UniqueSocket poller_;  // the epoll descriptor
  UniqueSocket waker_;   // an eventfd, readable once Wake was called
  bool quit_ = false;    // loop thread
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;  // guarded by mu_
  bool quitAsked_ = false;                    // guarded by mu_
  bool woken_ = false;                        // guarded by mu_: a wake is pending in waker_
};

}  // namespace net
