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
// Thread safety: ShowBlock, ShowBlocks and StopWaiting may be called from any
// thread, also at once. A block of at most PIPE_BUF bytes leaves in one write,
// so such blocks never interleave even with other writers.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "index/Env.h"
#include "shell/ConsoleView.h"

namespace shell {

class StdoutView final : public ConsoleView {
 public:
  // Writes to `fd`, which stays the caller's and must outlive the view.
  // `reopen` false never opens a pipe or terminal again, as when that is
  // not allowed (for tests). Throws idx::Error when the stop wake-up cannot
  // be made.
  explicit StdoutView(int fd = 1, bool reopen = true);

  // Throws idx::Error when the view stops waiting before the block is
  // written; a descriptor that fails otherwise (a reader gone) loses the
  // block silently: a console that is gone is no reason to fail a query.
  void ShowBlock(const idx::TextList& lines) override;
  // As ShowBlock for each block; a block the descriptor loses counts as
  // shown.
  void ShowBlocks(std::span<const idx::TextList* const> blocks, size_t& shown) override;
  void StopWaiting() override;

 private:
  enum class Writer {
    kPlain,        // write(); the file never makes it wait
    kNonBlocking,  // write() on the view's own non-blocking description
    kSocket,       // send() with MSG_DONTWAIT
    kPolled,       // poll() for room, then write() at most PIPE_BUF bytes
  };

  // Writes `text`, made of blocks that end at the offsets `ends` (ascending,
  // the last one text.size()); `shown` counts the blocks written whole (or
  // lost with the descriptor). Throws when the view stops waiting first.
  void Write(std::string_view text, std::span<const size_t> ends, size_t& shown);
  // The bytes the next write from `at` takes, `block` being the first block
  // that ends after `at`.
  size_t WriteSize(std::span<const size_t> ends, size_t block, size_t at) const;
  // Returns true when out_ may take more (or has failed, which the next
  // write reports), false when the view stopped waiting first.
  bool WaitForRoom();

  idx::UniqueFd own_;  // the view's own description of a pipe or terminal, if any
  int out_;            // where blocks go: own_ or the caller's descriptor
  Writer writer_ = Writer::kPlain;
  idx::UniqueFd stop_;  // an eventfd, readable once StopWaiting was called
};

// The console form of one line: UTF-8 with control characters escaped.
std::string ConsoleText(std::u16string_view line);
// Appends ConsoleText(line) to `out`.
void AppendConsoleText(std::u16string_view line, std::string& out);

}  // namespace shell
