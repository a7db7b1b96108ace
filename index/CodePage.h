// CodePage: the host's ANSI code page, the one byte encoding of catalog
// files without a mark and of every answer sent to clients. Conversion goes
// through glibc's iconv; ASCII text takes a direct path.
// Decoding is lenient: bytes the code page cannot decode become "?" (U+FFFD
// when the code page is UTF-8, as Windows hosts decode malformed UTF-8).
// Encoding never fails: characters the code page lacks become "?".
// Thread safety: immutable after construction; safe to share between threads.
#pragma once

#include <string>
#include <string_view>

namespace idx {

class CodePage {
 public:
  // `name` is an iconv code page name (CP1252, GBK, UTF-8, ...). Throws Error
  // when iconv does not know it or it does not keep ASCII as ASCII.
  explicit CodePage(std::string name);

  const std::string& Name() const { return name_; }
  // True when the code page is UTF-8 itself; text forms then start with a mark.
  bool IsUtf8() const { return utf8_; }

  // Appends the decoded text of `bytes` to `out`.
  void Decode(std::string_view bytes, std::u16string& out) const;
  // Appends the encoded form of `text` to `out`.
  void Encode(std::u16string_view text, std::string& out) const;

 private:
  std::string name_;
  bool utf8_ = false;
};

// The iconv name of the Windows ANSI code page that a host with this locale
// (such as "zh_CN.UTF-8", "ru_RU", "C") would use: it follows the locale's
// language and territory, never its character set.
std::string WindowsCodePageForLocale(std::string_view locale);

// The locale the process's environment selects for LC_CTYPE (LC_ALL, then
// LC_CTYPE, then LANG; "C" when none is set), whether or not it is installed.
std::string EnvironmentCtypeLocale();

// WindowsCodePageForLocale(EnvironmentCtypeLocale()).
std::string HostAnsiCodePageName();

}  // namespace idx
