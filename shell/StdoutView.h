// StdoutView: the headless console, one line per text line on a file
// descriptor (standard output), in UTF-8 whatever the ANSI code page is.
// Client text never drives the terminal: control characters other than tab
// (C0, DEL and C1) are written escaped, as \x1b or \u009b.
//
// An append returns when its block is written, so it waits while the
// descriptor takes nothing (a pipe nobody reads, a stopped terminal). Once
// StopWaiting has been called, an append that would have to wait fails
// instead, so that the threads appending can end and a stop is never held
// up by an output nobody takes; an append that needs no wait still
// completes. What was written stays as it was: a block is only ever cut
// short by such a failure.
//
// The descriptor's own flags are never changed, since other processes may
// share them (a shell's terminal). The view waits without blocking in a
// write: a pipe or terminal is opened again, non-blocking, for the view alone
// (so the view holds the pipe open while it lives); a socket is written with
// MSG_DONTWAIT; where a pipe or terminal cannot be opened again, the view
// waits in poll() for room and then writes at most PIPE_BUF bytes, which a
// pipe with room takes at once. Other files never make it wait.
//
// ShowBlocks writes its blocks with as few writes as it can: to a file or a
// socket all in one; to a pipe or terminal in writes of whole blocks that
// together fit in PIPE_BUF bytes, so that they stay unbroken there too.
//
// On Windows the view writes to the descriptor's handle: a console gets the
// text as UTF-16 (WriteConsoleW), whatever its code page, anything else the
// UTF-8 bytes (WriteFile), and every line ends in CR LF. A file is written on
// the appending thread. A pipe or console is written by a thread of the
// view's own, since a write to them cannot be given up once it waits: the
// append waits for that thread to write its blocks, and once StopWaiting
// has been called, stops waiting as soon as one write has taken kStall or
// more, failing with the same error as on Linux (the blocks not yet handed
// to the system are dropped). The thread is ended by the destructor, which
// cancels a write that still waits; where the system cannot cancel it, the
// thread is left to end with the process (it owns what it uses).
//
// Thread safety: ShowBlock, ShowBlocks and StopWaiting may be called from any
// thread, also at once. A block of at most PIPE_BUF bytes leaves in one write,
// so such blocks never interleave even with other writers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/Env.h"
#include "shell/ConsoleView.h"

namespace shell {

class StdoutView final : public ConsoleView {
 public:
  // Writes to `fd`, which stays the caller's and must outlive the view.
  // `reopen` false never opens a pipe or terminal again, as when that is
  // not allowed (for tests). Throws idx::Error when the stop wake-up cannot
  // be made.
  explicit StdoutView(int fd = 1, bool reopen = true);
  ~StdoutView() override;
  StdoutView(const StdoutView&) = delete;
  StdoutView& operator=(const StdoutView&) = delete;

  // Where a write cannot be given up once it waits (Windows), how long one
  // write to a pipe or console may take, once the view has stopped waiting,
  // before the appends waiting for it fail.
  static constexpr std::chrono::milliseconds kStall{100};

  // Throws idx::Error when the view stops waiting before the block is
  // written; a descriptor that fails otherwise (a reader gone) loses the
  // block silently: a console that is gone is no reason to fail a query.
  void ShowBlock(const idx::TextList& lines) override;
  // As ShowBlock for each block; a block the descriptor loses counts as
  // shown.
  void ShowBlocks(std::span<const idx::TextList* const> blocks, size_t& shown) override;
  void StopWaiting() override;

 private:
  // The host's writer and its state (StdoutViewPosix.cc, StdoutViewWin.cc);
  // shared, since on Windows the writing thread may outlive the view.
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The console form of one line: UTF-8 with control characters escaped.
std::string ConsoleText(std::u16string_view line);
// Appends ConsoleText(line) to `out`.
void AppendConsoleText(std::u16string_view line, std::string& out);

}  // namespace shell
