// MainThreadHandOff: how a window's console view gets text from the threads
// that serve connections onto the main thread, which alone may touch the
// window. A serving thread hands its text over and waits until the main
// thread has shown it (a block is in the view when its append returns); the
// main thread carries out whatever is waiting, as one batch, whenever it is
// woken or drains.
// Every append of a batch whose showing fails fails with an error of its
// own (each rethrows it on its own thread), with the failure's text.
// Thread safety: HandOver from any thread but the main one; Drain on the
// main thread only. Nothing may be waiting in HandOver when the hand-off is
// destroyed.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/Error.h"

namespace shell {

template <typename Text>
class MainThreadHandOff {
 public:
  // `wake` runs under the hand-off's lock when the first text of a batch is
  // queued: it makes the main thread call Drain (signals its descriptor,
  // posts its message).
  explicit MainThreadHandOff(std::function<void()> wake) : wake_(std::move(wake)) {}
  MainThreadHandOff(const MainThreadHandOff&) = delete;
  MainThreadHandOff& operator=(const MainThreadHandOff&) = delete;

  // Queues `text`, wakes the main thread and waits until it has shown the
  // text; rethrows the error its showing failed with.
  void HandOver(Text text) {
    Waiting waiting;
    waiting.text = std::move(text);
    std::unique_lock lock(mu_);
    queue_.push_back(&waiting);
    if (!wakePending_) {
      wakePending_ = true;
      wake_();
    }
    doneCv_.wait(lock, [&] { return waiting.done; });
    lock.unlock();
    if (waiting.error) std::rethrow_exception(waiting.error);
  }

  // Shows every text waiting now with one call of `show` (their texts
  // joined, in the order they were handed over). `consumeWake` runs under
  // the lock before the batch is taken: a text queued after it wakes the
  // main thread again and goes with the next call.
  void Drain(const std::function<void(const Text&)>& show, const std::function<void()>& consumeWake = {}) {
    std::deque<Waiting*> batch;
    {
      std::lock_guard lock(mu_);
      if (consumeWake) consumeWake();
      wakePending_ = false;
      batch.swap(queue_);
    }
    if (batch.empty()) return;
    std::string error;
    bool failed = false;
    try {
      if (batch.size() == 1) {
        show(batch.front()->text);
      } else {
        Text joined;
        for (const Waiting* waiting : batch) joined += waiting->text;
        show(joined);
      }
    } catch (const std::exception& e) {
      error = e.what();
      failed = true;
    }
    {
      std::lock_guard lock(mu_);
      for (Waiting* waiting : batch) {
        if (failed) waiting->error = std::make_exception_ptr(idx::Error(error));
        waiting->done = true;
      }
    }
    doneCv_.notify_all();
  }

 private:
  struct Waiting {
    Text text;
    bool done = false;         // guarded by mu_
    std::exception_ptr error;  // written before done is set
  };

  const std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable doneCv_;
  std::deque<Waiting*> queue_;  // guarded by mu_
  bool wakePending_ = false;    // guarded by mu_: woken, and not yet drained
};

}  // namespace shell
