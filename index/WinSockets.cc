// The Winsock half of the host's Env: the socket owner, accepting,
// receiving and sending, the one-time start-up of Winsock, and the
// translation of Winsock's error numbers to the errno values the callers
// test.
#include <errno.h>
#include <limits.h>

#include "index/Env.h"

namespace idx {
namespace {

// Sets errno from the calling thread's last Winsock error.
void SetErrnoFromSocketError() { errno = ErrnoFromSocketError(::WSAGetLastError()); }

int ClampToInt(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

void StartSockets() {
  // Started once, on first use, and never cleaned up: the process's end
  // releases Winsock, and a cleanup at exit could pull it from under a
  // thread still closing its socket.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

int ErrnoFromSocketError(int wsaError) {
  switch (wsaError) {
    case 0:
      return 0;
    case WSAEWOULDBLOCK:
      return EAGAIN;
    case WSAEINTR:
      return EINTR;
    case WSA_OPERATION_ABORTED:
      return ECANCELED;
    case WSAEBADF:
    case WSAENOTSOCK:
      return EBADF;
    case WSAEACCES:
      return EACCES;
    case WSAEFAULT:
      return EFAULT;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSA_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEALREADY:
      return EALREADY;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETRESET:
      return ENETRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return EHOSTUNREACH;
    default:
      return EIO;
  }
}

void UniqueSocket::Reset() {
  if (s_ != kNoSocket) ::closesocket(std::exchange(s_, kNoSocket));
}

// The accepted socket is blocking, whatever the listener's mode (Winsock
// passes a non-blocking listener's mode on), and not inherited by child
// processes. `flags` has no meaning here.
SocketFd Env::SysAccept(SocketFd s, sockaddr* addr, socklen_t* len, int flags) {
  (void)flags;
  const SocketFd accepted = ::accept(s, addr, len);
  if (accepted == INVALID_SOCKET) {
    SetErrnoFromSocketError();
    return kNoSocket;
  }
  u_long blocking = 0;
  ::ioctlsocket(accepted, FIONBIO, &blocking);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  return accepted;
}

// Sizes beyond what one Winsock call takes are cut to INT_MAX bytes: the
// callers loop until all is done anyway.
ssize_t Env::SysRecv(SocketFd s, void* buf, size_t n, int flags) {
  const int r = ::recv(s, static_cast<char*>(buf), ClampToInt(n), flags);
  if (r == SOCKET_ERROR) {
    SetErrnoFromSocketError();
    return -1;
  }
  return r;
}

ssize_t Env::SysSend(SocketFd s, const void* buf, size_t n, int flags) {
  const int r = ::send(s, static_cast<const char*>(buf), ClampToInt(n), flags);
  if (r == SOCKET_ERROR) {
    SetErrnoFromSocketError();
    return -1;
  }
  return r;
}

}  // namespace idx
