// WindowConsoleView: the window's console view. Each block goes to the end
// of consoleText's text as one edit (and a step of ShowBlocks as one edit for
// all its blocks), every line followed by a line break (so the text always
// ends with an empty line), and the view is kept at its bottom.
// Repaints are coalesced: the first block of a burst suspends the view's
// painting and schedules one repaint kRepaintDelayMs later, which fits the
// scroll bar to the text, scrolls to the bottom and paints once, so a burst
// of blocks costs one paint. The text itself is complete when ShowBlock
// returns; nobody can see the view between the append and the repaint.
// Thread safety: constructed, drained and destroyed on the thread that owns
// the text view (the main thread). ShowBlock may be called from any thread:
// from another thread it hands the block to the main thread and waits until
// the block is in the view. The main thread carries hand-offs out whenever
// its event loop runs and whenever Drain is called; while it waits for
// connection threads to end it must keep calling Drain. Nothing may be
// waiting in ShowBlock when the view is destroyed.
#pragma once

#include <QSocketNotifier>
#include <QString>
#include <QTextCursor>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "shell/ConsoleView.h"
#include "shell/MainThreadHandOff.h"

class QPlainTextEdit;

namespace shell {

class ConsoleLayout;

class WindowConsoleView final : public ConsoleView {
 public:
  static constexpr int kRepaintDelayMs = 40;

  // `console` must outlive the view. The view gives it a document of its own,
  // with the settings and text of the one it had, whose layout tells the
  // console about appended text only at the repaint; anything that keeps a
  // pointer to the console's document must take it after this. Throws
  // std::system_error when the wake-up descriptor cannot be created.
  explicit WindowConsoleView(QPlainTextEdit& console);
  ~WindowConsoleView() override;
  WindowConsoleView(const WindowConsoleView&) = delete;
  WindowConsoleView& operator=(const WindowConsoleView&) = delete;

  void ShowBlock(const idx::TextList& lines) override;
  // All the blocks in one hand-off and one edit.
  void ShowBlocks(std::span<const idx::TextList* const> blocks, size_t& shown) override;
  // On the main thread, keeps carrying out hand-offs until the lock is free:
  // its holder may be a connection thread waiting for exactly that.
  void TakeLock(std::mutex& lock) override;

  // Carries out every hand-off waiting now. Main thread only.
  void Drain();

 private:
  // Shows `text` (whole blocks) as ShowBlock does.
  void ShowText(QString text);
  // Appends `text` and schedules the repaint. Main thread only.
  void Show(const QString& text);
  // Scrolls to the bottom and repaints.
  void Repaint();

  QPlainTextEdit& console_;
  ConsoleLayout& layout_;  // console_'s document's layout, installed by the constructor
  const std::thread::id owner_;
  int wakeFd_ = -1;  // an eventfd: a hand-off is waiting
  QSocketNotifier wakeNotifier_;
  QTimer repaintTimer_;
  bool repaintPending_ = false;  // main thread only
  QTextCursor end_;              // where blocks go: kept at the end of the text

  MainThreadHandOff<QString> handOff_;  // wakes the main thread through wakeFd_
};

// The text one block adds: every line followed by "\n".
QString BlockText(const idx::TextList& lines);

}  // namespace shell
