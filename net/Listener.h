// Listener: the listening socket both runtimes serve from, and how they name
// the clients they accept.
// Thread safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <string>

#include "base/Error.h"
#include "net/SocketEnv.h"

namespace net {

// What ListenOn throws: "Could not bind socket. Address and port are
// already in use." whatever the reason, as that message has always read,
// and the reason itself for whoever can tell more.
class BindError : public idx::Error {
 public:
  explicit BindError(int err);
  // The errno value of the call that failed (EINVAL for an address that is
  // no IPv4 address).
  int SystemError() const { return err_; }

 private:
  int err_;
};

// A non-blocking TCP socket listening on `address` and `port` (0 picks a
// free one), with the system's longest queue. The address is IPv4 in dotted
// decimal form or IPv6 in its text form; "::" listens on every address of
// both families, so IPv4 clients reach it too. Throws BindError whatever the
// reason it cannot be had.
UniqueSocket ListenOn(const std::string& address, uint16_t port);

// Checks that `listener`, as the service manager hands one over, is a TCP
// socket (IPv4 or IPv6) that listens, and makes it non-blocking and
// close-on-exec. Throws idx::Error "The socket handed over is not a
// listening TCP socket" for any other descriptor.
UniqueSocket AdoptListener(UniqueSocket listener);

// The port `listener` is bound to.
uint16_t BoundPort(SocketFd listener);

// A client's address as logs name it (see net/ProxyHeader.h).
std::string PeerText(const sockaddr_storage& address);

}  // namespace net
