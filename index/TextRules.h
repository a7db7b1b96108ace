// TextRules: the text operations every list, record and query shares:
// ordinal comparison, cutting records into fields, integer parsing, the
// per-code-unit upper-case mapping (UTF-8 conversion: base/Unicode.h).
// Thread safety: all functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Unicode.h"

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
// The simple lower-case mapping of one UTF-16 code unit, Unicode's whatever
// the process's locale; surrogates and units whose lower case lies outside
// the basic plane map to themselves.
char16_t LowerUnitBeyondAscii(char16_t unit);
inline char16_t LowerUnit(char16_t unit) {
  if (unit < 0x80) return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit + 32) : unit;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  return LowerUnitBeyondAscii(unit);
}

}  // namespace idx
