#include <string>
#include <string_view>

#include "index/TextRules.h"
#include "shell/StdoutView.h"

namespace shell {

void AppendConsoleText(std::u16string_view line, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < line.size();) {
    const char16_t c = line[i];
    if (c < 0x80 && c >= 0x20 && c != 0x7F) {  // printable ASCII, the common case
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {  // C0 but tab, and DEL: \xHH
      if (c == u'\t') {
        out += '\t';
      } else {
        out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      }
      ++i;
    } else if (c <= 0x9F) {  // C1: \uHHHH
      out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      ++i;
    } else {  // a run of other characters, in UTF-8
      size_t end = i + 1;
      while (end < line.size() && line[end] > 0x9F) ++end;
      out += idx::ToUtf8(line.substr(i, end - i));
      i = end;
    }
  }
}

std::string ConsoleText(std::u16string_view line) {
  std::string out;
  out.reserve(line.size());
  AppendConsoleText(line, out);
  return out;
}

}  // namespace shell
