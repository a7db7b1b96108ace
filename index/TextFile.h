// TextFile: reading a text file the way every catalog is read: the encoding
// chosen by its mark (UTF-8, UTF-16 LE, UTF-16 BE, else the ANSI code page),
// then cut into lines at CR LF, LF and CR, with U+0000 ending the text.
// Files are read in pieces and decoded as they arrive, so loading needs no
// copy of the whole file besides the decoded text itself.
// Thread safety: free functions and values without shared state.
#pragma once

#include <string>
#include <string_view>

#include "index/CodePage.h"

namespace idx {

// Decoded text, held in 8-bit units while every code unit is below U+0100
// (catalog indexes are usually plain ASCII) and in UTF-16 from the first
// unit that is not.
class CompactText {
 public:
  bool IsWide() const { return wide_; }
  // A hint: how many units the text will have at most.
  void Reserve(size_t units);
  // REQUIRES: every byte < 0x80.
  void AppendAscii(const char* bytes, size_t n);
  void AppendUnits(const char16_t* units, size_t n);

  std::string& Narrow() { return narrow_; }     // REQUIRES: !IsWide()
  std::u16string& Wide() { return wideText_; }  // REQUIRES: IsWide()
  // The text in UTF-16, whatever it is held in.
  std::u16string TakeWide();

 private:
  void Widen();

  bool wide_ = false;
  size_t reserve_ = 0;
  std::string narrow_;
  std::u16string wideText_;
};

// Reads and decodes the whole file. Throws Error `Cannot open file "%s". %s`
// (full path, system reason) when it cannot be opened or read, and "No
// mapping for the Unicode character exists in the target multi-byte code
// page" for malformed UTF-8 after a UTF-8 mark.
void LoadText(const std::string& path, const CodePage& ansi, CompactText& out);
std::u16string LoadText(const std::string& path, const CodePage& ansi);

// Decodes file bytes by their mark, as LoadText does.
void DecodeText(std::string_view bytes, const CodePage& ansi, CompactText& out);
std::u16string DecodeText(std::string_view bytes, const CodePage& ansi);

// Calls `onLine(begin, end)` with the bounds of every line of `text` (a
// string of 8- or 16-bit units), in order. A final terminator adds no empty
// line; LF CR is two breaks; U+0000 ends the text.
template <class Text, class F>
void ForEachLineSpan(const Text& text, F&& onLine) {
  size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == 0) {
      n = i;
      break;
    }
  }
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && text[j] != '\r' && text[j] != '\n') ++j;
    onLine(i, j);
    if (j < n && text[j] == '\r' && j + 1 < n && text[j + 1] == '\n') ++j;
    i = j + 1;
  }
}

// Calls `onLine(std::u16string_view)` for every line of `text`, in order.
template <class F>
void ForEachLine(std::u16string_view text, F&& onLine) {
  ForEachLineSpan(text, [&](size_t begin, size_t end) { onLine(text.substr(begin, end - begin)); });
}

// The absolute, normalized form of `path`, as error messages show it.
std::string FullPath(const std::string& path);

}  // namespace idx
