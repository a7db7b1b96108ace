#include "net/Listener.h"

#include <errno.h>

#include "base/Error.h"
#include "net/ProxyHeader.h"
#include "net/Sockets.h"

namespace net {

BindError::BindError(int err)
    : Error("Could not bind socket. Address and port are already in use."), err_(err) {}

UniqueSocket ListenOn(const std::string& address, uint16_t port) {
  StartSockets();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw BindError(EINVAL);

  UniqueSocket listener = sockets::NewTcpSocket(AF_INET, true);
  if (!listener.Valid()) throw BindError(errno);
  sockets::AllowRebind(listener.Get());
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw BindError(sockets::TakeError());
  }
  // The system's longest queue, so a burst of clients connecting at once is
  // not made to wait for retransmitted connection requests.
  if (::listen(listener.Get(), SOMAXCONN) != 0) throw BindError(sockets::TakeError());
  return listener;
}

UniqueSocket AdoptListener(UniqueSocket listener) {
  const SocketFd s = listener.Get();
  if (!sockets::IsListeningTcpSocket(s)) {
    throw idx::Error("The socket handed over is not a listening TCP socket");
  }
  if (!sockets::MakeNonBlocking(s)) throw idx::PosixError("Cannot set up the listening socket", errno);
  return listener;
}

uint16_t BoundPort(SocketFd listener) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

std::string PeerText(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return Ipv6ClientAddress(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr);
  }
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  return text;
}

}  // namespace net
