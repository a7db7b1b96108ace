#include "index/CodePage.h"

#include <errno.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "index/Error.h"
#include "index/TextRules.h"

namespace idx {
namespace {

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

bool IsUtf8Name(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c != '-' && c != '_') n += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return n == "UTF8";
}

IconvHandle OpenIconv(const std::string& to, const std::string& from) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return IconvHandle();
  return IconvHandle(cd);
}

// iconv descriptors carry conversion state, so each thread keeps its own,
// opened once per code page and direction.
iconv_t CachedIconv(const std::string& to, const std::string& from) {
  thread_local std::map<std::string, IconvHandle> cache;
  const std::string key = to + '\n' + from;
  auto it = cache.find(key);
  if (it == cache.end()) {
    IconvHandle h = OpenIconv(to, from);
    if (!h) throw Error("Unknown code page \"" + (to == "UTF-16LE" ? from : to) + "\"");
    it = cache.emplace(key, std::move(h)).first;
  }
  iconv_t cd = static_cast<iconv_t>(it->second.get());
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
  return cd;
}

bool IsAscii(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

void WidenAscii(const char* p, size_t n, std::u16string& out) {
  const size_t at = out.size();
  out.resize(at + n);
  for (size_t i = 0; i < n; ++i) out[at + i] = static_cast<unsigned char>(p[i]);
}

// Decodes one stretch through iconv; undecodable bytes become "?".
void DecodeIconv(const std::string& name, const char* p, size_t n, std::u16string& out) {
  iconv_t cd = CachedIconv("UTF-16LE", name);
  char* in = const_cast<char*>(p);
  size_t inLeft = n;
  char buf[16384];
  auto drain = [&](char* end) {
    const size_t units = static_cast<size_t>(end - buf) / 2;
    const size_t at = out.size();
    out.resize(at + units);
    for (size_t i = 0; i < units; ++i) {
      out[at + i] = static_cast<char16_t>(static_cast<unsigned char>(buf[2 * i]) |
                                          (static_cast<unsigned char>(buf[2 * i + 1]) << 8));
    }
  };
  while (inLeft > 0) {
    char* o = buf;
    size_t outLeft = sizeof buf;
    const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    const int err = errno;
    drain(o);
    if (r == static_cast<size_t>(-1)) {
      if (err == E2BIG) continue;
      out += u'?';  // EILSEQ or an incomplete sequence at the end
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = buf;
  size_t outLeft = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &outLeft);
  drain(o);
}

}  // namespace

CodePage::CodePage(std::string name) : name_(std::move(name)), utf8_(IsUtf8Name(name_)) {
  if (utf8_) return;
  IconvHandle probe = OpenIconv(name_, "UTF-16LE");
  if (!probe || !OpenIconv("UTF-16LE", name_)) {
    throw Error("Unknown code page \"" + name_ + "\"");
  }
  // Requests, catalogs and answers take ASCII text straight through, so the
  // code page must encode and decode every ASCII character as itself.
  std::u16string all;
  std::string bytes;
  for (char16_t c = 1; c < 0x80; ++c) {
    all += c;
    bytes += static_cast<char>(c);
  }
  iconv_t toBytes = static_cast<iconv_t>(probe.get());
  char* in = reinterpret_cast<char*>(all.data());
  size_t inLeft = all.size() * 2;
  char out[512];
  char* o = out;
  size_t outLeft = sizeof out;
  const bool encoded = iconv(toBytes, &in, &inLeft, &o, &outLeft) != static_cast<size_t>(-1) &&
                       iconv(toBytes, nullptr, nullptr, &o, &outLeft) != static_cast<size_t>(-1);
  std::u16string decoded;
  DecodeIconv(name_, bytes.data(), bytes.size(), decoded);
  if (!encoded || std::string_view(out, static_cast<size_t>(o - out)) != bytes || decoded != all) {
    throw Error("Code page \"" + name_ + "\" does not keep ASCII text unchanged");
  }
}

void CodePage::Decode(std::string_view bytes, std::u16string& out) const {
  if (utf8_) {
    out += FromUtf8(bytes);
  } else if (IsAscii(bytes.data(), bytes.size())) {
    WidenAscii(bytes.data(), bytes.size(), out);
  } else {
    DecodeIconv(name_, bytes.data(), bytes.size(), out);
  }
}

void CodePage::Encode(std::u16string_view text, std::string& out) const {
  bool ascii = true;
  for (char16_t c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    const size_t at = out.size();
    out.resize(at + text.size());
    for (size_t i = 0; i < text.size(); ++i) out[at + i] = static_cast<char>(text[i]);
    return;
  }
  if (utf8_) {
    out += ToUtf8(text);
    return;
  }
  iconv_t cd = CachedIconv(name_, "UTF-16LE");
  std::string in16;
  in16.resize(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    in16[2 * i] = static_cast<char>(text[i] & 0xFF);
    in16[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  char* in = in16.data();
  size_t inLeft = in16.size();
  char buf[16384];
  while (inLeft > 0) {
    char* o = buf;
    size_t outLeft = sizeof buf;
    const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    const int err = errno;
    out.append(buf, static_cast<size_t>(o - buf));
    if (r == static_cast<size_t>(-1) && err != E2BIG) {
      // One character the code page lacks: a surrogate pair counts as one.
      const size_t unitIndex = (in16.size() - inLeft) / 2;
      const char16_t u = text[unitIndex];
      size_t skip = 2;
      if (u >= 0xD800 && u <= 0xDBFF && unitIndex + 1 < text.size() && text[unitIndex + 1] >= 0xDC00 &&
          text[unitIndex + 1] <= 0xDFFF) {
        skip = 4;
      }
      if (skip > inLeft) skip = inLeft;
      out += '?';
      in += skip;
      inLeft -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = buf;
  size_t outLeft = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &outLeft);
  out.append(buf, static_cast<size_t>(o - buf));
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

std::string EnvironmentCtypeLocale() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "C";
}

std::string HostAnsiCodePageName() { return WindowsCodePageForLocale(EnvironmentCtypeLocale()); }

}  // namespace idx
