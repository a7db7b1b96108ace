// The case mappings beyond ASCII, from the C library's Unicode locale data.
#include "index/TextRules.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <memory>

namespace idx {
namespace {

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

const UpperTable& Upper() {
  static const auto table = std::make_unique<UpperTable>();
  return *table;
}

}  // namespace

char16_t UpperUnitBeyondAscii(char16_t unit) { return Upper().map[unit]; }

char16_t LowerUnitBeyondAscii(char16_t unit) {
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (unicode == static_cast<locale_t>(nullptr)) return unit;
  const wint_t lower = towlower_l(static_cast<wint_t>(unit), unicode);
  return lower <= 0xFFFF && (lower < 0xD800 || lower > 0xDFFF) ? static_cast<char16_t>(lower) : unit;
}

}  // namespace idx
