// Win32ConsoleView: the Win32 window's console view, over a multi-line EDIT
// control. Each block goes to the end of the control's text as one edit (and
// every block handed over by the time the window's thread gets to them as
// one edit together), every line followed by CR LF (so the text always ends
// with an empty line), and the view is kept at its bottom. The operator's
// caret and selection stay where they were unless they were at the end.
// Repaints are coalesced: the first edit of a burst turns the control's
// redrawing off and sets a timer kRepaintDelayMs long, whose tick turns it on
// again, scrolls to the bottom and repaints once, so a burst of blocks costs
// one paint. The text itself is complete when ShowBlock returns.
// Thread safety: constructed, drained and destroyed on the thread that owns
// the window (the main thread). ShowBlock may be called from any thread:
// from another thread it hands the block to the main thread (a posted
// kHandOffMessage) and waits until the block is in the control. The main
// thread carries hand-offs out whenever its window procedure gets that
// message and whenever Drain is called; while it waits for connection
// threads to end it must keep calling Drain. Nothing may be waiting in
// ShowBlock when the view is destroyed.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "shell/ConsoleView.h"
#include "shell/MainThreadHandOff.h"

namespace shell {

class Win32ConsoleView final : public ConsoleView {
 public:
  // Posted to the window: hand-offs are waiting; call Drain.
  static constexpr UINT kHandOffMessage = WM_APP + 1;
  // The window's timer whose tick calls Repaint.
  static constexpr UINT_PTR kRepaintTimer = 1;
  static constexpr UINT kRepaintDelayMs = 40;

  // `edit` is the control, `window` the window whose procedure passes
  // kHandOffMessage and the kRepaintTimer tick on; both must outlive the
  // view. Sets the control's text limit to the largest there is. Throws
  // idx::Error when the wake-up event cannot be created. The control keeps
  // the newest `maxLines` lines, the oldest dropped as new ones come (0:
  // all).
  Win32ConsoleView(HWND edit, HWND window, size_t maxLines = 0);
  ~Win32ConsoleView() override;
  Win32ConsoleView(const Win32ConsoleView&) = delete;
  Win32ConsoleView& operator=(const Win32ConsoleView&) = delete;

  // Throws idx::Error when the control cannot take the text.
  void ShowBlock(const idx::TextList& lines) override;
  // All the blocks in one hand-off and one edit.
  void ShowBlocks(std::span<const idx::TextList* const> blocks, size_t& shown) override;
  // On the main thread, keeps carrying out hand-offs until the lock is free:
  // its holder may be a connection thread waiting for exactly that.
  void TakeLock(std::mutex& lock) override;

  // Carries out every hand-off waiting now. Main thread only.
  void Drain();
  // Turns redrawing on again, scrolls to the bottom and repaints. Main
  // thread only.
  void Repaint();

 private:
  struct EventCloser {
    void operator()(void* event) const { ::CloseHandle(event); }
  };

  // Shows `text` (whole blocks) as ShowBlock does.
  void ShowText(std::wstring text);
  // Appends `text` and schedules the repaint. Main thread only.
  void Show(const std::wstring& text);

  const HWND edit_;
  const size_t maxLines_;
  const HWND window_;
  const std::thread::id owner_;
  std::unique_ptr<void, EventCloser> wake_;  // manual-reset: a hand-off is waiting
  bool repaintPending_ = false;              // main thread only
  // Drops the oldest lines past maxLines_, keeping the operator's
  // selection on the text it covered. Main thread only.
  void DropOldLines();
  MainThreadHandOff<std::wstring> handOff_;  // wakes the main thread by wake_ and kHandOffMessage
};

// The text one block adds to the control: every line followed by CR LF; a
// NUL, which would end the control's text, shows as U+FFFD.
std::wstring ControlText(const idx::TextList& lines);

}  // namespace shell
