// ConsoleLog: the operator's console. An append queues its block, then takes
// the console lock. The holder shows every block queued so far, its own and
// those of the appends waiting for the lock, in one step of the view (one
// write for standard output), so that appends arriving together cost the
// view one call between them; an append that gets the lock and finds its
// block shown just returns. An append returns once its own block is shown;
// blocks never interleave and appear in the order in which they were queued,
// each append queuing its block just before it asks for the lock.
// Thread safety: Append may be called from any thread. The lock guards the
// view; nothing but the view is waited for while it is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "base/Error.h"
#include "net/ConsoleSink.h"
#include "shell/ConsoleView.h"

namespace shell {

class ConsoleLog final : public net::ConsoleSink {
 public:
  // How often an append tries the lock before it sleeps on it.
  static constexpr int kSpins = 100;

  explicit ConsoleLog(ConsoleView& view) : view_(view) {}
  ConsoleLog(const ConsoleLog&) = delete;
  ConsoleLog& operator=(const ConsoleLog&) = delete;

  // Throws what the view threw for this block (see ConsoleView::ShowBlocks).
  void Append(const idx::TextList& lines) override {
    Pending me;
    me.lines = &lines;
    Enqueue(me);
    // A holder shows its step within microseconds, sooner than a thread put
    // to sleep on the lock is woken again: try a little before sleeping.
    bool locked = false;
    for (int i = 0; i < kSpins && !(locked = mu_.try_lock()); ++i) Relax();
    if (!locked) view_.TakeLock(mu_);
    std::lock_guard lock(mu_, std::adopt_lock);
    if (!me.done) ShowQueued();  // still queued: no holder since has taken it
    if (me.error) std::rethrow_exception(me.error);
  }

 private:
  // Tells the processor the caller spins, so that it spares the other
  // hardware thread of its core.
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // One append's block, on its caller's stack until the append returns.
  struct Pending {
    const idx::TextList* lines = nullptr;
    Pending* next = nullptr;   // the block queued before it, until taken; then the one after it
    bool done = false;         // guarded by mu_: shown, or failed with `error`
    std::exception_ptr error;  // guarded by mu_
  };

  void Enqueue(Pending& p) {
    p.next = queue_.load(std::memory_order_relaxed);
    while (!queue_.compare_exchange_weak(p.next, &p, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  // Takes every queued block and shows them, oldest first, as one step;
  // tells each append how its block fared. REQUIRES: mu_ held.
  void ShowQueued() {
    // The queue runs from the newest block back; turned around in place.
    Pending* oldest = nullptr;
    for (Pending* p = queue_.exchange(nullptr, std::memory_order_acquire); p != nullptr;) {
      Pending* const before = p->next;
      p->next = oldest;
      oldest = p;
      p = before;
    }
    size_t shown = 0;
    std::exception_ptr error;
    try {
      blocks_.clear();
      for (Pending* p = oldest; p != nullptr; p = p->next) blocks_.push_back(p->lines);
      view_.ShowBlocks(blocks_, shown);
      shown = blocks_.size();
    } catch (...) {
      error = std::current_exception();
    }
    size_t i = 0;
    for (Pending* p = oldest; p != nullptr; p = p->next, ++i) {
      if (i >= shown) p->error = i == shown ? error : ErrorOfItsOwn(error);
      p->done = true;  // its append reads it only once it holds the lock
    }
  }

  // The same error as `error`, in an exception object of its own where it
  // is an idx::Error: the appends a step fails rethrow their errors each on
  // its own thread, which had better not share one object.
  static std::exception_ptr ErrorOfItsOwn(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const idx::Error& e) {
      return std::make_exception_ptr(idx::Error(std::string(e.what())));
    } catch (...) {
      return error;
    }
  }

  std::mutex mu_;                             // the console lock
  std::atomic<Pending*> queue_{nullptr};      // the newest block not yet taken
  std::vector<const idx::TextList*> blocks_;  // guarded by mu_
  ConsoleView& view_;                         // guarded by mu_
};

}  // namespace shell
