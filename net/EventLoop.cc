#include "net/EventLoop.h"

#include <errno.h>
#include <liburing.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace net {
namespace {

// Events taken from the system in one wait.
constexpr int kMaxEvents = 256;
// Submission entries of a ring: the re-arms and changes of one turn fit in
// most turns; more are submitted as the queue fills.
constexpr unsigned kRingEntries = 1024;
// The buffers a ring receives into: enough for every connection of a loop
// under a benchmark's load to complete a receive in the same turn (a
// receive that finds none ends with -ENOBUFS and is made again), each
// large enough for a query's device list in a few receives.
constexpr unsigned kBuffers = 256;  // a power of two, as the kernel needs
constexpr unsigned kBufferBytes = 16384;
constexpr uint16_t kBufferGroup = 0;
// The most one send asks the kernel to take.
constexpr size_t kMostSendBytes = size_t{1} << 22;

}  // namespace

// What waits for the sockets. Every call on the loop's thread (Watch,
// Change and Forget also before Run, on the thread that made the loop).
class EventLoop::Poller {
 public:
  virtual ~Poller() = default;
  virtual IoBackend Backend() const = 0;
  virtual void Watch(SocketFd fd, uint32_t events, Watcher* watcher) = 0;
  virtual void Change(SocketFd fd, uint32_t events, Watcher* watcher) = 0;
  virtual void Forget(SocketFd fd) = 0;
  virtual bool StreamIo() const { return false; }
  virtual void OpenStream(SocketFd, EventLoop::StreamWatcher*) { NoStreams(); }
  virtual void CloseStream(SocketFd) { NoStreams(); }
  virtual void Receive(SocketFd) { NoStreams(); }
  virtual void CancelReceive(SocketFd) { NoStreams(); }
  virtual void Send(SocketFd, const char*, size_t) { NoStreams(); }
  // Before the first wait and after the last one, on the loop's thread.
  virtual void Begin() {}
  virtual void End() {}
  // Waits up to `waitMs` (-1: without limit) and dispatches what is ready;
  // a wake-up of the waker is taken and forgotten.
  virtual void WaitAndDispatch(int waitMs) = 0;

 private:
  [[noreturn]] static void NoStreams() { throw idx::PosixError("Cannot receive on a socket", ENOTSUP); }
};

namespace {

class EpollPoller final : public EventLoop::Poller {
 public:
  explicit EpollPoller(SocketFd waker) : poller_(::epoll_create1(EPOLL_CLOEXEC)), waker_(waker) {
    if (!poller_.Valid()) throw idx::PosixError("Cannot create an event loop", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the waker: the one watch without a watcher
    if (::epoll_ctl(poller_.Get(), EPOLL_CTL_ADD, waker_, &ev) != 0) {
      throw idx::PosixError("Cannot create an event loop", errno);
    }
  }

  IoBackend Backend() const override { return IoBackend::kEpoll; }

  void Watch(SocketFd fd, uint32_t events, EventLoop::Watcher* watcher) override {
    Control(EPOLL_CTL_ADD, fd, events, watcher);
  }
  void Change(SocketFd fd, uint32_t events, EventLoop::Watcher* watcher) override {
    Control(EPOLL_CTL_MOD, fd, events, watcher);
  }
  void Forget(SocketFd fd) override { ::epoll_ctl(poller_.Get(), EPOLL_CTL_DEL, fd, nullptr); }

  void WaitAndDispatch(int waitMs) override {
    epoll_event events[kMaxEvents];
    const int n = ::epoll_wait(poller_.Get(), events, kMaxEvents, waitMs);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count = 0;
        while (::read(waker_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        continue;
      }
      static_cast<EventLoop::Watcher*>(events[i].data.ptr)->OnReady(events[i].events);
    }
  }

 private:
  void Control(int op, SocketFd fd, uint32_t events, EventLoop::Watcher* watcher) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = watcher;
    if (::epoll_ctl(poller_.Get(), op, fd, &ev) != 0) throw idx::PosixError("Cannot watch a socket", errno);
  }

