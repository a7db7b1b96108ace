#include "net/ProxyHeader.h"

#include <cstring>

#include "net/SocketEnv.h"

namespace net {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr size_t kV1MaxBytes = 107;  // the longest line version 1 allows, CR LF included
constexpr char kV2Signature[12] = {'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};
constexpr size_t kV2Preamble = 16;

// True when `a` and `b` agree on their common length.
bool AgreeOnPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  return a.substr(0, n) == b.substr(0, n);
}

// Splits at single blanks; false when a field is empty.
bool SplitFields(std::string_view text, std::string_view* fields, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const size_t blank = i + 1 < count ? text.find(' ') : text.size();
    if (blank == std::string_view::npos || blank == 0) return false;
    fields[i] = text.substr(0, blank);
    text.remove_prefix(i + 1 < count ? blank + 1 : blank);
  }
  return text.empty();
}

bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

std::string Ipv4ClientAddress(const unsigned char* bytes4) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, bytes4, text, sizeof text);
  return text;
}

// A byte that may stand in a version 1 line: printable ASCII or a blank.
// Anything else (a NUL, a control byte, a byte over 0x7E, a CR or LF not
// ending the line) makes the header malformed, so no field can carry text
// that a C string or the address parser would read differently.
bool IsV1LineByte(char c) { return c >= 0x20 && c <= 0x7E; }

ProxyParse ParseV1(std::string_view bytes, ProxyHeader& out) {
  // The line runs to the first byte that may not stand in it, which must be
  // the CR of its CR LF, within the length limit.
  size_t crlf = kV1Prefix.size();
  while (crlf < bytes.size() && IsV1LineByte(bytes[crlf])) ++crlf;
  if (crlf + 2 > kV1MaxBytes) return ProxyParse::kInvalid;
  if (crlf == bytes.size()) return ProxyParse::kNeedMore;
  if (bytes[crlf] != '\r') return ProxyParse::kInvalid;
  if (crlf + 1 == bytes.size()) return ProxyParse::kNeedMore;
  if (bytes[crlf + 1] != '\n') return ProxyParse::kInvalid;
  const std::string_view line = bytes.substr(kV1Prefix.size(), crlf - kV1Prefix.size());
  out = ProxyHeader{};
  out.length = crlf + 2;
  if (line == "UNKNOWN" || line.substr(0, 8) == "UNKNOWN ") return ProxyParse::kDone;

  std::string_view f[5];
  if (!SplitFields(line, f, 5) || !IsPort(f[3]) || !IsPort(f[4])) return ProxyParse::kInvalid;
  unsigned char src[16];
  unsigned char dst[16];
  const std::string s(f[1]);
  const std::string d(f[2]);
  if (f[0] == "TCP4") {
    if (::inet_pton(AF_INET, s.c_str(), src) != 1 || ::inet_pton(AF_INET, d.c_str(), dst) != 1) {
      return ProxyParse::kInvalid;
    }
    out.clientAddress = Ipv4ClientAddress(src);
  } else if (f[0] == "TCP6") {
    if (::inet_pton(AF_INET6, s.c_str(), src) != 1 || ::inet_pton(AF_INET6, d.c_str(), dst) != 1) {
      return ProxyParse::kInvalid;
    }
    out.clientAddress = Ipv6ClientAddress(src);
  } else {
    return ProxyParse::kInvalid;
  }
  out.local = false;
  return ProxyParse::kDone;
}

ProxyParse ParseV2(std::string_view bytes, ProxyHeader& out) {
  if (bytes.size() < kV2Preamble) return ProxyParse::kNeedMore;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned version = p[12] >> 4;
  const unsigned command = p[12] & 0x0F;
  const unsigned family = p[13] >> 4;
  const unsigned transport = p[13] & 0x0F;
  const size_t length = (size_t{p[14]} << 8) | p[15];
  if (version != 2 || command > 1) return ProxyParse::kInvalid;
  if (kV2Preamble + length > kMaxProxyHeaderBytes) return ProxyParse::kInvalid;
  if (bytes.size() < kV2Preamble + length) return ProxyParse::kNeedMore;
  out = ProxyHeader{};
  out.length = kV2Preamble + length;
  // LOCAL, and addresses that are not IP ones (unspecified, UNIX), carry no
  // client: the connection keeps its own address.
  if (command == 0 || family == 0 || family == 3) return ProxyParse::kDone;
  // A transport other than unspecified, stream or datagram is no header's.
  if (transport > 2) return ProxyParse::kInvalid;
  if (family == 1) {
    if (length < 12) return ProxyParse::kInvalid;
    out.clientAddress = Ipv4ClientAddress(p + kV2Preamble);
  } else if (family == 2) {
    if (length < 36) return ProxyParse::kInvalid;
    out.clientAddress = Ipv6ClientAddress(p + kV2Preamble);
  } else {
    return ProxyParse::kInvalid;
  }
  out.local = false;
  return ProxyParse::kDone;
}

}  // namespace

std::string Ipv6ClientAddress(const unsigned char* bytes16) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes16, kMapped, sizeof kMapped) == 0) return Ipv4ClientAddress(bytes16 + 12);
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, bytes16, text, sizeof text);
  std::string address = text;
  for (char& c : address) {
    if (c == ':') c = '-';
  }
  return address;
}

ProxyParse ParseProxyHeader(std::string_view bytes, ProxyHeader& out) {
  const std::string_view signature(kV2Signature, sizeof kV2Signature);
  if (AgreeOnPrefix(bytes, signature)) {
    return bytes.size() < signature.size() ? ProxyParse::kNeedMore : ParseV2(bytes, out);
  }
  if (AgreeOnPrefix(bytes, kV1Prefix)) {
    return bytes.size() < kV1Prefix.size() ? ProxyParse::kNeedMore : ParseV1(bytes, out);
  }
  return ProxyParse::kInvalid;
}

}  // namespace net
