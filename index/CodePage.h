// CodePage: the host's ANSI code page, the one byte encoding of catalog
// files without a mark and of every answer sent to clients.
// A single- or double-byte code page is read from glibc's iconv tables once
// per process (the encoding half at the first Encode, since loading the
// catalogs only decodes) and then converted by table lookups. Where glibc leaves a
// byte or a byte pair of a Windows code page undefined, the table maps it
// the way Windows does (see CodePage.cc), so that every byte sequence of a
// CP1250-CP1258, CP874 or GBK (CP936) file decodes and encodes back to the
// same bytes.
// Decoding is lenient: bytes the code page cannot decode become "?" (U+FFFD
// when the code page is UTF-8, as Windows hosts decode malformed UTF-8).
// Encoding never fails: characters the code page lacks become "?".
// Thread safety: immutable after construction (but for the encoding half
// built once, under its own guard, at the first Encode); safe to share
// between threads. Constructing one is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace idx {

class CodePage {
 public:
  // `name` is an iconv code page name (CP1252, GBK, UTF-8, ...) or a Windows
  // code page number (1252, 936, 65001, ...), on every host. Throws Error
  // when the host does not know it, when it does not keep ASCII as ASCII or
  // when it has characters longer than two bytes.
  explicit CodePage(std::string name);

  const std::string& Name() const { return name_; }
  // True when the code page is UTF-8 itself; text forms then start with a mark.
  bool IsUtf8() const { return table_ == nullptr; }

  // Appends the decoded text of `bytes` to `out`; an incomplete character
  // at the end is undecodable like any other.
  void Decode(std::string_view bytes, std::u16string& out) const;
  // Appends the decoded text of `bytes` up to an incomplete character at
  // its end (at most three bytes) and returns how many bytes it decoded.
  // For text that arrives in pieces: decoding the rest joined to what comes
  // next gives what decoding the whole text at once would.
  size_t DecodePrefix(std::string_view bytes, std::u16string& out) const;
  // Appends the encoded form of `text` to `out`.
  void Encode(std::u16string_view text, std::string& out) const;

  // The conversion tables (CodePage.cc).
  struct Table;

 private:
  std::string name_;
  std::shared_ptr<const Table> table_;  // null for UTF-8
};

// The iconv name of the Windows ANSI code page that a host with this locale
// (such as "zh_CN.UTF-8", "ru_RU", "C") would use: it follows the locale's
// language and territory, never its character set.
std::string WindowsCodePageForLocale(std::string_view locale);

// The locale the process's environment selects for LC_CTYPE (LC_ALL, then
// LC_CTYPE, then LANG; "C" when none is set), whether or not it is installed.
std::string EnvironmentCtypeLocale();

// Throws Error, as the constructor does, unless `name` is a code page that
// CodePage can convert with: the check the programs' --codepage options use.
void CheckCodePageName(const std::string& name);

// WindowsCodePageForLocale(EnvironmentCtypeLocale()).
std::string HostAnsiCodePageName();

}  // namespace idx
