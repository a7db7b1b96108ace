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
  sockaddr_storage addr{};
  socklen_t length = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    throw BindError(EINVAL);
  }

  UniqueSocket listener = sockets::NewTcpSocket(addr.ss_family, true);
  if (!listener.Valid()) throw BindError(errno);
  sockets::AllowRebind(listener.Get());
  if (addr.ss_family == AF_INET6) {
    // Both families on one socket, whatever the system's default: "::"
    // takes IPv4 clients too (as mapped addresses, which PeerText names in
    // their IPv4 form), and a mapped address listens on its IPv4 address.
    const int v6only = 0;
    ::setsockopt(listener.Get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                 sizeof v6only);
  }
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) {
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