  UniqueSocket poller_;  // the epoll descriptor
  const SocketFd waker_;
};

// Readiness through one-shot poll requests on an io_uring ring. A request
// is tagged with its descriptor and the generation of its watch, so that
// the completion of a poll that was changed or forgotten meanwhile (the
// descriptor perhaps already another socket's) is recognised and dropped.
class RingPoller final : public EventLoop::Poller {
 public:
  RingPoller(SocketEnv& env, SocketFd waker) : waker_(waker) {
    // The fastest set first; a kernel that does not know a flag says EINVAL
    // and the next set does without it. Disabled until the loop's thread
    // enables it, which makes that thread the ring's single issuer.
    const unsigned flagSets[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                                 IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN,
                                 IORING_SETUP_COOP_TASKRUN, 0};
    int rc = -EINVAL;
    for (const unsigned flags : flagSets) {
      io_uring_params params{};
      params.flags = flags | IORING_SETUP_R_DISABLED;
      rc = env.SetUpRing(kRingEntries, &ring_, &params);
      if (rc != -EINVAL) break;
    }
    if (rc < 0)
      throw RingUnavailable("Cannot set up an io_uring ring: " + std::string(std::strerror(-rc)), -rc);
    ArmWaker();
  }

  ~RingPoller() override { ::io_uring_queue_exit(&ring_); }

  IoBackend Backend() const override { return IoBackend::kIoUring; }

  void Begin() override {
    // Debian's liburing 2.3 does not export io_uring_enable_rings: the
    // system call it makes.
    if (::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0) {
      throw idx::PosixError("Cannot start an io_uring ring", errno);
    }
    // One look-up of the ring's file fewer on every wait; without it the
    // ring works the same.
    registered_ = ::io_uring_register_ring_fd(&ring_) == 1;
    started_ = true;
    SetUpBuffers();
  }

  void End() override {
    inRun_ = false;
    // The watches forgotten from now on (the loop's connections closing)
    // reach the kernel at once: nothing else would submit them.
    Settle();
    // The registration belongs to this thread; the ring may be destroyed
    // on another.
    if (registered_) ::io_uring_unregister_ring_fd(&ring_);
    registered_ = false;
  }

  void Watch(SocketFd fd, uint32_t events, EventLoop::Watcher* watcher) override {
    const auto [it, fresh] = watches_.try_emplace(fd, Entry{watcher, events, nextGeneration_++, false});
    if (!fresh) throw idx::PosixError("Cannot watch a socket", EEXIST);
    if (events != 0) Arm(fd, it->second);
  }

  void Change(SocketFd fd, uint32_t events, EventLoop::Watcher* watcher) override {
    const auto it = watches_.find(fd);
    if (it == watches_.end()) throw idx::PosixError("Cannot watch a socket", ENOENT);
    Entry& e = it->second;
    e.watcher = watcher;
    if (e.events != events) {
      if (e.armed) Disarm(fd, e);
      e.events = events;
    }
    if (!e.armed && e.events != 0) Arm(fd, e);
  }

  void Forget(SocketFd fd) override {
    const auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    if (it->second.armed) Disarm(fd, it->second);
    watches_.erase(it);
    // The poll's cancel goes to the kernel now, also within a turn: until
    // it is carried out the poll holds the socket open, and a listener
    // closed by a drain would take connections on after the drain said it
    // no longer listens.
    Settle();
  }

  bool StreamIo() const override { return buffers_.ring != nullptr; }

  void OpenStream(SocketFd fd, EventLoop::StreamWatcher* watcher) override {
    const auto [it, fresh] = streams_.try_emplace(fd, Stream{watcher, nextGeneration_++, false, false});
    if (!fresh) throw idx::PosixError("Cannot watch a socket", EEXIST);
  }

  void CloseStream(SocketFd fd) override {
    const auto it = streams_.find(fd);
    if (it == streams_.end()) return;
    const Stream& st = it->second;
    if (st.receiving) Cancel(Tag(fd, st.generation, kReceiveOp));
    if (st.sending) Cancel(Tag(fd, st.generation, kSendOp));
    const bool inFlight = st.receiving || st.sending;
    streams_.erase(it);
    // As Forget: what was in flight lets go of the socket now, and a send's
    // bytes are not read after this.
    if (inFlight) Settle();
  }

