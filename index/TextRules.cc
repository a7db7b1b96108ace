/*
 * Implements the shared text primitives: unit search, ordinal comparison, field cutting and
 * integer parsing. All of them read string views. CutFields hands back views into the record
 * rather than copies. StrToInt throws Error for malformed or out-of-range input.
 */
#include "index/TextRules.h"

#include <array>
#include <bit>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/Error.h"

namespace idx {

size_t FindUnit(std::u16string_view text, char16_t unit) {
  const char16_t* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi16(static_cast<short>(unit));
  for (; i + 8 <= n; i += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The mask has one bit per byte, so a matching 16-bit unit sets two bits, and countr_zero/2
    // turns a byte position into a unit position. For example, a match in unit 3 sets bits 6 and
    // 7, and 6/2 gives 3.
    const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, wanted)));
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits)) / 2;
  }
#endif
  // Handles the last n%8 units, or every unit when SSE2 is absent.
  for (; i < n; ++i) {
    if (p[i] == unit) return i;
  }
  return std::u16string_view::npos;
}

int CompareOrdinal(std::u16string_view a, std::u16string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;  // char16_t is unsigned
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void CutFields(std::u16string_view record, std::vector<std::u16string_view>& fields) {
  fields.clear();
  const size_t n = record.size();
  size_t i = 0;
  while (i < n && record[i] != u'\0') {
    while (i < n && (record[i] == u'\r' || record[i] == u'\n')) ++i;
    if (i >= n || record[i] == u'\0') break;
    const size_t start = i;
    while (i < n) {
      const char16_t c = record[i];
      if (c == u'\0' || c == u',' || c == u'@' || c == u'\r' || c == u'\n') break;
      // Inside quotes, commas, @ and line breaks do not split the field. An unclosed quote runs to
      // the end or to U+0000. For example, a,"b,c"@d gives a, "b,c" and d.
      if (c == u'"' || c == u'\'') {
        ++i;
        while (i < n && record[i] != c && record[i] != u'\0') ++i;
        if (i < n && record[i] == c) ++i;
        continue;
      }
      ++i;
    }
    if (i > start) fields.push_back(record.substr(start, i - start));
    if (i < n && record[i] == u'\0') break;
    if (i < n) ++i;  // step over the separator
  }
}

namespace {

[[noreturn]] void ThrowNotInteger(std::u16string_view text) {
  throw Error("'" + ToUtf8(text) + "' is not a valid integer value");
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

int32_t StrToInt(std::u16string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] == u' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  bool hex = false;
  if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  if (i >= n) ThrowNotInteger(text);
  if (hex) {
    // Up to eight hex digits are taken as a 32-bit pattern, so $FFFFFFFF gives -1.
    if (n - i > 8) ThrowNotInteger(text);
    uint32_t v = 0;
    for (; i < n; ++i) {
      const int d = HexDigit(text[i]);
      if (d < 0) ThrowNotInteger(text);
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    if (negative) v = 0u - v;
    return static_cast<int32_t>(v);
  }
  uint64_t v = 0;
  for (; i < n; ++i) {
    const char16_t c = text[i];
    if (c < u'0' || c > u'9') ThrowNotInteger(text);
    v = v * 10 + static_cast<uint64_t>(c - u'0');
    // Stopping at 2147483648 after each digit keeps v far from uint64 overflow. It still admits
    // the magnitude of -2147483648, which the next check rejects unless the sign was negative.
    if (v > 2147483648ull) ThrowNotInteger(text);
  }
  if (!negative && v > 2147483647ull) ThrowNotInteger(text);
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
}

}  // namespace idx
