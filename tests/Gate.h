// Gate: a latch the test opens; threads that wait at it before then are
// counted, so the test knows when they are held there.
// Thread safety: Wait from any thread; AwaitArrivals and Open from the
// test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testing_support {

class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Returns when `n` threads in all have come to the gate (fails the test
  // after a generous limit, a hang guard).
  void AwaitArrivals(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= n; }));
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

}  // namespace testing_support
