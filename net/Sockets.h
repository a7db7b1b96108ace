// Sockets: the few socket calls of the network layer whose form differs
// between hosts (POSIX sockets, Winsock), behind one shape. Failures leave
// the reason in errno, as the POSIX calls do, on every host.
// Thread safety: the functions may be called from any thread; a Waker is
// opened and closed by its owner, signalled from any thread.
#pragma once

#include <chrono>
#include <cstddef>

#include "net/SocketEnv.h"

namespace net::sockets {

// Send flags: no SIGPIPE for a peer that has gone, and "more follows" (the
// kernel may hold a piece back to fill a segment); 0 where the host has no
// such flag.
inline constexpr int kNoSignal = kSendNoSignal;
inline constexpr int kMore = kSendMore;

// Sets errno from the last failed socket call of this thread (Winsock keeps
// its own error number) and returns it.
int TakeError();

// A new TCP socket of `family` (AF_INET, AF_INET6), never inherited by a
// child process; non-blocking when asked. Invalid, errno set, on failure.
UniqueSocket NewTcpSocket(int family, bool nonBlocking);

// Makes `s` non-blocking and not inherited by child processes. False,
// errno set, on failure.
bool MakeNonBlocking(SocketFd s);

// A TCP socket over IPv4 or IPv6 that listens.
bool IsListeningTcpSocket(SocketFd s);

// Lets a restarted server bind its address and port while its last
// connections sit in TIME_WAIT, and never lets two sockets listen on one
// address and port. (On Linux SO_REUSEADDR does just that; Windows does it
// without an option, and its SO_REUSEADDR would let two sockets bind one
// address and port, so none is set there.)
void AllowRebind(SocketFd s);

// A blocking receive on `s` fails (EAGAIN, or ETIMEDOUT on Windows) after
// `timeout` without bytes; zero waits without limit.
void SetReceiveTimeout(SocketFd s, std::chrono::milliseconds timeout);
// The same for a blocking send that the peer takes nothing of.
void SetSendTimeout(SocketFd s, std::chrono::milliseconds timeout);
// The system probes a connection that stays silent and ends it when the
// peer has gone without a word (a machine switched off).
void EnableKeepAlive(SocketFd s);

// The system's text for a failed name lookup (getaddrinfo's result `rc`).
const char* LookupFailureText(int rc);

// Ends the sending side: the peer reads the end of the stream.
void ShutdownSend(SocketFd s);
// Ends both sides, and makes a receive another thread is blocked in on `s`
// return at once (with an end of stream or an error).
void ShutdownBoth(SocketFd s);

// Connects the blocking socket `s` to `address`, waiting at most `timeout`
// (zero: as long as the system keeps trying) for the connection to be
// made; `s` is blocking again afterwards, connected or not. 0 when
// connected; -1 with errno set otherwise, ETIMEDOUT when the time ran out.
int ConnectWithin(SocketFd s, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout);

// Waits up to `timeoutMs` (-1: without limit) until one of `fds` is ready;
// the result as poll(2) gives it.
int Poll(pollfd* fds, size_t count, int timeoutMs);

// Looks at the next byte on `s` without taking it and without waiting: 1
// when bytes are waiting, 0 when the peer has closed, -1 with errno set
// otherwise (EAGAIN: nothing yet). Receives through `env`.
ssize_t PeekWithoutWaiting(SocketEnv& env, SocketFd s, char* c);

// Wakes a thread that polls its handle beside other sockets: once Signal
// has been called, the handle stays readable.
class Waker {
 public:
  // False, errno set, when the handle cannot be had.
  bool Open();
  void Close();
  // What to poll for POLLIN. REQUIRES: open.
  SocketFd Handle() const;
  // Any thread. REQUIRES: open.
  void Signal();

 private:
  // An eventfd on Linux, a loopback UDP socket connected to itself on
  // Windows: either way a handle poll takes.
  UniqueSocket handle_;
};

}  // namespace net::sockets
