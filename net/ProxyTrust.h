// ProxyTrust: the peers a PROXY protocol header is taken from. A server
// behind a load balancer learns its clients' addresses from the header the
// balancer sends first; a header from anyone else would let that sender
// claim any address (evading per-address limits, getting another client
// refused, naming stored logs after someone else). So a header is required
// from the trusted peers, the balancers, and not taken from any other: their
// connections are served as their own address.
// Thread safety: immutable after Parse; any number of concurrent readers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace net {

class ProxyTrust {
 public:
  // Parses "CIDR[,CIDR...]": each an IPv4 or IPv6 address, optionally with
  // "/prefix" ("10.0.0.0/8", "192.0.2.7", "::1", "2001:db8::/32"). Throws
  // idx::Error naming the part that is not one.
  static ProxyTrust Parse(std::string_view list);

  bool Empty() const { return ranges_.empty(); }
  // Whether `address` (as the server names peers: dotted IPv4, or IPv6 text)
  // lies in one of the ranges. An address that does not parse is not trusted.
  bool Trusts(std::string_view address) const;

 private:
  struct Range {
    std::array<uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
    int prefix = 128;                 // in bits of the 16 bytes
  };
  std::vector<Range> ranges_;
};

// Parses an IPv4 (dotted) or IPv6 address into 16 bytes, IPv4 as
// ::ffff:a.b.c.d; false when `text` is neither.
bool ParseIpAddress(std::string_view text, std::array<uint8_t, 16>& bytes);

}  // namespace net
