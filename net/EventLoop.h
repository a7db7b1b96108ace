// EventLoop: one thread's wait for its sockets to become ready, and the
// tasks other threads hand it. Whoever watches a socket gets its ready
// events on the loop's thread; between two waits the loop runs the tasks
// queued meanwhile and then its owner's turn hook, which also says how long
// the next wait may last, so that the owner's timers run without a timer
// descriptor.
// Two backends give the same level-triggered readiness (net/IoBackend.h):
//  - epoll: a watch is registered once, changed by a system call, and each
//    wait returns what is ready.
//  - io_uring: each watch is a one-shot poll request on the loop's ring,
//    armed anew after it fired (a fresh poll sees a socket that is still
//    ready at once, hence level-triggered); the requests of a whole turn,
//    re-arms, changes and the read of the wake-up descriptor alike, go to
//    the kernel with the wait in one system call. The ring is made for a
//    single issuer that runs its completions' work itself when it waits,
//    with its descriptor registered, where the kernel accepts that.
//    A ring with a ring of provided buffers (StreamIo) also receives and
//    sends for the sockets its owner opens as streams: a receive completes
//    with the bytes in one of the loop's buffers, chosen when they arrive
//    (so a socket waiting for bytes holds no buffer), and a send completes
//    with what it sent; both go to the kernel with the turn's wait, so a
//    request answered within one turn costs no system call of its own.
// Thread safety: Queue and Quit may be called from any thread; everything
// else only on the thread that calls Run (or, before Run starts, on the
// thread that made the loop).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/Error.h"
#include "net/IoBackend.h"
#include "net/SocketEnv.h"

namespace net {

// The system would not give a loop its io_uring ring: `code` is the reason
// (ENOSYS, EPERM, ENOMEM...). The caller may serve from epoll instead.
class RingUnavailable : public idx::Error {
 public:
  RingUnavailable(const std::string& message, int code) : idx::Error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

class EventLoop {
 public:
  // What hears of a watched socket's readiness: `events` as epoll reports
  // them (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR; poll's bits are the same).
  class Watcher {
   public:
    virtual void OnReady(uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  // What hears of the receives and sends the loop makes for a stream (see
  // OpenStream), on the loop's thread.
  class StreamWatcher {
   public:
    // A Receive ended: `result` bytes arrived at `data` (valid during the
    // call only), 0 when the client has closed its side, or minus the
    // reason (-ECANCELED after CancelReceive, -ENOBUFS when every buffer
    // was in use: receive again).
    virtual void OnReceived(const char* data, int result) = 0;
    // A Send ended: `result` bytes went out (perhaps fewer than asked), or
    // minus the reason.
    virtual void OnSent(int result) = 0;

   protected:
    ~StreamWatcher() = default;
  };

  // `backend` is kEpoll or kIoUring (kAuto is taken as kIoUring); the ring
  // is set up through `env`, which must outlive the loop. Throws
  // RingUnavailable when the ring cannot be had, idx::Error when the system
  // will not give the loop its other handles.
  explicit EventLoop(IoBackend backend = IoBackend::kEpoll, SocketEnv& env = SocketEnv::Default());
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  IoBackend Backend() const;

  // Watches `fd` for `events` (level-triggered) on behalf of `watcher`,
  // which must outlive the watch. Change replaces the events (0: none for
  // now); Forget ends the watch, and `fd` may be closed after it. A failure
  // of the system call throws idx::Error.
  void Watch(SocketFd fd, uint32_t events, Watcher* watcher);
  void Change(SocketFd fd, uint32_t events, Watcher* watcher);
  void Forget(SocketFd fd);

  // True when the loop receives and sends for streams itself (io_uring with
  // provided buffers); Run decides it, before the first task runs.
  bool StreamIo() const;
  // Makes `fd` a stream of `watcher`, which must outlive it; CloseStream
  // ends it (with every receive and send in flight), and `fd` may be
  // closed after it. REQUIRES: StreamIo().
  void OpenStream(SocketFd fd, StreamWatcher* watcher);
  void CloseStream(SocketFd fd);
  // One receive (at most one in flight), ended by OnReceived.
  void Receive(SocketFd fd);
  // Asks the kernel to end the receive in flight: it ends with -ECANCELED,
  // or with what arrived before the cancel reached it.
  void CancelReceive(SocketFd fd);
  // Sends up to `size` bytes from `data` (at most one send in flight),
  // ended by OnSent; `data` must stay as it is until then or CloseStream.
  void Send(SocketFd fd, const char* data, size_t size);

  // Waits and dispatches until Quit. After every wait (and the tasks), calls
  // `afterTurn`, which returns the longest the next wait may last in
  // milliseconds (-1: without limit). Throws idx::Error when a ring cannot
  // be started on the calling thread.
  void Run(const std::function<int()>& afterTurn);

  // Runs `task` on the loop's thread after the current wait, in the order
  // queued. Any thread.
  void Queue(std::function<void()> task);
  // Ends Run after the current turn. Any thread.
  void Quit();

  // What waits for the sockets: epoll or an io_uring ring (EventLoop.cc).
  class Poller;

 private:
  void Wake();
  void RunTasks();

  UniqueSocket waker_;              // an eventfd, readable once Wake was called
  std::unique_ptr<Poller> poller_;  // loop thread
  bool quit_ = false;               // loop thread
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;  // guarded by mu_
  bool quitAsked_ = false;                    // guarded by mu_
  bool woken_ = false;                        // guarded by mu_: a wake is pending in waker_
};

}  // namespace net
