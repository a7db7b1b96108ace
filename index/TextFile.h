// TextFile: reading a text file the way every catalog is read: the encoding
// chosen by its mark (UTF-8, UTF-16 LE, UTF-16 BE, else the ANSI code page),
// then cut into lines at CR LF, LF and CR, with U+0000 ending the text.
// Thread safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>

#include "index/CodePage.h"

namespace idx {

// Reads and decodes the whole file. Throws Error `Cannot open file "%s". %s`
// (full path, system reason) when it cannot be opened or read, and "No
// mapping for the Unicode character exists in the target multi-byte code
// page" for malformed UTF-8 after a UTF-8 mark.
std::u16string LoadText(const std::string& path, const CodePage& ansi);

// Decodes file bytes by their mark, as LoadText does.
std::u16string DecodeText(std::string_view bytes, const CodePage& ansi);

// Calls `onLine(std::u16string_view)` for every line of `text`, in order.
// A final terminator adds no empty line; LF CR is two breaks.
template <class F>
void ForEachLine(std::u16string_view text, F&& onLine) {
  const size_t nul = text.find(u'\0');
  if (nul != std::u16string_view::npos) text = text.substr(0, nul);
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t j = i;
    while (j < n && text[j] != u'\r' && text[j] != u'\n') ++j;
    onLine(text.substr(i, j - i));
    if (j < n && text[j] == u'\r' && j + 1 < n && text[j + 1] == u'\n') ++j;
    i = j + 1;
  }
}

// The absolute, normalized form of `path`, as error messages show it.
std::string FullPath(const std::string& path);

}  // namespace idx