  void Receive(SocketFd fd) override {
    Stream& st = StreamOf(fd);
    io_uring_sqe* sqe = NextSqe();
    ::io_uring_prep_recv(sqe, fd, nullptr, kBufferBytes, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
    ::io_uring_sqe_set_data64(sqe, Tag(fd, st.generation, kReceiveOp));
    st.receiving = true;
  }

  void CancelReceive(SocketFd fd) override {
    const Stream& st = StreamOf(fd);
    if (st.receiving) Cancel(Tag(fd, st.generation, kReceiveOp));
  }

  void Send(SocketFd fd, const char* data, size_t size) override {
    Stream& st = StreamOf(fd);
    io_uring_sqe* sqe = NextSqe();
    ::io_uring_prep_send(sqe, fd, data, std::min(size, kMostSendBytes), MSG_NOSIGNAL);
    ::io_uring_sqe_set_data64(sqe, Tag(fd, st.generation, kSendOp));
    st.sending = true;
  }

  void WaitAndDispatch(int waitMs) override {
    inRun_ = true;
    if (waitMs < 0) {
      ::io_uring_submit_and_wait(&ring_, 1);
    } else if (waitMs == 0) {
      ::io_uring_submit_and_get_events(&ring_);
    } else {
      __kernel_timespec ts{};
      ts.tv_sec = waitMs / 1000;
      ts.tv_nsec = static_cast<long long>(waitMs % 1000) * 1000000;
      io_uring_cqe* cqe = nullptr;
      ::io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
    }
    // Completions are copied out before any is dispatched: a watcher may
    // submit (a full queue), and the kernel may post more meanwhile.
    for (int round = 0; round < 4; ++round) {
      io_uring_cqe* cqes[kMaxEvents];
      const unsigned n = ::io_uring_peek_batch_cqe(&ring_, cqes, kMaxEvents);
      if (n == 0) break;
      for (unsigned i = 0; i < n; ++i) batch_[i] = {cqes[i]->user_data, cqes[i]->res, cqes[i]->flags};
      ::io_uring_cq_advance(&ring_, n);
      for (unsigned i = 0; i < n; ++i) Dispatch(batch_[i]);
    }
  }

 private:
  struct Entry {
    EventLoop::Watcher* watcher;
    uint32_t events;
    uint32_t generation;
    bool armed;  // a poll request is in the kernel (or queued for it)
  };
  struct Stream {
    EventLoop::StreamWatcher* watcher;
    uint32_t generation;
    bool receiving;  // a receive is in the kernel (or queued for it)
    bool sending;
  };
  struct Done {
    uint64_t tag;
    int32_t res;
    uint32_t flags;
  };
  // The ring of provided buffers and the memory they point into; the ring
  // is unmapped after the io_uring ring is gone.
  struct Buffers {
    io_uring_buf_ring* ring = nullptr;
    std::unique_ptr<char[]> bytes;
    ~Buffers() {
      if (ring != nullptr) ::munmap(ring, kBuffers * sizeof(io_uring_buf));
    }
  };
  // What a request's tag says it is: bits 30 and 31 of its low word (a
  // descriptor's number stays below them).
  enum Op : uint32_t { kPollOp = 0, kReceiveOp = 1, kSendOp = 2 };
  static constexpr uint32_t kFdBits = (uint32_t{1} << 30) - 1;

  // Tags of what is not a watch's poll; no descriptor's low 32 bits are
  // this high. (~0 is liburing's own timeout, on kernels that cannot pass
  // the wait's timeout with the wait.)
  static constexpr uint64_t kLibraryTimeoutTag = ~uint64_t{0};
  static constexpr uint64_t kIgnoredTag = ~uint64_t{0} - 1;
  static constexpr uint64_t kWakerTag = ~uint64_t{0} - 2;

  static uint64_t Tag(SocketFd fd, uint32_t generation, Op op = kPollOp) {
    return (uint64_t{generation} << 32) | (uint64_t{op} << 30) | (static_cast<uint32_t>(fd) & kFdBits);
  }

  Stream& StreamOf(SocketFd fd) {
    const auto it = streams_.find(fd);
    if (it == streams_.end()) throw idx::PosixError("Cannot receive on a socket", ENOENT);
    return it->second;
  }

  void Cancel(uint64_t tag) {
    io_uring_sqe* sqe = NextSqe();
    ::io_uring_prep_cancel64(sqe, tag, 0);
    ::io_uring_sqe_set_data64(sqe, kIgnoredTag);
  }

  // The provided buffers, where the kernel takes them (5.19 on); without
  // them the loop only polls, and its owner receives and sends itself.
  void SetUpBuffers() {
    void* mem = ::mmap(nullptr, kBuffers * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    buffers_.ring = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uint64_t>(mem);
    reg.ring_entries = kBuffers;
    reg.bgid = kBufferGroup;
    if (::io_uring_register_buf_ring(&ring_, &reg, 0) != 0) {
      ::munmap(mem, kBuffers * sizeof(io_uring_buf));
      buffers_.ring = nullptr;
      return;
    }
    // Untouched until the kernel fills a buffer: only the buffers a load
    // has used take memory.
    buffers_.bytes = std::make_unique_for_overwrite<char[]>(size_t{kBuffers} * kBufferBytes);
    ::io_uring_buf_ring_init(buffers_.ring);
    for (unsigned id = 0; id < kBuffers; ++id) GiveBack(id, static_cast<int>(id));
    ::io_uring_buf_ring_advance(buffers_.ring, static_cast<int>(kBuffers));
  }

  char* BufferBytes(unsigned id) { return buffers_.bytes.get() + size_t{id} * kBufferBytes; }

  void GiveBack(unsigned id, int offset) {
    ::io_uring_buf_ring_add(buffers_.ring, BufferBytes(id), kBufferBytes, static_cast<unsigned short>(id),
                            ::io_uring_buf_ring_mask(kBuffers), offset);
  }

  void DispatchStream(SocketFd fd, uint32_t generation, Op op, const Done& done) {
    const bool hasBuffer = (done.flags & IORING_CQE_F_BUFFER) != 0;
    const unsigned id = done.flags >> IORING_CQE_BUFFER_SHIFT;
    const auto it = streams_.find(fd);
    if (it != streams_.end() && it->second.generation == generation) {
      EventLoop::StreamWatcher* watcher = it->second.watcher;
      if (op == kReceiveOp) {
        it->second.receiving = false;
        watcher->OnReceived(hasBuffer ? BufferBytes(id) : nullptr,
                            hasBuffer || done.res <= 0 ? done.res : -EIO);
      } else {
        it->second.sending = false;
        watcher->OnSent(done.res);
      }
    }
    // A buffer goes back to the kernel whether its bytes were wanted or not
    // (a receive of a closed stream that completed before its cancel).
    if (hasBuffer) {
      GiveBack(id, 0);
      ::io_uring_buf_ring_advance(buffers_.ring, 1);
    }
  }

  io_uring_sqe* NextSqe() {
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_);
    if (sqe == nullptr && started_) {
      ::io_uring_submit(&ring_);
      sqe = ::io_uring_get_sqe(&ring_);
    }
    if (sqe == nullptr) throw idx::PosixError("Cannot watch a socket", EBUSY);
    return sqe;
  }

  void Arm(SocketFd fd, Entry& e) {
    io_uring_sqe* sqe = NextSqe();
    ::io_uring_prep_poll_add(sqe, fd, e.events);
    ::io_uring_sqe_set_data64(sqe, Tag(fd, e.generation));
    e.armed = true;
  }

  void Disarm(SocketFd fd, Entry& e) {
    io_uring_sqe* sqe = NextSqe();
    ::io_uring_prep_poll_remove(sqe, Tag(fd, e.generation));
    ::io_uring_sqe_set_data64(sqe, kIgnoredTag);
    e.generation = nextGeneration_++;
    e.armed = false;
  }

  // The waker is read through the ring: its read completes when another
  // thread wakes the loop. (The eventfd blocks: a non-blocking one would
  // have the ring answer EAGAIN at once.)
  void ArmWaker() {
    io_uring_sqe* sqe = NextSqe();
    ::io_uring_prep_read(sqe, waker_, &wakeCount_, sizeof wakeCount_, 0);
    ::io_uring_sqe_set_data64(sqe, kWakerTag);
  }

  void Dispatch(const Done& done) {
    const uint64_t tag = done.tag;
    const int32_t res = done.res;
    if (tag == kIgnoredTag || tag == kLibraryTimeoutTag) return;
    if (tag == kWakerTag) {
      ArmWaker();
      return;
    }
    const SocketFd fd = static_cast<SocketFd>(static_cast<uint32_t>(tag) & kFdBits);
    const auto op = static_cast<Op>(static_cast<uint32_t>(tag) >> 30);
    if (op != kPollOp) {
      DispatchStream(fd, static_cast<uint32_t>(tag >> 32), op, done);
      return;
    }
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second.generation != static_cast<uint32_t>(tag >> 32)) return;
    it->second.armed = false;
    it->second.watcher->OnReady(res < 0 ? EPOLLERR : static_cast<uint32_t>(res));
    // Still watched (the watcher may have changed or forgotten it): the
    // next poll reports it again while it stays ready.
    it = watches_.find(fd);
    if (it != watches_.end() && !it->second.armed && it->second.events != 0) Arm(fd, it->second);
  }

