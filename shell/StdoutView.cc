#include "shell/StdoutView.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

#include "index/TextRules.h"

namespace shell {

std::string ConsoleText(std::u16string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t plain = 0;  // start of the run not yet converted
  auto flush = [&](size_t end) {
    if (end > plain) out += idx::ToUtf8(line.substr(plain, end - plain));
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char16_t c = line[i];
    const bool control = (c < 0x20 && c != u'\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F);
    if (!control) continue;
    flush(i);
    char esc[8];
    if (c < 0x80) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(c));
    } else {
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
    }
    out += esc;
    plain = i + 1;
  }
  flush(line.size());
  return out;
}

void StdoutView::ShowBlock(const idx::TextList& lines) {
  std::string text;
  for (const auto& line : lines.Lines()) {
    text += ConsoleText(line);
    text += '\n';
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a console that is gone is no reason to fail a query
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace shell
