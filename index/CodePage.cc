#include "index/CodePage.h"

#include <errno.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/Error.h"
#include "index/TextRules.h"

namespace idx {

#ifdef _WIN32
// The Win32 conversions of one code page, by its number.
struct Converter {
  UINT codePage = 0;
};
#else
struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// An iconv conversion, and whether it is in its initial state, so that a
// conversion after a complete one needs no reset first.
struct Converter {
  IconvHandle cd;
  bool fresh = true;
};
#endif

// How a byte starts a character.
enum class ByteKind : uint8_t { kUndefined, kSingle, kLead };

// The conversion tables of one single- or double-byte code page.
struct CodePage::Table {
  std::array<ByteKind, 256> kind{};
  std::array<char16_t, 256> single{};  // the character of each kSingle byte
  std::array<uint8_t, 256> row{};      // the row in `pairs` of each kLead byte
  std::vector<char16_t> pairs;         // 256 per lead byte, by trail byte; 0: undefined
  // The encoding half is only needed for answers, not for loading the
  // catalogs: it is built at the first Encode, once (encodeOnce), with the
  // converter opened when the table was made (and closed then).
  mutable std::once_flag encodeOnce;
  mutable Converter encoder;
  // By character: 0 when the code page lacks it; else its bytes, one byte
  // below 0x100, else two with the first in the high half.
  mutable std::vector<uint16_t> encode;
  // The few characters glibc encodes to more than two bytes (a letter
  // with two marks in CP1255).
  mutable std::map<char16_t, std::string> longEncode;

  // The character that `code` (as stored in `encode`) decodes to, or 0.
  char16_t CharOf(uint16_t code) const {
    if (code < 0x100) return kind[code] == ByteKind::kSingle ? single[code] : 0;
    const unsigned lead = code >> 8;
    return kind[lead] == ByteKind::kLead ? pairs[row[lead] * 256u + (code & 0xFF)] : 0;
  }
};

namespace {

// Upper case without "-" and "_", with Windows names in their CP form:
// "windows-1252" is "CP1252", and "CP936", "MS936" and "GBK" are "GBK".
std::string CanonicalName(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c != '-' && c != '_') n += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  if (n.starts_with("WINDOWS")) n = "CP" + n.substr(7);
  if (n == "CP936" || n == "MS936") n = "GBK";
  return n;
}

#ifdef _WIN32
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
  t->encoder.codePage = cp;
  return t;
}