  // Submits what is queued and lets the kernel finish what it cancelled,
  // so that a forgotten socket is let go of at once.
  void Settle() {
    if (started_) ::io_uring_submit_and_get_events(&ring_);
  }

  io_uring ring_{};
  const SocketFd waker_;
  uint64_t wakeCount_ = 0;  // where the waker's read lands
  bool started_ = false;    // enabled on the loop's thread
  bool registered_ = false;
  bool inRun_ = false;  // between the first wait and End: the next wait submits
  uint32_t nextGeneration_ = 1;
  std::unordered_map<SocketFd, Entry> watches_;
  std::unordered_map<SocketFd, Stream> streams_;
  Buffers buffers_;  // freed after the destructor has ended the ring
  Done batch_[kMaxEvents];
};

}  // namespace

EventLoop::EventLoop(IoBackend backend, SocketEnv& env) {
  const bool ring = backend != IoBackend::kEpoll;
  waker_ = UniqueSocket(::eventfd(0, EFD_CLOEXEC | (ring ? 0 : EFD_NONBLOCK)));
  if (!waker_.Valid()) throw idx::PosixError("Cannot create an event loop", errno);
  if (ring) {
    poller_ = std::make_unique<RingPoller>(env, waker_.Get());
  } else {
    poller_ = std::make_unique<EpollPoller>(waker_.Get());
  }
}

