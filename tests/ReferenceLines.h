// The lines of decoded text by the catalog rules, cut the plainest way, as
// the catalog loading tests and the catalog decoding fuzz target check the
// store against: CR LF, LF or a lone CR ends a line, U+0000 ends the text,
// a final terminator adds no empty line. Header only, without GoogleTest,
// so the fuzz target takes it as it is.
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace idx::test {

inline std::vector<std::u16string> ReferenceLines(std::u16string_view text) {
  text = text.substr(0, text.find(u'\0'));
  std::vector<std::u16string> lines;
  std::u16string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r' || c == u'\n') {
      lines.push_back(std::move(line));
      line.clear();
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace idx::test
