// The case mappings beyond ASCII, from Windows' own mappings.
#include "index/TextRules.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <memory>

namespace idx {
namespace {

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

const UpperTable& Upper() {
  static const auto table = std::make_unique<UpperTable>();
  return *table;
}

}  // namespace

char16_t UpperUnitBeyondAscii(char16_t unit) { return Upper().map[unit]; }

char16_t LowerUnitBeyondAscii(char16_t unit) {
  // The invariant locale's mapping: the same on every machine.
  wchar_t lower = 0;
  const wchar_t in = static_cast<wchar_t>(unit);
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, &in, 1, &lower, 1, nullptr, nullptr, 0) != 1) {
    return unit;
  }
  return lower >= 0xD800 && lower <= 0xDFFF ? unit : static_cast<char16_t>(lower);
}

}  // namespace idx
