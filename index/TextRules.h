// TextRules: the text operations every list, record and query shares:
// ordinal comparison, cutting records into fields, integer parsing, the
// per-code-unit upper-case mapping and UTF-8 conversion for messages.
// Thread safety: all functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace idx {

// The position of the first `unit` in `text`, or npos; eight units at a
// time.
size_t FindUnit(std::u16string_view text, char16_t unit);

// Compares code unit by code unit as unsigned 16-bit values; a proper prefix
// orders first. Returns <0, 0 or >0. No locale, no case folding.
int CompareOrdinal(std::u16string_view a, std::u16string_view b);

// Cuts a record into its non-empty fields at "," and "@". CR and LF always end
// a field and are skipped between fields; U+0000 ends the text. A double
// quote or apostrophe opens a stretch in which only the same quote (closing
// it) and U+0000 are noticed; quotes stay in the field. The fields are views
// into `record`; `fields` is cleared first.
void CutFields(std::u16string_view record, std::vector<std::u16string_view>& fields);

// Parses an integer: leading U+0020 only, optional sign, decimal digits in
// -2147483648..2147483647 or a hexadecimal number introduced by "$", "x",
// "X", "0x" or "0X" with at most 8 digits read as a 32-bit pattern (negated
// after "-"). Nothing may follow. Throws Error "'%s' is not a valid integer
// value" otherwise.
int32_t StrToInt(std::u16string_view text);

// The simple upper-case mapping of one UTF-16 code unit, independent of the
// process's locale; it never changes the length, and surrogates map to
// themselves. Hardware IDs are almost all ASCII, so that case stays inline.
char16_t UpperUnitBeyondAscii(char16_t unit);
inline char16_t UpperUnit(char16_t unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 32) : unit;
  return UpperUnitBeyondAscii(unit);
}

// Reads one UTF-8 sequence from p[0..n): returns its length and sets `c`,
// or returns 0 when it is malformed (an overlong form, an encoded surrogate,
// a value past U+10FFFF, a stray continuation byte, a truncated sequence).
size_t ReadUtf8(const unsigned char* p, size_t n, uint32_t& c);
// The length of the start of a UTF-8 sequence that `text` ends with and that
// more bytes could complete (0 to 3), so that text arriving in pieces is
// never cut inside a character.
size_t Utf8IncompleteTail(std::string_view text);
// Appends code point `c` (at most U+10FFFF) in UTF-16.
void AppendUtf16(uint32_t c, std::u16string& out);

// Appends each byte of `latin1` as the code unit of the same value (ASCII
// text, or text stored a byte per character below U+0100).
void AppendLatin1(std::string_view latin1, std::u16string& out);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; malformed sequences become U+FFFD. For literals and
// messages; file contents go through CodePage.
std::u16string FromUtf8(std::string_view text);

}  // namespace idx
