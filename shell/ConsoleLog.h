// ConsoleLog: the operator's console. Each append is one unbroken step under
// the console lock, so blocks never interleave and appear in the order in
// which they took the lock.
// Thread safety: Append may be called from any thread. The lock guards the
// view; nothing but the view is waited for while it is held.
#pragma once

#include <mutex>

#include "net/ConsoleSink.h"
#include "shell/ConsoleView.h"

namespace shell {

class ConsoleLog final : public net::ConsoleSink {
 public:
  explicit ConsoleLog(ConsoleView& view) : view_(view) {}

  void Append(const idx::TextList& lines) override {
    view_.TakeLock(mu_);
    std::lock_guard lock(mu_, std::adopt_lock);
    view_.ShowBlock(lines);
  }

 private:
  std::mutex mu_;      // the console lock
  ConsoleView& view_;  // guarded by mu_
};

}  // namespace shell
