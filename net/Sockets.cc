/*
 * Implements the host-specific socket calls twice, a Winsock build and a POSIX build chosen by
 * _WIN32, so that callers read every failure from errno. On Windows each failure passes through
 * TakeError, which translates the Winsock error number. On POSIX the calls set errno themselves.
 * Waker gives a pollable handle that turns readable after Signal: an eventfd on POSIX, a loopback
 * UDP socket connected to itself on Windows. Open must succeed before Handle or Signal are called.
 */
#include "net/Sockets.h"

#include <errno.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace net::sockets {

#ifdef _WIN32

int TakeError() {
  errno = idx::ErrnoFromSocketError(::WSAGetLastError());
  return errno;
}

idx::UniqueSocket NewTcpSocket(int family, bool nonBlocking) {
  idx::StartSockets();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket from creation on.
  idx::UniqueSocket s(::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.Valid()) {
    TakeError();
    return s;
  }
  // A failure here closes `s` through its destructor, leaving errno as MakeNonBlocking set it.
  if (nonBlocking && !MakeNonBlocking(s.Get())) return idx::UniqueSocket();
  return s;
}

bool MakeNonBlocking(idx::SocketFd s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    TakeError();
    return false;
  }
  // This failure has no Winsock error to translate, so EBADF is reported.
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
    errno = EBADF;
    return false;
  }
  return true;
}

bool IsListeningTcpSocket(idx::SocketFd s) {
  idx::StartSockets();
  BOOL listening = FALSE;
  int len = sizeof listening;
  // Listening, stream type and a bound IPv4 or IPv6 family stand in for the protocol and domain
  // options that the POSIX build reads.
  if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len) != 0 ||
      !listening) {
    return false;
  }
  int type = 0;
  len = sizeof type;
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0 ||
      type != SOCK_STREAM) {
    return false;
  }
  sockaddr_storage bound{};
  len = sizeof bound;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return false;
  return bound.ss_family == AF_INET || bound.ss_family == AF_INET6;
}

void ShutdownSend(idx::SocketFd s) { ::shutdown(s, SD_SEND); }

void ShutdownBoth(idx::SocketFd s) {
  ::shutdown(s, SD_BOTH);
  // A shutdown alone need not end a receive that is already waiting: its
  // pending I/O is cancelled as well, whichever thread started it.
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

int Poll(pollfd* fds, size_t count, int timeoutMs) {
  const int r = ::WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
  if (r < 0) TakeError();
  return r;
}

ssize_t PeekWithoutWaiting(idx::Env& env, idx::SocketFd s, char* c) {
  // No receive flag says "do not wait" here: a poll that does not wait says
  // whether the peek would.
  pollfd p{s, POLLIN, 0};
  // A poll result of zero means no byte is waiting; it is reported as EAGAIN, as MSG_DONTWAIT
  // reports it on POSIX.
  const int r = Poll(&p, 1, 0);
  if (r < 0) return -1;
  if (r == 0) {
    errno = EAGAIN;
    return -1;
  }
  return env.Recv(s, c, 1, MSG_PEEK);
}

bool Waker::Open() {
  idx::StartSockets();
  idx::UniqueSocket s(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.Valid()) {
    TakeError();
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one; getsockname reads it back, and connect aims the
  // socket at itself.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    TakeError();
    return false;
  }
  if (!MakeNonBlocking(s.Get())) return false;
  // Stored only after every step has succeeded; on any failure `s` closes the new socket.
  socket_ = std::move(s);
  return true;
}

void Waker::Close() { socket_.Reset(); }

idx::SocketFd Waker::Handle() const { return socket_.Get(); }

void Waker::Signal() {
  // Each Signal queues one datagram, and the handle stays readable while any is waiting; the send
  // result is not checked.
  const char one = 1;
  ::send(socket_.Get(), &one, 1, 0);
}

#else

int TakeError() { return errno; }

idx::UniqueSocket NewTcpSocket(int family, bool nonBlocking) {
  // Close-on-exec and non-blocking are set in the same call that creates the socket.
  return idx::UniqueSocket(
      ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
}

bool MakeNonBlocking(idx::SocketFd s) {
  const int flags = ::fcntl(s, F_GETFL);
  // Reads the status flags first so that adding O_NONBLOCK keeps the others; the chain stops at
  // the first failing fcntl, whose errno stays.
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(s, F_SETFD, FD_CLOEXEC) == 0;
}

bool IsListeningTcpSocket(idx::SocketFd s) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value == 0) return false;
  // getsockopt rewrites `len`, so it is reset before each option that reuses `value`.
  len = sizeof value;
  if (::getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &value, &len) != 0 || value != IPPROTO_TCP) return false;
  len = sizeof value;
  if (::getsockopt(s, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0) return false;
  return value == AF_INET || value == AF_INET6;
}

void ShutdownSend(idx::SocketFd s) { ::shutdown(s, SHUT_WR); }

void ShutdownBoth(idx::SocketFd s) { ::shutdown(s, SHUT_RDWR); }

int Poll(pollfd* fds, size_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

ssize_t PeekWithoutWaiting(idx::Env& env, idx::SocketFd s, char* c) {
  // MSG_DONTWAIT makes this one peek fail with EAGAIN instead of waiting.
  return env.Recv(s, c, 1, MSG_PEEK | MSG_DONTWAIT);
}

bool Waker::Open() {
  // The counter starts at zero; the handle is readable while the counter is non-zero.
  fd_ = idx::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return fd_.Valid();
}

void Waker::Close() { fd_.Reset(); }

idx::SocketFd Waker::Handle() const { return fd_.Get(); }

void Waker::Signal() {
  const uint64_t one = 1;
  // Each write adds one to the counter.
  [[maybe_unused]] ssize_t w = ::write(fd_.Get(), &one, sizeof one);
}

#endif

}  // namespace net::sockets
