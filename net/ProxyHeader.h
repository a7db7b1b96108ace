// ProxyHeader: the header a load balancer puts in front of a connection's
// own bytes to say who the client really is, in either of its two forms:
// version 1, one line of printable ASCII and blanks ("PROXY TCP4 <src>
// <dst> <sport> <dport>\r\n", at most 107 bytes), or version 2, a 16-byte
// binary preamble with a 12-byte signature followed by the addresses and
// optional extensions. Any other byte in a version 1 line, or an address
// family or transport that version 2 does not define in a header carrying
// addresses, makes the header malformed.
// A LOCAL header (version 2) or "PROXY UNKNOWN" (version 1) carries no
// client: the balancer speaks for itself, as its health checks do, and the
// connection keeps its own address.
// Addresses come out as the server names clients everywhere: IPv4 in dotted
// decimal form without leading zeros; IPv6 in its shortest text form with
// every ":" written as "-", so that it can stand in a file name on any
// system ("2001:db8::7" gives "2001-db8--7"); an IPv4 address mapped into
// IPv6 ("::ffff:10.1.2.3") as the plain IPv4 address.
// Thread safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace net {

struct ProxyHeader {
  size_t length = 0;          // bytes of the header, to be removed from the input
  bool local = true;          // no client address carried: keep the connection's own
  std::string clientAddress;  // when !local
};

enum class ProxyParse {
  kNeedMore,  // a valid beginning: read more bytes and parse again
  kDone,      // `out` holds the header
  kInvalid,   // not a header, a malformed one, or one over kMaxProxyHeaderBytes
};

// The longest header accepted, extensions included. Longer ones are refused,
// so a client cannot make the server buffer without bound before it speaks.
inline constexpr size_t kMaxProxyHeaderBytes = 4096;

// Parses the header at the front of `bytes` (everything received so far).
ProxyParse ParseProxyHeader(std::string_view bytes, ProxyHeader& out);

// The client address text for an IPv6 address (16 bytes, network order),
// as described above.
std::string Ipv6ClientAddress(const unsigned char* bytes16);

}  // namespace net
