// The Winsock half of Env: sockets, their owner and Winsock errors as errno values.
// A stand-in until the network layer's version: plain calls, any failure EIO.
#include <errno.h>

#include <algorithm>

#include "index/Env.h"

namespace idx {

void UniqueSocket::Reset() {
  if (s_ != kNoSocket) ::closesocket(std::exchange(s_, kNoSocket));
}

SocketFd Env::SysAccept(SocketFd s, sockaddr* addr, socklen_t* len, int) {
  const SocketFd c = ::accept(s, addr, len);
  if (c == kNoSocket) errno = EIO;
  return c;
}

ssize_t Env::SysRecv(SocketFd s, void* buf, size_t n, int flags) {
  const int r = ::recv(s, static_cast<char*>(buf), static_cast<int>(std::min<size_t>(n, 1 << 30)), flags);
  if (r < 0) errno = EIO;
  return r;
}

ssize_t Env::SysSend(SocketFd s, const void* buf, size_t n, int flags) {
  const int r =
      ::send(s, static_cast<const char*>(buf), static_cast<int>(std::min<size_t>(n, 1 << 30)), flags);
  if (r < 0) errno = EIO;
  return r;
}

}  // namespace idx
