/*
 * Converts between a code page's bytes and UTF-16 text. The constructor chooses the conversion
 * path once: UTF-8 names keep a null table and go through the UTF-8 helpers, and every other name
 * shares a table cached per name for the whole process. Decode, DecodePrefix and Encode each
 * branch on that null table. The locale helpers at the end turn the environment's LC_CTYPE locale
 * into a Windows ANSI code page name.
 */
#include "index/CodePage.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/Error.h"
#include "index/CodePageTable.h"
#include "index/TextRules.h"

namespace idx {

// Drops '-' and '_', upper-cases ASCII letters, maps WINDOWS… to CP… and CP936/MS936 to GBK:
// "windows-1252" gives "WINDOWS1252" and then "CP1252".
std::string CanonicalName(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c != '-' && c != '_') n += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  if (n.starts_with("WINDOWS")) n = "CP" + n.substr(7);
  if (n == "CP936" || n == "MS936") n = "GBK";
  return n;
}

namespace {

// One table per code page name for the whole process, built at first use.
std::shared_ptr<const CodePage::Table> TableFor(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const CodePage::Table>> tables;  // guarded by mu
  // BuildTable runs under the lock, so threads asking for the same name at once build one table,
  // which is shared from then on.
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
      // Stops before a trailing lead byte so that DecodePrefix's return leaves it out and the
      // caller decodes it again joined to the next piece.
      if (i + 1 == n && !whole) break;
      // Looks the pair up in the lead byte's row of 256 trail entries; 0 marks an undefined pair,
      // and a final lead byte under `whole` also gets 0 and so becomes '?'.
      const char16_t c = i + 1 < n ? t.pairs[t.row[b] * 256u + static_cast<unsigned char>(p[i + 1])] : 0;
      if (c != 0) {
        *o++ = c;
        i += 2;
        continue;
      }
    }
    *o++ = u'?';  // an undefined byte, or a lead byte without a trail byte it pairs with
    // Only the lead byte is consumed; the following byte is decoded on its own next turn.
    ++i;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return i;
}

}  // namespace

CodePage::CodePage(std::string name) : name_(std::move(name)) {
  if (!IsUtf8CodePage(name_)) table_ = TableFor(name_);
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
    // Leaves out the bytes of an incomplete UTF-8 character at the end and reports only the
    // complete prefix as decoded.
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
  // call_once lets concurrent first Encode calls build the encoding half just once.
  std::call_once(t.encodeOnce, [&t] { BuildEncode(t); });
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A code of 0x100 or more is a byte pair written high byte first (0x8140 gives 0x81 0x40). A
    // code of 0 is unmapped unless the character itself is NUL, and the longEncode map is tried
    // next.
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
  // Strips the character set and modifier: "zh_TW.UTF-8" gives language "zh" and territory "TW",
  // and so CP950.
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
  // Languages not listed, "C" among them, get CP1252.
  return it == byLanguage.end() ? "CP1252" : it->second;
}

// The CodePage is built only so that its constructor can throw.
void CheckCodePageName(const std::string& name) { const CodePage known{name}; }

std::string EnvironmentCtypeLocale() {
  // The first non-empty variable wins, in this order.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "C";
}

}  // namespace idx
