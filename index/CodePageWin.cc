// The code page tables read from Windows' own conversions, byte by byte and
// lead/trail pair by pair, so that Windows' mapping is used exactly.
#include <errno.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Error.h"
#include "index/CodePageTable.h"
#include "index/TextRules.h"

namespace idx {
namespace {

// The Win32 conversions of one code page, by its number.
struct Converter {
  UINT codePage = 0;
};

// The Win32 number of the code page called `name`: "CP1252", "windows-1252",
// "1252", "GBK" (936), "UTF-8" (65001), ...; 0 when it names none.
UINT CodePageNumber(const std::string& name) {
  const std::string n = CanonicalName(name);
  static const std::map<std::string, UINT> byName = {
      {"GBK", 936},      {"GB2312", 936},  {"SHIFTJIS", 932}, {"SJIS", 932},    {"BIG5", 950},
      {"UHC", 949},      {"EUCKR", 949},   {"UTF8", CP_UTF8}, {"ASCII", 20127}, {"USASCII", 20127},
      {"LATIN1", 28591}, {"KOI8R", 20866}, {"KOI8U", 21866},  {"TIS620", 874},  {"GB18030", 54936},
  };
  if (const auto it = byName.find(n); it != byName.end()) return it->second;
  UINT base = 0;  // ISO 8859-n is 28590 + n
  std::string digits = n;
  if (digits.starts_with("ISO8859")) {
    base = 28590;
    digits = digits.substr(7);
  }
  for (const char* prefix : {"CP", "MS", "IBM"}) {
    if (digits.starts_with(prefix)) {
      digits = digits.substr(std::char_traits<char>::length(prefix));
      break;
    }
  }
  if (digits.empty() || digits.size() > 5) return 0;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return base + v;
}

// The UTF-16 units that `bytes` decode to by Windows' own (lenient) mapping.
std::u16string Win32Decode(UINT cp, std::string_view bytes) {
  wchar_t buf[8];
  const int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), buf, 8);
  return std::u16string(reinterpret_cast<const char16_t*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

// Reads the code page's tables from Windows, byte by byte and, for a
// double-byte page, lead byte by trail byte.
std::shared_ptr<const CodePage::Table> BuildTable(const std::string& name) {
  const UINT cp = CodePageNumber(name);
  CPINFOEXW info;
  if (cp == 0 || !IsValidCodePage(cp) || !GetCPInfoExW(cp, 0, &info)) {
    throw Error("Unknown code page \"" + name + "\"");
  }
  if (info.MaxCharSize > 2) throw Error("Code page \"" + name + "\" has characters longer than two bytes");
  auto t = std::make_shared<CodePage::Table>();
  // Requests, catalogs and answers take ASCII text straight through, so the
  // code page must encode and decode every ASCII character as itself.
  for (unsigned b = 0; b < 0x80; ++b) {
    const char one = static_cast<char>(b);
    const wchar_t unit = static_cast<wchar_t>(b);
    char back[4];
    const int encoded = WideCharToMultiByte(cp, 0, &unit, 1, back, sizeof back, nullptr, nullptr);
    if (Win32Decode(cp, std::string_view(&one, 1)) != std::u16string(1, static_cast<char16_t>(b)) ||
        encoded != 1 || back[0] != one) {
      throw Error("Code page \"" + name + "\" does not keep ASCII text unchanged");
    }
    t->kind[b] = ByteKind::kSingle;
    t->single[b] = static_cast<char16_t>(b);
  }
  std::array<bool, 256> lead{};
  for (int r = 0; r < MAX_LEADBYTES && (info.LeadByte[r] != 0 || info.LeadByte[r + 1] != 0); r += 2) {
    for (unsigned b = info.LeadByte[r]; b <= info.LeadByte[r + 1]; ++b) lead[b] = true;
  }
  size_t rows = 0;
  for (unsigned b = 0x80; b < 0x100; ++b) {
    if (lead[b]) {
      t->kind[b] = ByteKind::kLead;
      t->row[b] = static_cast<uint8_t>(rows++);
      continue;
    }
    const char one = static_cast<char>(b);
    const std::u16string units = Win32Decode(cp, std::string_view(&one, 1));
    if (units.size() == 1 && units[0] != 0) {
      t->kind[b] = ByteKind::kSingle;
      t->single[b] = units[0];
    }
  }
  t->pairs.assign(rows * 256, 0);
  for (unsigned b = 0x80; b < 0x100; ++b) {
    if (t->kind[b] != ByteKind::kLead) continue;
    for (unsigned trail = 0; trail < 0x100; ++trail) {
      const char pair[2] = {static_cast<char>(b), static_cast<char>(trail)};
      // Only a pair Windows converts strictly is a character. Any other
      // pair is a lead byte without its trail byte, so the next byte (a
      // line break, say) is read by itself, whatever a lenient conversion
      // of the pair would have swallowed.
      wchar_t unit[2];
      if (MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, pair, 2, unit, 2) == 1 && unit[0] != 0) {
        t->pairs[t->row[b] * 256u + trail] = static_cast<char16_t>(unit[0]);
      }
    }
  }
  t->encoder = std::make_shared<Converter>(Converter{cp});
  return t;
}

// Fills the encoding half of `t`: what Windows encodes each character to,
// its best fit for a character the code page lacks included.
void BuildEncode(const CodePage::Table& t) {
  t.encode.assign(0x10000, 0);
  const UINT cp = static_cast<const Converter*>(t.encoder.get())->codePage;
  for (unsigned c = 0x80; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const wchar_t unit = static_cast<wchar_t>(c);
    char bytes[4];
    const int n = WideCharToMultiByte(cp, 0, &unit, 1, bytes, sizeof bytes, nullptr, nullptr);
    if (n == 1) {
      t.encode[c] = static_cast<unsigned char>(bytes[0]);
    } else if (n == 2) {
      t.encode[c] = static_cast<uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                          static_cast<unsigned char>(bytes[1]));
    }
  }
}

bool IsUtf8CodePage(const std::string& name) { return CodePageNumber(name) == CP_UTF8; }

std::string HostAnsiCodePageName() {
  const UINT cp = GetACP();
  return cp == CP_UTF8 ? std::string("UTF-8") : "CP" + std::to_string(cp);
}

}  // namespace idx
