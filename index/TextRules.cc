#include "index/TextRules.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

#include <array>
#include <bit>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index/Error.h"

namespace idx {

size_t FindUnit(std::u16string_view text, char16_t unit) {
  const char16_t* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi16(static_cast<short>(unit));
  for (; i + 8 <= n; i += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, wanted)));
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits)) / 2;
  }
#endif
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
    if (v > 2147483648ull) ThrowNotInteger(text);
  }
  if (!negative && v > 2147483647ull) ThrowNotInteger(text);
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
}

namespace {

#ifdef _WIN32
// One table for the whole basic plane, built once by the system's own
// upper-case mapping of single UTF-16 units (which never changes a
// length). Surrogates stay themselves.
struct UpperTable {
  std::array<char16_t, 65536> map{};
  UpperTable() {
    std::array<wchar_t, 65536> units;
    for (uint32_t u = 0; u < 65536; ++u) units[u] = static_cast<wchar_t>(u);
    CharUpperBuffW(units.data(), 65536);
    for (uint32_t u = 0; u < 65536; ++u) {
      const bool surrogate = (u >= 0xD800 && u <= 0xDFFF) || (units[u] >= 0xD800 && units[u] <= 0xDFFF);
      map[u] = surrogate ? static_cast<char16_t>(u) : static_cast<char16_t>(units[u]);
    }
  }
};
#else
// One table for the whole basic plane, built once from the C.UTF-8 locale
// object so the process's own locale never changes the result.
struct UpperTable {
  std::array<char16_t, 65536> map{};
  UpperTable() {
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    for (uint32_t u = 0; u < 65536; ++u) {
      char16_t up = static_cast<char16_t>(u);
      if (u >= 'a' && u <= 'z') {
        up = static_cast<char16_t>(u - 32);
      } else if (loc != nullptr && u >= 0x80 && (u < 0xD800 || u > 0xDFFF)) {
        const wint_t w = towupper_l(static_cast<wint_t>(u), loc);
        if (w <= 0xFFFF && (w < 0xD800 || w > 0xDFFF)) up = static_cast<char16_t>(w);
      }
      map[u] = up;
    }
    if (loc != nullptr) freelocale(loc);
  }
};
#endif

const UpperTable& Upper() {
  static const auto table = std::make_unique<UpperTable>();
  return *table;
}

}  // namespace

char16_t UpperUnitBeyondAscii(char16_t unit) { return Upper().map[unit]; }

void AppendLatin1(std::string_view latin1, std::u16string& out) {
  const size_t at = out.size();
  out.resize(at + latin1.size());
  for (size_t i = 0; i < latin1.size(); ++i) out[at + i] = static_cast<unsigned char>(latin1[i]);
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

size_t ReadUtf8(const unsigned char* p, size_t n, uint32_t& c) {
  if (n == 0) return 0;
  const unsigned b0 = p[0];
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  size_t need;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    c = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    c = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    c = b0 & 0x07;
    min = 0x10000;
  } else
    return 0;
  if (n <= need) return 0;
  for (size_t k = 1; k <= need; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[k] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return need + 1;
}

size_t Utf8IncompleteTail(std::string_view text) {
  const size_t n = text.size();
  for (size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto b = static_cast<unsigned char>(text[n - k]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    const size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return need > k ? k : 0;
  }
  return 0;
}

void AppendUtf16(uint32_t c, std::u16string& out) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  } else {
    out += static_cast<char16_t>(c);
  }
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t c = 0;
    const size_t len = ReadUtf8(p + i, text.size() - i, c);
    AppendUtf16(len == 0 ? 0xFFFD : c, out);
    i += len == 0 ? 1 : len;
  }
  return out;
}

}  // namespace idx