EventLoop::~EventLoop() = default;

IoBackend EventLoop::Backend() const { return poller_->Backend(); }

void EventLoop::Watch(SocketFd fd, uint32_t events, Watcher* watcher) { poller_->Watch(fd, events, watcher); }

void EventLoop::Change(SocketFd fd, uint32_t events, Watcher* watcher) {
  poller_->Change(fd, events, watcher);
}

void EventLoop::Forget(SocketFd fd) { poller_->Forget(fd); }

bool EventLoop::StreamIo() const { return poller_->StreamIo(); }

void EventLoop::OpenStream(SocketFd fd, StreamWatcher* watcher) { poller_->OpenStream(fd, watcher); }

void EventLoop::CloseStream(SocketFd fd) { poller_->CloseStream(fd); }

void EventLoop::Receive(SocketFd fd) { poller_->Receive(fd); }

void EventLoop::CancelReceive(SocketFd fd) { poller_->CancelReceive(fd); }

void EventLoop::Send(SocketFd fd, const char* data, size_t size) { poller_->Send(fd, data, size); }

void EventLoop::Run(const std::function<int()>& afterTurn) {
  poller_->Begin();
  int waitMs = afterTurn();
  while (!quit_) {
    poller_->WaitAndDispatch(waitMs);
    RunTasks();
    waitMs = afterTurn();
  }
  poller_->End();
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
