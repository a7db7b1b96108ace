// AsyncConsole: the operator's console written by a thread of its own, so
// that the threads serving connections never wait for it. An append copies
// its block into a queue under a short lock and returns; the writer thread
// takes the whole queue at once (it swaps two vectors) and shows it through
// the console it writes to in one call, the blocks' lines one after another.
// Woken by the first block after a quiet spell, it lets the blocks behind it
// gather for a few milliseconds, so that a busy server costs the writer one
// wake-up a batch, not one a block.
// Blocks appear whole, in the order in which their appends took the lock.
// What the queue holds is bounded: an append that would pass the bound drops
// its block, and the next step the writer shows begins with a line saying
// how many were dropped. A failing console loses the step it failed on; the
// writer goes on with the next.
// Thread safety: Append, Flush and DroppedBlocks may be called from any
// thread, Close from any thread but the writer's (that is, not from within
// `out`); construction and destruction on one controlling thread. mu_ guards
// the queue, its byte count, the counters Flush waits on and the writer's
// state; `out` is called on the writer thread only, without mu_ held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "index/TextList.h"
#include "net/ConsoleSink.h"

namespace shell {

class AsyncConsole final : public net::ConsoleSink {
 public:
  static constexpr size_t kDefaultMaxQueuedBytes = size_t{64} << 20;
  // How often Flush and Close call their whileWaiting while they wait.
  static constexpr std::chrono::milliseconds kWaitSlice{5};
  // How long the writer lets blocks gather after a quiet spell before it
  // shows them, unless this many bytes gather first (or a flush or Close
  // asks): a block is shown at most this late.
  static constexpr std::chrono::milliseconds kGatherTime{10};
  static constexpr size_t kGatherBytes = size_t{1} << 20;

  // Shows every block through `out` (e.g. a ConsoleLog), which must outlive
  // this object. The blocks queued, including the step being shown, hold at
  // most `maxQueuedBytes`: 2 bytes per UTF-16 unit plus a string's size per
  // line. Starts the writer thread; throws std::system_error when no thread
  // can be had.
  explicit AsyncConsole(net::ConsoleSink& out, size_t maxQueuedBytes = kDefaultMaxQueuedBytes);
  // Close() without whileWaiting.
  ~AsyncConsole() override;
  AsyncConsole(const AsyncConsole&) = delete;
  AsyncConsole& operator=(const AsyncConsole&) = delete;

  // Queues a copy of the block and returns at once, never waiting for the
  // writer or the view. Throws nothing: a block that does not fit under the
  // bound (or whose copy finds no memory) is dropped and counted; after
  // Close it is dropped without being counted.
  void Append(const idx::TextList& lines) override;

  // Returns once every block queued before the call has been shown (or
  // dropped with a failed step), calling `whileWaiting` (if given) every
  // kWaitSlice on the calling thread meanwhile: a window's main thread must
  // keep carrying out the view's hand-offs while it waits.
  void Flush(const std::function<void()>& whileWaiting = {});

  // Shows what is queued, then ends the writer thread; appends after Close
  // are dropped silently. Idempotent. whileWaiting as for Flush.
  void Close(const std::function<void()>& whileWaiting = {});

  // Blocks dropped since construction because the queue was over its bound
  // (or no memory was left for their copy). Any thread.
  uint64_t DroppedBlocks() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Run();
  // Shows `dropped`'s line (when not 0), then `lines`, as one step of out_;
  // swallows what that throws. Writer thread only, without mu_ held.
  void Show(std::vector<std::u16string>& lines, uint64_t dropped);
  // Takes mu_ and waits on shown_ until `done` (called with mu_ held)
  // holds, calling whileWaiting (if any) every kWaitSlice with mu_ let go.
  void Await(const std::function<bool()>& done, const std::function<void()>& whileWaiting) EXCLUDES(mu_);
  void CountDrop() REQUIRES(mu_);

  net::ConsoleSink& out_;
  const size_t maxQueuedBytes_;
  std::atomic<uint64_t> dropped_{0};  // total; written under mu_, read anywhere

  idx::Mutex mu_;
  std::condition_variable_any wake_;   // the writer sleeps on it
  std::condition_variable_any shown_;  // Flush and Close wait on it
  // The queued blocks' lines, block after block; the writer swaps it for
  // its own emptied vector, so both keep their capacity.
  std::vector<std::u16string> queue_ GUARDED_BY(mu_);
  size_t heldBytes_ GUARDED_BY(mu_) = 0;             // queue_ and the step being shown
  uint64_t queuedBlocks_ GUARDED_BY(mu_) = 0;        // accepted since construction
  uint64_t doneBlocks_ GUARDED_BY(mu_) = 0;          // of those, shown or failed
  uint64_t droppedSinceNotice_ GUARDED_BY(mu_) = 0;  // not yet reported by a line
  bool writerAsleep_ GUARDED_BY(mu_) = false;        // waiting on wake_ for work
  int flushes_ GUARDED_BY(mu_) = 0;                  // Flush calls waiting
  bool closing_ GUARDED_BY(mu_) = false;
  bool writerEnded_ GUARDED_BY(mu_) = false;
  std::thread writer_ GUARDED_BY(mu_);
};

}  // namespace shell
