// The code page tables read from glibc's iconv, with the bytes that Windows
// defines and glibc leaves out filled in as Windows decodes them. Windows
// code page numbers name the same pages as on Windows.
#include <errno.h>
#include <iconv.h>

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

// The Windows code pages by number, as Windows programs and their operators
// name them, and iconv's name for each: --codepage takes the number on every
// host. A number not here is no code page iconv knows.
struct NumberedPage {
  unsigned number;
  const char* iconvName;
};
constexpr NumberedPage kWindowsNumbers[] = {
    {437, "CP437"},         {737, "CP737"},         {775, "CP775"},          {850, "CP850"},
    {852, "CP852"},         {855, "CP855"},         {857, "CP857"},          {858, "CP858"},
    {860, "CP860"},         {861, "CP861"},         {862, "CP862"},          {863, "CP863"},
    {865, "CP865"},         {866, "CP866"},         {869, "CP869"},          {874, "CP874"},
    {932, "CP932"},         {936, "GBK"},           {949, "CP949"},          {950, "CP950"},
    {1250, "CP1250"},       {1251, "CP1251"},       {1252, "CP1252"},        {1253, "CP1253"},
    {1254, "CP1254"},       {1255, "CP1255"},       {1256, "CP1256"},        {1257, "CP1257"},
    {1258, "CP1258"},       {10000, "MACINTOSH"},   {10007, "MAC-CYRILLIC"}, {20127, "ASCII"},
    {20866, "KOI8-R"},      {20936, "GB2312"},      {21866, "KOI8-U"},       {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},   {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},   {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {51949, "EUC-KR"},       {54936, "GB18030"},
    {65001, "UTF-8"},
};

// The iconv name of the code page `name`: the name itself, or for a Windows
// code page number ("936") iconv's name of that page ("GBK").
std::string IconvName(const std::string& name) {
  if (name.empty() || name.size() > 5 || name.find_first_not_of("0123456789") != std::string::npos) {
    return name;
  }
  const unsigned number = static_cast<unsigned>(std::stoul(name));
  for (const NumberedPage& page : kWindowsNumbers) {
    if (page.number == number) return page.iconvName;
  }
  return name;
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

}  // namespace

// Reads the code page's tables from iconv and fills glibc's holes.
std::shared_ptr<const CodePage::Table> BuildTable(const std::string& name) {
  const std::string iconvName = IconvName(name);
  Converter toUtf16 = OpenIconv("UTF-16LE", iconvName);
  Converter fromUtf16 = OpenIconv(iconvName, "UTF-16LE");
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
  const std::string canonical = CanonicalName(iconvName);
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
  t->encoder = std::make_shared<Converter>(std::move(fromUtf16));
  return t;
}

// Fills the encoding half of `t`.
void BuildEncode(const CodePage::Table& t) {
  // Encoding: what glibc encodes each character to (also where it maps a
  // character the code page lacks to a near one), unless that does not
  // decode back to the character while some byte sequence does.
  t.encode.assign(0x10000, 0);
  Converter fromUtf16 = std::move(*static_cast<Converter*>(t.encoder.get()));
  t.encoder.reset();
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

bool IsUtf8CodePage(const std::string& name) { return CanonicalName(IconvName(name)) == "UTF8"; }

std::string HostAnsiCodePageName() { return WindowsCodePageForLocale(EnvironmentCtypeLocale()); }

}  // namespace idx
