// The Winsock half of the host's Env: the socket owner, accepting,
// receiving and sending, the one-time start-up of Winsock, and the
// translation of Winsock's error numbers to the errno values the callers
// test.
#include <errno.h>
#include <limits.h>

#include "net/Sockets.h"

namespace net {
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

SocketEnv& SocketEnv::Default() {
  static SocketEnv host;
  return host;
}

void UniqueSocket::Reset() {
  if (s_ != kNoSocket) ::closesocket(std::exchange(s_, kNoSocket));
}

// The accepted socket is blocking, whatever the listener's mode (Winsock
// passes a non-blocking listener's mode on), and not inherited by child
// processes. `flags` has no meaning here.
SocketFd SocketEnv::SysAccept(SocketFd s, sockaddr* addr, socklen_t* len, int flags) {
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
ssize_t SocketEnv::SysRecv(SocketFd s, void* buf, size_t n, int flags) {
  const int r = ::recv(s, static_cast<char*>(buf), ClampToInt(n), flags);
  if (r == SOCKET_ERROR) {
    SetErrnoFromSocketError();
    return -1;
  }
  return r;
}

ssize_t SocketEnv::SysSend(SocketFd s, const void* buf, size_t n, int flags) {
  const int r = ::send(s, static_cast<const char*>(buf), ClampToInt(n), flags);
  if (r == SOCKET_ERROR) {
    SetErrnoFromSocketError();
    return -1;
  }
  return r;
}

namespace sockets {

int TakeError() {
  errno = ErrnoFromSocketError(::WSAGetLastError());
  return errno;
}

UniqueSocket NewTcpSocket(int family, bool nonBlocking) {
  StartSockets();
  UniqueSocket s(::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.Valid()) {
    TakeError();
    return s;
  }
  if (nonBlocking && !MakeNonBlocking(s.Get())) return UniqueSocket();
  return s;
}

bool MakeNonBlocking(SocketFd s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    TakeError();
    return false;
  }
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
    errno = EBADF;
    return false;
  }
  return true;
}

bool IsListeningTcpSocket(SocketFd s) {
  StartSockets();
  BOOL listening = FALSE;
  int len = sizeof listening;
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

namespace {

void SetTimeout(SocketFd s, int option, std::chrono::milliseconds timeout) {
  const DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms);
}

}  // namespace

void SetReceiveTimeout(SocketFd s, std::chrono::milliseconds timeout) { SetTimeout(s, SO_RCVTIMEO, timeout); }

void SetSendTimeout(SocketFd s, std::chrono::milliseconds timeout) { SetTimeout(s, SO_SNDTIMEO, timeout); }

// Not set on Windows for now: with it, a stop's cancelled receive was seen
// to hang under Wine, and the timeouts already end a silent connection.
void EnableKeepAlive(SocketFd) {}

const char* LookupFailureText(int rc) { return ::gai_strerrorA(rc); }

void AllowRebind(SocketFd) {}

void ShutdownSend(SocketFd s) { ::shutdown(s, SD_SEND); }

void ShutdownBoth(SocketFd s) {
  ::shutdown(s, SD_BOTH);
  // A shutdown alone need not end a receive that is already waiting: its
  // pending I/O is cancelled as well, whichever thread started it.
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

namespace {

// Waits for the connection `s` has begun: 0 once it is made, else the
// reason it was not, as an errno value. select, not WSAPoll: WSAPoll does
// not report a connection that failed on every Windows 10.
int AwaitConnection(SocketFd s, std::chrono::milliseconds timeout) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv{};
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>(timeout.count() % 1000 * 1000);
  const int r = ::select(0, nullptr, &writable, &failed, timeout.count() > 0 ? &tv : nullptr);
  if (r == SOCKET_ERROR) return TakeError();
  if (r == 0) return ETIMEDOUT;
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return TakeError();
  return ErrnoFromSocketError(err);
}

}  // namespace

int ConnectWithin(SocketFd s, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    TakeError();
    return -1;
  }
  int err = 0;
  if (::connect(s, address, length) != 0) {
    err = TakeError();
    if (err == EAGAIN || err == EINPROGRESS) err = AwaitConnection(s, timeout);
  }
  u_long off = 0;
  if (::ioctlsocket(s, FIONBIO, &off) != 0 && err == 0) err = TakeError();
  if (err == 0) return 0;
  errno = err;
  return -1;
}

int Poll(pollfd* fds, size_t count, int timeoutMs) {
  const int r = ::WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
  if (r < 0) TakeError();
  return r;
}

ssize_t PeekWithoutWaiting(SocketEnv& env, SocketFd s, char* c) {
  // No receive flag says "do not wait" here: a poll that does not wait says
  // whether the peek would.
  pollfd p{s, POLLIN, 0};
  const int r = Poll(&p, 1, 0);
  if (r < 0) return -1;
  if (r == 0) {
    errno = EAGAIN;
    return -1;
  }
  return env.Recv(s, c, 1, MSG_PEEK);
}

bool Waker::Open() {
  StartSockets();
  UniqueSocket s(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.Valid()) {
    TakeError();
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    TakeError();
    return false;
  }
  if (!MakeNonBlocking(s.Get())) return false;
  handle_ = std::move(s);
  return true;
}

void Waker::Close() { handle_.Reset(); }

SocketFd Waker::Handle() const { return handle_.Get(); }

void Waker::Signal() {
  const char one = 1;
  ::send(handle_.Get(), &one, 1, 0);
}

}  // namespace sockets
}  // namespace net
