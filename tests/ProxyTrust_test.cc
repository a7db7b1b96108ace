/*
 * Checks that ProxyTrust::Parse reads comma-separated IPv4 and IPv6 addresses and CIDR ranges,
 * that Trusts matches against them, that malformed lists throw idx::Error, and that ParseIpAddress
 * gives the same 16 bytes for equivalent IPv6 spellings.
 */
#include "net/ProxyTrust.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Error.h"

namespace net {
namespace {

TEST(ProxyTrust, TrustsTheAddressesOfItsRanges) {
  static const struct {
    const char* ranges;
    const char* address;
    bool trusted;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range holds no IPv6 address
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},  // the mapped form is the IPv4 address
      {"10.0.0.1,::1", "::1", true},
      {"10.0.0.1", "not an address", false},
      {"10.0.0.1", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyTrust::Parse(c.ranges).Trusts(c.address), c.trusted) << c.ranges << " " << c.address;
  }
}

// Each entry must throw: an empty list or entry, a prefix past 32 or 128 bits, an octet over 255
// or with a leading zero, a zone suffix, or a lone colon.
TEST(ProxyTrust, RefusesWhatIsNoRange) {
  for (const char* bad :
       {"", "10.0.0", "10.0.0.256", "10.0.0.1/33", "::1/129", "10.0.0.1/", "10.0.0.1/x", "2001:db8:::1",
        "1:2:3:4:5:6:7:8:9", "fe80::1%eth0", "10.0.0.1,", "010.0.0.1", ":1"}) {
    EXPECT_THROW(ProxyTrust::Parse(bad), idx::Error) << bad;
  }
}

TEST(ProxyTrust, ParsesTheAddressForms) {
  std::array<uint8_t, 16> a{}, b{};
  ASSERT_TRUE(ParseIpAddress("::", a));
  EXPECT_EQ(a, (std::array<uint8_t, 16>{}));
  ASSERT_TRUE(ParseIpAddress("1:2:3:4:5:6:7:8", a));
  ASSERT_TRUE(ParseIpAddress("1:2:3:4:5:6:0.7.0.8", b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(ParseIpAddress("1::8", a));
  ASSERT_TRUE(ParseIpAddress("1:0:0:0:0:0:0:8", b));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(ParseIpAddress("1::2::3", a));
  EXPECT_FALSE(ParseIpAddress("1:2:3:4:5:6:7:8::", a));
}

}  // namespace
}  // namespace net
