/*
 * Parses a comma-separated list of IPv4 and IPv6 addresses or prefixes into ranges, and tests peer
 * address text against them. Each address is held as 16 bytes, with IPv4 mapped to ::ffff:a.b.c.d,
 * so an IPv4 prefix is stored as 96 plus its length and one bitwise test serves both families.
 * ParseIpAddress feeds both Parse, which throws on the first bad item, and Trusts, which answers
 * false for text that does not parse.
 */
#include "net/ProxyTrust.h"

#include <cstring>

#include "base/Error.h"

namespace net {
namespace {

bool ParseIpv4(std::string_view text, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    unsigned value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (++digits > 3 || value > 255) return false;
      ++i;
    }
    // text[i - digits] is the part's first digit, so a part such as "010" is refused.
    if (digits > 1 && text[i - digits] == '0') return false;  // no octal-looking parts
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups before "::" go to head and groups after it go to tail, with zero groups filling the space
// between. For "2001:db8::7", head is {0x2001, 0xdb8}, tail is {7} and tailStart is 7, so bytes 14
// and 15 hold 0x0007.
bool ParseIpv6(std::string_view text, uint8_t out[16]) {
  uint16_t head[8], tail[8];
  int heads = 0, tails = 0;
  bool gap = false;
  size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = true;
    i = 2;
  } else if (!text.empty() && text[0] == ':') {
    return false;
  }
  uint8_t v4[4];
  bool hasV4 = false;
  while (i < text.size()) {
    // An IPv4 tail: the last group, holding a '.'.
    const std::string_view rest = text.substr(i);
    // A dotted tail fills the last two groups, which is why it counts as 2 below.
    if (rest.find(':') == std::string_view::npos && rest.find('.') != std::string_view::npos) {
      if (!ParseIpv4(rest, v4)) return false;
      hasV4 = true;
      i = text.size();
      break;
    }
    unsigned value = 0;
    size_t digits = 0;
    while (i < text.size() && HexDigit(text[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(HexDigit(text[i]));
      if (++digits > 4) return false;
      ++i;
    }
    // A ninth hex group is refused before it is stored, since head and tail hold eight each.
    if (digits == 0 || heads + tails == 8) return false;
    (gap ? tail[tails++] : head[heads++]) = static_cast<uint16_t>(value);
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (gap) return false;
      gap = true;
      ++i;
    } else if (i == text.size()) {
      return false;  // a trailing single ':'
    }
  }
  const int groups = heads + tails + (hasV4 ? 2 : 0);
  // "::" must stand for at least one zero group, so a gap beside eight written groups fails;
  // without a gap, exactly eight are needed.
  if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) return false;
  std::memset(out, 0, 16);
  for (int k = 0; k < heads; ++k) {
    out[2 * k] = static_cast<uint8_t>(head[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(head[k]);
  }
  const int tailStart = 8 - tails - (hasV4 ? 2 : 0);
  for (int k = 0; k < tails; ++k) {
    out[2 * (tailStart + k)] = static_cast<uint8_t>(tail[k] >> 8);
    out[2 * (tailStart + k) + 1] = static_cast<uint8_t>(tail[k]);
  }
  if (hasV4) std::memcpy(out + 12, v4, 4);
  return true;
}

// Compares the first `prefix` bits. An IPv4 /20 is stored as 116: 14 whole bytes, then mask 0xF0
// on byte 14.
bool InRange(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  if (prefix % 8 == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - prefix % 8));
  return (a[static_cast<size_t>(whole)] & mask) == (b[static_cast<size_t>(whole)] & mask);
}

}  // namespace

// IPv4 goes to the same bytes as "::ffff:a.b.c.d" in IPv6 text, so either spelling of an address
// matches the same ranges.
bool ParseIpAddress(std::string_view text, std::array<uint8_t, 16>& bytes) {
  uint8_t v4[4];
  if (ParseIpv4(text, v4)) {
    bytes.fill(0);
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, v4, 4);
    return true;
  }
  return ParseIpv6(text, bytes.data());
}

ProxyTrust ProxyTrust::Parse(std::string_view list) {
  ProxyTrust trust;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const size_t slash = item.find('/');
    const std::string_view address = item.substr(0, slash);
    Range range;
    // The family follows from the address text alone: text without ':' that parses can only be
    // IPv4.
    const bool v4 = address.find(':') == std::string_view::npos;
    if (!ParseIpAddress(address, range.bytes)) {
      throw idx::Error("not an IPv4 or IPv6 address or range: '" + std::string(item) + "'");
    }
    if (slash != std::string_view::npos) {
      const std::string_view digits = item.substr(slash + 1);
      int prefix = 0;
      // -1 marks a length that is empty, longer than three characters, or holds a non-digit.
      if (digits.empty() || digits.size() > 3) prefix = -1;
      for (const char c : digits)
        prefix = (c >= '0' && c <= '9' && prefix >= 0) ? prefix * 10 + (c - '0') : -1;
      if (prefix < 0 || prefix > (v4 ? 32 : 128)) {
        throw idx::Error("not a prefix length for " + std::string(v4 ? "IPv4" : "IPv6") + ": '" +
                         std::string(item) + "'");
      }
      range.prefix = v4 ? 96 + prefix : prefix;
    }
    trust.ranges_.push_back(range);
    if (comma == std::string_view::npos) break;
    // An empty item, such as the one after a trailing comma, fails ParseIpAddress and throws.
    list.remove_prefix(comma + 1);
  }
  return trust;
}

bool ProxyTrust::Trusts(std::string_view address) const {
  std::array<uint8_t, 16> bytes;
  if (!ParseIpAddress(address, bytes)) return false;
  for (const Range& r : ranges_) {
    if (InRange(bytes, r.bytes, r.prefix)) return true;
  }
  return false;
}

}  // namespace net