// Fills the encoding half of `t`: what Windows encodes each character to,
// its best fit for a character the code page lacks included.
void BuildEncode(const CodePage::Table& t) {
  t.encode.assign(0x10000, 0);
  const UINT cp = t.encoder.codePage;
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

#else
// Windows defines bytes that glibc's tables leave undefined; each decodes to
// the character below and encodes back to its byte, so that no byte of a
// catalog is lost between the file and the wire. A patch fills only a hole
// of glibc's table and only with a character glibc decodes from nothing.
struct BytePatch {
  uint8_t first, last;  // bytes first..last decode to c, c + 1, ...
  char16_t c;
};
// Byte pairs, lead by lead; trail bytes skip 0x7F, which is never a trail.
struct PairPatch {
  uint8_t leadFirst, leadLast, trailFirst, trailLast;  // numbered on from c
  char16_t c;
};

// The Windows single-byte code pages decode their undefined bytes 0x80-0x9F
// to the C1 control characters of the same number, and the few undefined
// bytes above to private-use characters.
constexpr BytePatch kC1Controls{0x80, 0x9F, 0x0080};

struct Patches {
  const char* name;  // canonical name (CanonicalName)
  std::vector<BytePatch> bytes;
  std::vector<PairPatch> pairs;
};

const std::vector<Patches>& AllPatches() {
  static const std::vector<Patches> all = {
      {"CP1250", {kC1Controls}, {}},
      {"CP1251", {kC1Controls}, {}},
      {"CP1252", {kC1Controls}, {}},
      {"CP1253", {kC1Controls, {0xAA, 0xAA, 0xF8F9}, {0xD2, 0xD2, 0xF8FA}, {0xFF, 0xFF, 0xF8FB}}, {}},
      {"CP1254", {kC1Controls}, {}},
      {"CP1255",
       {kC1Controls, {0xCA, 0xCA, 0x05BA}, {0xD9, 0xDF, 0xF88D}, {0xFB, 0xFC, 0xF894}, {0xFF, 0xFF, 0xF896}},
       {}},
      {"CP1256", {kC1Controls}, {}},
      {"CP1257", {kC1Controls, {0xA1, 0xA1, 0xF8FC}, {0xA5, 0xA5, 0xF8FD}}, {}},
      {"CP1258", {kC1Controls}, {}},
      {"CP874", {kC1Controls, {0xDB, 0xDE, 0xF8C1}, {0xFC, 0xFF, 0xF8C5}}, {}},
      {"GBK",
       {{0x80, 0x80, 0x20AC}, {0xFF, 0xFF, 0xF8F5}},
       {
           // The three user-defined areas.
           {0xAA, 0xAF, 0xA1, 0xFE, 0xE000},
           {0xF8, 0xFE, 0xA1, 0xFE, 0xE234},
           {0xA1, 0xA7, 0x40, 0xA0, 0xE4C6},
           // Codes GBK leaves unassigned, numbered on from U+E766 in byte order.
           {0xA2, 0xA2, 0xAB, 0xB0, 0xE766},
           {0xA2, 0xA2, 0xE3, 0xE4, 0xE76C},
           {0xA2, 0xA2, 0xEF, 0xF0, 0xE76E},
           {0xA2, 0xA2, 0xFD, 0xFE, 0xE770},
           {0xA4, 0xA4, 0xF4, 0xFE, 0xE772},
           {0xA5, 0xA5, 0xF7, 0xFE, 0xE77D},
           {0xA6, 0xA6, 0xB9, 0xC0, 0xE785},
           {0xA6, 0xA6, 0xD9, 0xDF, 0xE78D},
           {0xA6, 0xA6, 0xEC, 0xED, 0xE794},
           {0xA6, 0xA6, 0xF3, 0xF3, 0xE796},
           {0xA6, 0xA6, 0xF6, 0xFE, 0xE797},
           {0xA7, 0xA7, 0xC2, 0xD0, 0xE7A0},
           {0xA7, 0xA7, 0xF2, 0xFE, 0xE7AF},
           {0xA8, 0xA8, 0x96, 0xA0, 0xE7BC},
           {0xA8, 0xA8, 0xBC, 0xBC, 0xE7C7},
           {0xA8, 0xA8, 0xBF, 0xBF, 0xE7C8},
           {0xA8, 0xA8, 0xC1, 0xC4, 0xE7C9},
           {0xA8, 0xA8, 0xEA, 0xFE, 0xE7CD},
           {0xA9, 0xA9, 0x58, 0x58, 0xE7E2},
           {0xA9, 0xA9, 0x5B, 0x5B, 0xE7E3},
           {0xA9, 0xA9, 0x5D, 0x5F, 0xE7E4},
           {0xA9, 0xA9, 0x89, 0x95, 0xE7E7},
           {0xA9, 0xA9, 0x97, 0xA3, 0xE7F4},
           {0xA9, 0xA9, 0xF0, 0xFE, 0xE801},
           {0xD7, 0xD7, 0xFA, 0xFE, 0xE810},
           {0xFE, 0xFE, 0x50, 0xA0, 0xE815},
       }},
  };
  return all;
}

Converter OpenIconv(const std::string& to, const std::string& from) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return Converter();
  return Converter{IconvHandle(cd)};
}

enum class Probe { kOk, kIncomplete, kInvalid };

