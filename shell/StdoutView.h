// StdoutView: the headless console, one line per text line on a file
// descriptor (standard output), in UTF-8 whatever the ANSI code page is.
// Client text never drives the terminal: control characters other than tab
// (C0, DEL and C1) are written escaped, as \x1b or \u009b.
// Thread safety: ShowBlock may be called from any thread; each block leaves
// in one write, so blocks never interleave even with other writers.
#pragma once

#include <string>

#include "shell/ConsoleView.h"

namespace shell {

class StdoutView final : public ConsoleView {
 public:
  explicit StdoutView(int fd = 1) : fd_(fd) {}
  void ShowBlock(const idx::TextList& lines) override;

 private:
  int fd_;
};

// The console form of one line: UTF-8 with control characters escaped.
std::string ConsoleText(std::u16string_view line);

}  // namespace shell
