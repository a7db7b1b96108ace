// SocketEnv: the socket half of the seam to the operating system, on top of
// the file-and-thread half (base/Env.h): accepting, receiving and sending on
// connections. A test hands in a SocketEnv that fails a chosen call (a
// reset, no descriptors, a short read) as it does for files. The calls keep
// the system's own shape: -1 (kNoSocket for Accept) with the reason in
// errno, on every host; Winsock's error numbers are translated to errno
// values (SocketsWin.cc), so callers test ECONNRESET, EAGAIN, EMFILE alike.
// UniqueSocket is the one owner of a socket.
// The host's calls are in SocketsPosix.cc and SocketsWin.cc, one of which
// the build picks; the socket type comes from the host's SocketTypes.h.
// Thread safety: as Env; SocketEnv::Default() is the host's, alive for the
// whole process.
#pragma once

#include <cstddef>
#include <utility>

#include "SocketTypes.h"  // the host's SocketFd and send flags
#include "base/Env.h"

#ifndef _WIN32
struct io_uring;
struct io_uring_params;
#endif

namespace net {

// Makes the host's socket library ready for use; every path that creates,
// names or looks up a socket calls it first. Idempotent; any thread.
void StartSockets();

// A move-only owner of one socket; closes it when destroyed.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SocketFd s) : s_(s) {}
  ~UniqueSocket() { Reset(); }
  UniqueSocket(UniqueSocket&& other) noexcept : s_(std::exchange(other.s_, kNoSocket)) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      Reset();
      s_ = std::exchange(other.s_, kNoSocket);
    }
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;

  SocketFd Get() const { return s_; }
  bool Valid() const { return s_ != kNoSocket; }
  void Reset();
  SocketFd Release() { return std::exchange(s_, kNoSocket); }

 private:
  SocketFd s_ = kNoSocket;
};

class SocketEnv : public idx::Env {
 public:
  // The host's operating system.
  static SocketEnv& Default();

  // Accept returns kNoSocket on failure; the accepted socket is not
  // inherited by child processes.
  virtual SocketFd Accept(SocketFd s, sockaddr* addr, socklen_t* len, int flags) {
    return SysAccept(s, addr, len, flags);
  }
  virtual ssize_t Recv(SocketFd s, void* buf, size_t n, int flags) { return SysRecv(s, buf, n, flags); }
  virtual ssize_t Send(SocketFd s, const void* buf, size_t n, int flags) { return SysSend(s, buf, n, flags); }
  // True while Recv and Send are the host's own: an event loop may then
  // receive and send on its io_uring ring without calling them. An Env
  // that makes either fail says false, so that its faults are met.
  virtual bool HostSocketCalls() const { return true; }
#ifndef _WIN32
  // Sets up an io_uring instance with `entries` submission entries as
  // `params` asks (io_uring_queue_init_params): 0, or minus the reason
  // (-ENOSYS where the kernel has none, -EPERM where a system-call filter
  // or the kernel's setting refuses it, -EINVAL for flags it does not know).
  virtual int SetUpRing(unsigned entries, io_uring* ring, io_uring_params* params) {
    return SysSetUpRing(entries, ring, params);
  }
#endif

 protected:
  static SocketFd SysAccept(SocketFd s, sockaddr* addr, socklen_t* len, int flags);
  static ssize_t SysRecv(SocketFd s, void* buf, size_t n, int flags);
  static ssize_t SysSend(SocketFd s, const void* buf, size_t n, int flags);
#ifndef _WIN32
  static int SysSetUpRing(unsigned entries, io_uring* ring, io_uring_params* params);
#endif
};

}  // namespace net