// Converts `in` as a whole text from a fresh conversion state.
Probe Convert(Converter& c, std::string_view in, std::string& out) {
  iconv_t cd = static_cast<iconv_t>(c.cd.get());
  if (!c.fresh) iconv(cd, nullptr, nullptr, nullptr, nullptr);
  c.fresh = false;
  char* inp = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char buf[64];
  char* o = buf;
  size_t outLeft = sizeof buf;
  if (iconv(cd, &inp, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) {
    return errno == EINVAL ? Probe::kIncomplete : Probe::kInvalid;
  }
  // Ends the text (also putting the state back to the initial one).
  if (iconv(cd, nullptr, nullptr, &o, &outLeft) == static_cast<size_t>(-1)) return Probe::kInvalid;
  c.fresh = true;
  out.assign(buf, static_cast<size_t>(o - buf));
  return Probe::kOk;
}

// The one UTF-16 unit that `bytes` decode to, or 0 when they decode to
// nothing or to more than one unit.
char16_t DecodeOne(Converter& toUtf16, std::string_view bytes, Probe& probe) {
  std::string units;
  probe = Convert(toUtf16, bytes, units);
  if (probe != Probe::kOk || units.size() != 2) return 0;
  return static_cast<char16_t>(static_cast<unsigned char>(units[0]) |
                               (static_cast<unsigned char>(units[1]) << 8));
}

// Reads the code page's tables from iconv and fills glibc's holes.
std::shared_ptr<const CodePage::Table> BuildTable(const std::string& name) {
  Converter toUtf16 = OpenIconv("UTF-16LE", name);
  Converter fromUtf16 = OpenIconv(name, "UTF-16LE");
  if (!toUtf16.cd || !fromUtf16.cd) throw Error("Unknown code page \"" + name + "\"");
  auto t = std::make_shared<CodePage::Table>();
  Probe probe;
  std::string bytes;
  // Requests, catalogs and answers take ASCII text straight through, so the
  // code page must encode and decode every ASCII character as itself.
  for (unsigned b = 0; b < 0x80; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::u16string unit(1, static_cast<char16_t>(b));
    const bool decodes = DecodeOne(toUtf16, one, probe) == b && probe == Probe::kOk;
    const bool encodes = Convert(fromUtf16, std::string_view(reinterpret_cast<const char*>(unit.data()), 2),
                                 bytes) == Probe::kOk &&
                         bytes == one;
    if (!decodes || !encodes) throw Error("Code page \"" + name + "\" does not keep ASCII text unchanged");
    t->kind[b] = ByteKind::kSingle;
    t->single[b] = static_cast<char16_t>(b);
  }
  std::vector<bool> decoded(0x10000);  // characters some byte sequence decodes to
  size_t rows = 0;
  for (unsigned b = 0x80; b < 0x100; ++b) {
    const char16_t c = DecodeOne(toUtf16, std::string(1, static_cast<char>(b)), probe);
    if (c != 0) {
      t->kind[b] = ByteKind::kSingle;
      t->single[b] = c;
      decoded[c] = true;
    } else if (probe == Probe::kIncomplete) {
      t->kind[b] = ByteKind::kLead;
      t->row[b] = static_cast<uint8_t>(rows++);
    }
  }
  t->pairs.assign(rows * 256, 0);
  for (unsigned lead = 0x80; lead < 0x100; ++lead) {
    if (t->kind[lead] != ByteKind::kLead) continue;
    for (unsigned trail = 0; trail < 0x100; ++trail) {
      const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      const char16_t c = DecodeOne(toUtf16, std::string_view(pair, 2), probe);
      if (probe == Probe::kIncomplete) {
        throw Error("Code page \"" + name + "\" has characters longer than two bytes");
      }
      if (c == 0) continue;
      t->pairs[t->row[lead] * 256u + trail] = c;
      decoded[c] = true;
    }
  }
  const std::string canonical = CanonicalName(name);
  for (const Patches& p : AllPatches()) {
    if (canonical != p.name) continue;
    for (const BytePatch& bp : p.bytes) {
      for (unsigned b = bp.first; b <= bp.last; ++b) {
        const char16_t c = static_cast<char16_t>(bp.c + (b - bp.first));
        if (t->kind[b] != ByteKind::kUndefined || decoded[c]) continue;
        t->kind[b] = ByteKind::kSingle;
        t->single[b] = c;
        decoded[c] = true;
      }
    }
    for (const PairPatch& pp : p.pairs) {
      char16_t c = pp.c;
      for (unsigned lead = pp.leadFirst; lead <= pp.leadLast; ++lead) {
        for (unsigned trail = pp.trailFirst; trail <= pp.trailLast; ++trail) {
          if (trail == 0x7F) continue;
          char16_t& slot = t->pairs[t->row[lead] * 256u + trail];
          if (t->kind[lead] == ByteKind::kLead && slot == 0 && !decoded[c]) {
            slot = c;
            decoded[c] = true;
          }
          ++c;
        }
      }
    }
  }
  t->encoder = std::move(fromUtf16);
  return t;
}

// Fills the encoding half of `t`.
void BuildEncode(const CodePage::Table& t) {
  // Encoding: what glibc encodes each character to (also where it maps a
  // character the code page lacks to a near one), unless that does not
  // decode back to the character while some byte sequence does.
  t.encode.assign(0x10000, 0);
  Converter fromUtf16 = std::move(t.encoder);
  std::string bytes;
  for (unsigned c = 0x80; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const char16_t unit[1] = {static_cast<char16_t>(c)};
    if (Convert(fromUtf16, std::string_view(reinterpret_cast<const char*>(unit), 2), bytes) != Probe::kOk)
      continue;
    if (bytes.size() == 1) {
      t.encode[c] = static_cast<unsigned char>(bytes[0]);
    } else if (bytes.size() == 2) {
      t.encode[c] = static_cast<uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                          static_cast<unsigned char>(bytes[1]));
    } else if (!bytes.empty()) {
      t.longEncode.emplace(static_cast<char16_t>(c), bytes);
    }
  }
  auto encodeBack = [&](uint16_t code, char16_t c) {
    if (t.CharOf(t.encode[c]) != c) t.encode[c] = code;
  };
  for (unsigned b = 0x80; b < 0x100; ++b) {
    if (t.kind[b] == ByteKind::kSingle) encodeBack(static_cast<uint16_t>(b), t.single[b]);
  }
  for (unsigned lead = 0x80; lead < 0x100; ++lead) {
    if (t.kind[lead] != ByteKind::kLead) continue;
    for (unsigned trail = 0; trail < 0x100; ++trail) {
      const char16_t c = t.pairs[t.row[lead] * 256u + trail];
      if (c != 0) encodeBack(static_cast<uint16_t>((lead << 8) | trail), c);
    }
  }
}

