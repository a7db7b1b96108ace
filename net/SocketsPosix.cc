// The host's sockets on POSIX systems.
#include "net/Sockets.h"

#include <errno.h>

#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace net {

void StartSockets() {}

void UniqueSocket::Reset() {
  // std::exchange stores kNoSocket before the close runs, so a second Reset closes nothing; any
  // negative value counts as no socket.
  if (s_ >= 0) ::close(std::exchange(s_, kNoSocket));
}

SocketEnv& SocketEnv::Default() {
  // A function-local static: built once, on the first call, and shared by every caller after that.
  static SocketEnv host;
  return host;
}

SocketFd SocketEnv::SysAccept(SocketFd s, sockaddr* addr, socklen_t* len, int flags) {
  // SOCK_CLOEXEC is added to whatever flags the caller passes, so an accepted descriptor is never
  // inherited across exec.
  return ::accept4(s, addr, len, flags | SOCK_CLOEXEC);
}
ssize_t SocketEnv::SysRecv(SocketFd s, void* buf, size_t n, int flags) { return ::recv(s, buf, n, flags); }
ssize_t SocketEnv::SysSend(SocketFd s, const void* buf, size_t n, int flags) {
  return ::send(s, buf, n, flags);
}

int SocketEnv::SysSetUpRing(unsigned entries, io_uring* ring, io_uring_params* params) {
  return ::io_uring_queue_init_params(entries, ring, params);
}

namespace sockets {

// errno already holds a POSIX error number here, so nothing needs translating.
int TakeError() { return errno; }

UniqueSocket NewTcpSocket(int family, bool nonBlocking) {
  return UniqueSocket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
}

bool MakeNonBlocking(SocketFd s) {
  const int flags = ::fcntl(s, F_GETFL);
  // The existing status flags are read first so that O_NONBLOCK is added to them; the chain stops
  // at the first failing call, which leaves errno set.
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(s, F_SETFD, FD_CLOEXEC) == 0;
}

bool IsListeningTcpSocket(SocketFd s) {
  int value = 0;
  socklen_t len = sizeof value;
  // Three checks in turn: the socket is listening, it speaks TCP, and its family is IPv4 or IPv6.
  // `len` is reset before each call because getsockopt may overwrite it.
  if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value == 0) return false;
  len = sizeof value;
  if (::getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &value, &len) != 0 || value != IPPROTO_TCP) return false;
  len = sizeof value;
  if (::getsockopt(s, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0) return false;
  return value == AF_INET || value == AF_INET6;
}

namespace {

void SetTimeout(SocketFd s, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Milliseconds are split into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec
  // 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

void SetReceiveTimeout(SocketFd s, std::chrono::milliseconds timeout) { SetTimeout(s, SO_RCVTIMEO, timeout); }

void SetSendTimeout(SocketFd s, std::chrono::milliseconds timeout) { SetTimeout(s, SO_SNDTIMEO, timeout); }

void EnableKeepAlive(SocketFd s) {
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // First probe after a minute of silence, then every 10 s, 6 tries: a
  // vanished peer is let go within two minutes, not the system's two hours.
  const int idle = 60, interval = 10, count = 6;
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Takes a getaddrinfo return code, not an errno value.
const char* LookupFailureText(int rc) { return ::gai_strerror(rc); }

void AllowRebind(SocketFd s) {
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// Sends the end of the stream while reads can still go on.
void ShutdownSend(SocketFd s) { ::shutdown(s, SHUT_WR); }

void ShutdownBoth(SocketFd s) { ::shutdown(s, SHUT_RDWR); }

namespace {

// Waits for the connection `s` has begun: 0 once it is made, else the
// reason it was not.
int AwaitConnection(SocketFd s, std::chrono::milliseconds timeout) {
  using std::chrono::milliseconds;
  // The deadline is fixed once, so restarts after EINTR do not lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd p{s, POLLOUT, 0};
  for (;;) {
    // A zero or negative timeout leaves -1, so poll waits with no limit.
    int wait = -1;
    if (timeout.count() > 0) {
      // Rounding up keeps a remainder such as 0.4 ms from becoming 0, which would end the wait
      // before the deadline.
      const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      // poll takes an int, so long timeouts are capped at INT_MAX ms.
      wait = static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX));
    }
    const int r = ::poll(&p, 1, wait);
    if (r > 0) break;
    if (r == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // POLLOUT only says the attempt has ended. SO_ERROR holds its result, which is 0 on success.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

int ConnectWithin(SocketFd s, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(s, F_GETFL);
  // If fcntl fails, -1 is returned with fcntl's errno, and the socket's mode is left unchanged.
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int err = 0;
  if (::connect(s, address, length) != 0) {
    err = errno;
    // Interrupted, a connect goes on by itself, as one in progress does.
    if (err == EINPROGRESS || err == EINTR) err = AwaitConnection(s, timeout);
  }
  // The caller's original flags come back whatever the outcome. A failed restore is reported only
  // when the connect succeeded, so it never hides the connect's own error.
  if (::fcntl(s, F_SETFL, flags) != 0 && err == 0) err = errno;
  if (err == 0) return 0;
  errno = err;
  return -1;
}

int Poll(pollfd* fds, size_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

ssize_t PeekWithoutWaiting(SocketEnv& env, SocketFd s, char* c) {
  // MSG_PEEK leaves the byte queued. The call returns 0 once the peer has closed, and -1 with
  // EAGAIN or EWOULDBLOCK when nothing is waiting.
  return env.Recv(s, c, 1, MSG_PEEK | MSG_DONTWAIT);
}

bool Waker::Open() {
  handle_ = UniqueSocket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return handle_.Valid();
}

void Waker::Close() { handle_.Reset(); }

SocketFd Waker::Handle() const { return handle_.Get(); }

void Waker::Signal() {
  const uint64_t one = 1;
  // Adding 1 to the eventfd counter makes its descriptor readable for poll. The write's result is
  // ignored.
  [[maybe_unused]] ssize_t w = ::write(handle_.Get(), &one, sizeof one);
}

}  // namespace sockets
}  // namespace net
