// Sockets: the few socket calls of the network layer whose form differs
// between hosts (POSIX sockets, Winsock), behind one shape. Failures leave
// the reason in errno, as the POSIX calls do, on every host.
// Thread safety: the functions may be called from any thread; a Waker is
// opened and closed by its owner, signalled from any thread.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <sys/types.h>

#include <cstddef>

#include "index/Env.h"

namespace net::sockets {

// Send flags: no SIGPIPE for a peer that has gone, and "more follows" (the
// kernel may hold a piece back to fill a segment). Neither exists on
// Windows, which raises no signal and has no such hint.
#ifdef _WIN32
inline constexpr int kNoSignal = 0;
inline constexpr int kMore = 0;
#else
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kMore = MSG_MORE;
#endif

// Sets errno from the last failed socket call of this thread (Winsock keeps
// its own error number) and returns it.
int TakeError();

// A new TCP socket of `family` (AF_INET, AF_INET6), never inherited by a
// child process; non-blocking when asked. Invalid, errno set, on failure.
idx::UniqueSocket NewTcpSocket(int family, bool nonBlocking);

// Makes `s` non-blocking and not inherited by child processes. False,
// errno set, on failure.
bool MakeNonBlocking(idx::SocketFd s);

// A TCP socket over IPv4 or IPv6 that listens.
bool IsListeningTcpSocket(idx::SocketFd s);

// Ends the sending side: the peer reads the end of the stream.
void ShutdownSend(idx::SocketFd s);
// Ends both sides, and makes a receive another thread is blocked in on `s`
// return at once (with an end of stream or an error).
void ShutdownBoth(idx::SocketFd s);

// Waits up to `timeoutMs` (-1: without limit) until one of `fds` is ready;
// the result as poll(2) gives it.
int Poll(pollfd* fds, size_t count, int timeoutMs);

// Looks at the next byte on `s` without taking it and without waiting: 1
// when bytes are waiting, 0 when the peer has closed, -1 with errno set
// otherwise (EAGAIN: nothing yet). Receives through `env`.
ssize_t PeekWithoutWaiting(idx::Env& env, idx::SocketFd s, char* c);

// Wakes a thread that polls its handle beside other sockets: once Signal
// has been called, the handle stays readable.
class Waker {
 public:
  // False, errno set, when the handle cannot be had.
  bool Open();
  void Close();
  // What to poll for POLLIN. REQUIRES: open.
  idx::SocketFd Handle() const;
  // Any thread. REQUIRES: open.
  void Signal();

 private:
#ifdef _WIN32
  idx::UniqueSocket socket_;  // a loopback UDP socket connected to itself
#else
  idx::UniqueFd fd_;  // an eventfd
#endif
};

}  // namespace net::sockets