#endif

// One table per code page name for the whole process, built at first use.
std::shared_ptr<const CodePage::Table> TableFor(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const CodePage::Table>> tables;  // guarded by mu
  const std::lock_guard<std::mutex> lock(mu);
  auto it = tables.find(name);
  if (it == tables.end()) it = tables.emplace(name, BuildTable(name)).first;
  return it->second;
}

// Decodes p[0..n) by the table. A lead byte at the very end is left
// undecoded unless `whole`; returns the bytes decoded.
size_t DecodeByTable(const CodePage::Table& t, const char* p, size_t n, bool whole, std::u16string& out) {
  const size_t at = out.size();
  out.resize(at + n);  // never more units than bytes
  char16_t* o = out.data() + at;
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {  // ASCII is always itself
      *o++ = b;
      ++i;
      continue;
    }
    const ByteKind kind = t.kind[b];
    if (kind == ByteKind::kSingle) {
      *o++ = t.single[b];
      ++i;
      continue;
    }
    if (kind == ByteKind::kLead) {
      if (i + 1 == n && !whole) break;
      const char16_t c = i + 1 < n ? t.pairs[t.row[b] * 256u + static_cast<unsigned char>(p[i + 1])] : 0;
      if (c != 0) {
        *o++ = c;
        i += 2;
        continue;
      }
    }
    *o++ = u'?';  // an undefined byte, or a lead byte without a trail byte it pairs with
    ++i;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return i;
}

}  // namespace

