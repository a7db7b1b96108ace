// ConsoleView: what shows the console log's blocks: standard output when
// headless, the window's text view otherwise.
// Thread safety: ShowBlock is called with the console lock held, from
// whichever thread appends; a view that belongs to one thread hands the
// block over to it and returns when the lines are shown.
#pragma once

#include <mutex>

#include "index/TextList.h"

namespace shell {

class ConsoleView {
 public:
  virtual ~ConsoleView() = default;
  // Shows each line, in order, then keeps the last line in sight. Returns
  // when the lines are shown.
  virtual void ShowBlock(const idx::TextList& lines) = 0;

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
