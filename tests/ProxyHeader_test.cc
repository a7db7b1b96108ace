// The load balancer's client-address header, in both of its forms.
#include "net/ProxyHeader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using net::ProxyParse;

// Builds a version-2 header: the 12-byte signature (length given explicitly because it holds a
// NUL), the version/command byte, the family/transport byte, then the body length high byte first,
// then the body. A 12-byte body gives length bytes 0x00, 0x0C and 28 bytes in all, the length "v2
// PROXY IPv4" expects.
std::string V2(unsigned char verCmd, unsigned char family, std::string body) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(verCmd);
  h += static_cast<char>(family);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xFF);
  return h + body;
}

// Each int becomes one char, so values above 127 such as 0xFF still yield the intended raw byte
// for binary bodies.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// A literal's bytes, NULs included.
template <size_t N>
std::string Text(const char (&literal)[N]) {
  // N - 1 drops only the terminating NUL; passing a length rather than relying on strlen keeps
  // embedded NULs in the string.
  return std::string(literal, N - 1);
}

// IPv4 body: client address, server address, client port (0x30, 0x39 is 12345), server port, 4 + 4
// + 2 + 2 = 12 bytes.
const std::string kV4Body = Bytes({10, 1, 2, 3, 192, 168, 0, 1, 0x30, 0x39, 0x18, 0xEF});
// IPv6 body: 16 + 16 address bytes and two 2-byte ports, 36 bytes, so a header of 16 + 36 = 52.
const std::string kV6Body = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0,
                                   0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 2});
const std::string kMappedBody = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 9, 8, 7, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,  1, 0, 1, 0, 2});

// The length counts only the header, so trailing bytes like "1\n" stay for the request; IPv6
// clients are expected with dashes for colons, and UNKNOWN, LOCAL or an unspecified family give
// local with an empty client.
TEST(ProxyHeader, CompleteHeaders) {
  static const struct {
    const char* label;
    std::string bytes;  // header followed by the request's own bytes
    size_t length;
    bool local;
    const char* client;
  } cases[] = {
      {"v1 TCP4", "PROXY TCP4 10.1.2.3 192.168.0.1 12345 6319\r\n1\n", 44, false, "10.1.2.3"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 12345 6319\r\n", 39, false, "2001-db8--7"},
      {"v1 TCP6 mapped v4", "PROXY TCP6 ::ffff:10.9.8.7 ::1 1 2\r\n", 36, false, "10.9.8.7"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\nrest", 15, true, ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", 35, true, ""},
      {"v2 PROXY IPv4", V2(0x21, 0x11, kV4Body) + "1\n", 28, false, "10.1.2.3"},
      {"v2 PROXY IPv6", V2(0x21, 0x21, kV6Body), 52, false, "2001-db8--7"},
      {"v2 PROXY mapped v4", V2(0x21, 0x21, kMappedBody), 52, false, "10.9.8.7"},
      {"v2 extensions skipped", V2(0x21, 0x11, kV4Body + Bytes({0x04, 0, 1, 0})), 32, false, "10.1.2.3"},
      {"v2 LOCAL health check", V2(0x20, 0x00, ""), 16, true, ""},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, kV4Body), 28, true, ""},
      {"v2 PROXY unspecified", V2(0x21, 0x00, ""), 16, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    net::ProxyHeader h;
    // ASSERT ends this case before h is read if parsing did not complete.
    ASSERT_EQ(net::ParseProxyHeader(c.bytes, h), ProxyParse::kDone);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.local, c.local);
    EXPECT_EQ(h.clientAddress, c.client);
  }
}

// Each truncation, the empty input included, must be reported as incomplete, never as invalid or
// done.
TEST(ProxyHeader, EveryProperPrefixAsksForMore) {
  for (const std::string& full : {std::string("PROXY TCP4 10.1.2.3 192.168.0.1 12345 6319\r\n"),
                                  V2(0x21, 0x11, kV4Body), V2(0x21, 0x21, kV6Body)}) {
    for (size_t n = 0; n < full.size(); ++n) {
      net::ProxyHeader h;
      EXPECT_EQ(net::ParseProxyHeader(full.substr(0, n), h), ProxyParse::kNeedMore) << n;
    }
  }
}

// Covers header forms that must be refused outright rather than waited on.
TEST(ProxyHeader, MalformedMissingAndOverLongAreRefused) {
  static const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"no header: a plain request", "2\n7x64\n"},
      {"lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"},
      {"CR inside", "PROXY TCP4 1.2.3.4\r 5.6.7.8 1 2\r\n"},
      {"unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"address of the wrong family", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n"},
      {"bad address", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n"},
      {"port too large", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"},
      {"port with leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n"},
      {"missing field", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"},
      {"double blank", "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n"},
      {"trailing blank", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n"},
      // Bytes no field can hold, even where the text before them would parse.
      {"NUL inside the client address", Text("PROXY TCP4 1.2.3.4\0junk 5.6.7.8 1 2\r\n")},
      {"NUL inside the other address", Text("PROXY TCP4 1.2.3.4 5.6.7.8\0 1 2\r\n")},
      {"NUL before the line is complete", Text("PROXY TCP4 1.2.3.4\0")},
      {"NUL in an UNKNOWN line", Text("PROXY UNKNOWN \0\r\n")},
      {"byte over 0x7E in an UNKNOWN line", "PROXY UNKNOWN \xC3\xA9\r\n"},
      {"v1 over 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n"},
      {"v1 over 107 bytes unfinished", "PROXY UNKNOWN " + std::string(100, 'x')},
      {"v2 version 1", V2(0x11, 0x11, kV4Body)},
      {"v2 unknown command", V2(0x22, 0x11, kV4Body)},
      {"v2 IPv4 too short", V2(0x21, 0x11, kV4Body.substr(0, 11))},
      {"v2 IPv6 too short", V2(0x21, 0x21, kV4Body)},
      {"v2 unknown family", V2(0x21, 0x41, kV4Body)},
      {"v2 unknown transport", V2(0x21, 0x13, kV4Body)},
      {"v2 over the limit", V2(0x21, 0x11, kV4Body + std::string(net::kMaxProxyHeaderBytes, 'x'))},
  };
  // The over-long unfinished v1 line is refused even though no CRLF has arrived, since waiting
  // could never make it valid.
  for (const auto& c : cases) {
    net::ProxyHeader h;
    EXPECT_EQ(net::ParseProxyHeader(c.bytes, h), ProxyParse::kInvalid) << c.label;
  }
}

}  // namespace