CodePage::CodePage(std::string name) : name_(std::move(name)) {
#ifdef _WIN32
  const bool utf8 = CodePageNumber(name_) == CP_UTF8;
#else
  const bool utf8 = CanonicalName(name_) == "UTF8";
#endif
  if (!utf8) table_ = TableFor(name_);
}

void CodePage::Decode(std::string_view bytes, std::u16string& out) const {
  if (table_ == nullptr) {
    out += FromUtf8(bytes);
  } else {
    DecodeByTable(*table_, bytes.data(), bytes.size(), true, out);
  }
}

size_t CodePage::DecodePrefix(std::string_view bytes, std::u16string& out) const {
  if (table_ == nullptr) {
    const size_t n = bytes.size() - Utf8IncompleteTail(bytes);
    out += FromUtf8(bytes.substr(0, n));
    return n;
  }
  return DecodeByTable(*table_, bytes.data(), bytes.size(), false, out);
}

void CodePage::Encode(std::u16string_view text, std::string& out) const {
  if (table_ == nullptr) {
    out += ToUtf8(text);
    return;
  }
  const Table& t = *table_;
  std::call_once(t.encodeOnce, [&t] { BuildEncode(t); });
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const uint16_t code = c < 0x80 ? c : t.encode[c];
    if (code >= 0x100) {
      out += static_cast<char>(code >> 8);
      out += static_cast<char>(code & 0xFF);
    } else if (code != 0 || c == 0) {
      out += static_cast<char>(code);
    } else if (const auto it = t.longEncode.find(c); it != t.longEncode.end()) {
      out += it->second;
    } else {
      out += '?';
      // A surrogate pair is one character the code page lacks.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        ++i;
    }
  }
}

std::string WindowsCodePageForLocale(std::string_view locale) {
  std::string_view base = locale.substr(0, locale.find_first_of(".@"));
  const size_t us = base.find('_');
  const std::string lang(base.substr(0, us));
  const std::string territory(us == std::string_view::npos ? std::string_view() : base.substr(us + 1));
  static const std::map<std::string, const char*> byLanguage = {
      {"ja", "CP932"},  {"ko", "CP949"},  {"th", "CP874"},  {"vi", "CP1258"}, {"cs", "CP1250"},
      {"hu", "CP1250"}, {"pl", "CP1250"}, {"ro", "CP1250"}, {"sk", "CP1250"}, {"sl", "CP1250"},
      {"hr", "CP1250"}, {"sq", "CP1250"}, {"bs", "CP1250"}, {"ru", "CP1251"}, {"uk", "CP1251"},
      {"be", "CP1251"}, {"bg", "CP1251"}, {"mk", "CP1251"}, {"sr", "CP1251"}, {"kk", "CP1251"},
      {"el", "CP1253"}, {"tr", "CP1254"}, {"az", "CP1254"}, {"he", "CP1255"}, {"ar", "CP1256"},
      {"fa", "CP1256"}, {"ur", "CP1256"}, {"et", "CP1257"}, {"lv", "CP1257"}, {"lt", "CP1257"},
  };
  if (lang == "zh") {
    if (territory == "TW" || territory == "HK" || territory == "MO") return "CP950";
    return "CP936";
  }
  const auto it = byLanguage.find(lang);
  return it == byLanguage.end() ? "CP1252" : it->second;
}

void CheckCodePageName(const std::string& name) { const CodePage known{name}; }

std::string EnvironmentCtypeLocale() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "C";
}

#ifdef _WIN32
std::string HostAnsiCodePageName() {
  const UINT cp = GetACP();
  return cp == CP_UTF8 ? std::string("UTF-8") : "CP" + std::to_string(cp);
}
#else
std::string HostAnsiCodePageName() { return WindowsCodePageForLocale(EnvironmentCtypeLocale()); }
#endif

}  // namespace idx
