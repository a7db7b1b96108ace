// ConsoleView: what shows the console log's blocks: standard output when
// headless, the window's text view otherwise.
// Thread safety: ShowBlock and ShowBlocks are called with the console lock
// held, from whichever thread holds it; a view that belongs to one thread
// hands the blocks over to it and returns when the lines are shown.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>

#include "index/TextList.h"

namespace shell {

class ConsoleView {
 public:
  virtual ~ConsoleView() = default;
  // Shows each line, in order, then keeps the last line in sight. Returns
  // when the lines are shown.
  virtual void ShowBlock(const idx::TextList& lines) = 0;

  // Shows the blocks one after another, in order, each as ShowBlock would,
  // in as few steps as the view can. `shown` counts the blocks shown whole
  // (it starts at 0); when the view fails it throws, and the blocks from
  // `shown` on may be missing or cut short.
  virtual void ShowBlocks(std::span<const idx::TextList* const> blocks, size_t& shown) {
    for (const idx::TextList* lines : blocks) {
      ShowBlock(*lines);
      ++shown;
    }
  }

  // Takes the console lock for an append from the calling thread. A view
  // that makes lock holders wait for its own thread must keep serving them
  // while that thread waits here for the lock; others just block.
  virtual void TakeLock(std::mutex& lock) { lock.lock(); }

  // From now on, a block the view could show only after waiting for
  // something outside the program (an output nobody reads) fails with
  // idx::Error instead, so that a stop is never held up by it. Any thread.
  virtual void StopWaiting() {}
};

}  // namespace shell
