/*
 * Converts between UTF-16 and UTF-8 code point by code point. ToUtf8 pairs surrogates before
 * encoding. FromUtf8 decodes with ReadUtf8 and re-encodes with AppendUtf16. Bad input in either
 * direction becomes U+FFFD instead of failing. Utf8IncompleteTail lets a caller hold back the
 * bytes of a character that is cut at the end of a piece.
 */
#include "base/Unicode.h"

namespace idx {

void AppendLatin1(std::string_view latin1, std::u16string& out) {
  const size_t at = out.size();
  out.resize(at + latin1.size());
  // Casting through unsigned char keeps bytes 0x80..0xFF as U+0080..U+00FF instead of
  // sign-extending them.
  for (size_t i = 0; i < latin1.size(); ++i) out[at + i] = static_cast<unsigned char>(latin1[i]);
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one combines, and the low unit is skipped: D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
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
  // n must exceed need, so a lead byte whose continuation bytes are missing counts as malformed
  // and nothing past p[n-1] is read.
  if (n <= need) return 0;
  for (size_t k = 1; k <= need; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[k] & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it is refused.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return need + 1;
}

size_t Utf8IncompleteTail(std::string_view text) {
  const size_t n = text.size();
  for (size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto b = static_cast<unsigned char>(text[n - k]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    // k counts the bytes from this lead byte to the end. Text ending E4 B8 has its lead at k = 2
    // needing 3, so 2 bytes are held back. A complete sequence or an ASCII byte gives 0, and so do
    // more than three trailing continuation bytes.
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
    // Advancing one byte after a malformed sequence gives each bad byte its own U+FFFD.
    i += len == 0 ? 1 : len;
  }
  return out;
}

}  // namespace idx
