#include "shell/AsyncConsole.h"

#include <iterator>
#include <new>
#include <utility>

#include "base/Unicode.h"

namespace shell {
namespace {

// What a line costs the bound: its UTF-16 units and the string holding them.
size_t LineBytes(const std::u16string& line) { return sizeof(std::u16string) + 2 * line.size(); }

}  // namespace

AsyncConsole::AsyncConsole(net::ConsoleSink& out, size_t maxQueuedBytes)
    : out_(out), maxQueuedBytes_(maxQueuedBytes), writer_([this] { Run(); }) {}

AsyncConsole::~AsyncConsole() { Close(); }

void AsyncConsole::Append(const idx::TextList& lines) {
  // The copy is made before the lock is taken, so that appenders hold it
  // only for the moves into the queue.
  std::vector<std::u16string> copy;
  size_t bytes = 0;
  try {
    copy = lines.Lines();
    for (const std::u16string& line : copy) bytes += LineBytes(line);
  } catch (const std::bad_alloc&) {  // dropped and counted like a block that does not fit
    idx::MutexLock lock(mu_);
    if (!closing_) CountDrop();
    return;
  }
  bool wake = false;
  {
    idx::MutexLock lock(mu_);
    if (closing_) return;
    if (bytes > maxQueuedBytes_ - heldBytes_) {  // heldBytes_ never passes the bound
      CountDrop();
      return;
    }
    try {
      queue_.insert(queue_.end(), std::make_move_iterator(copy.begin()), std::make_move_iterator(copy.end()));
    } catch (const std::bad_alloc&) {  // the queue is as it was
      CountDrop();
      return;
    }
    heldBytes_ += bytes;
    ++queuedBlocks_;
    // A writer that is busy or gathering takes this block with its next
    // swap unasked; one gathering is told when enough has gathered.
    wake = std::exchange(writerAsleep_, false) || heldBytes_ >= kGatherBytes;
  }
  if (wake) wake_.notify_one();
}

void AsyncConsole::CountDrop() {
  ++droppedSinceNotice_;
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

void AsyncConsole::Flush(const std::function<void()>& whileWaiting) {
  uint64_t target = 0;
  {
    idx::MutexLock lock(mu_);
    target = queuedBlocks_;
    ++flushes_;
  }
  wake_.notify_one();  // a writer letting blocks gather shows them now
  Await([this, target]() REQUIRES(mu_) { return doneBlocks_ >= target; }, whileWaiting);
  idx::MutexLock lock(mu_);
  --flushes_;
}

void AsyncConsole::Close(const std::function<void()>& whileWaiting) {
  {
    idx::MutexLock lock(mu_);
    closing_ = true;
    writerAsleep_ = false;
  }
  wake_.notify_one();
  Await([this]() REQUIRES(mu_) { return writerEnded_; }, whileWaiting);
  // The writer has ended: only the join is left, for whichever Close takes
  // the thread first.
  std::thread writer;
  {
    idx::MutexLock lock(mu_);
    writer = std::move(writer_);
  }
  if (writer.joinable()) writer.join();
}

void AsyncConsole::Await(const std::function<bool()>& done, const std::function<void()>& whileWaiting) {
  idx::MutexLock lock(mu_);
  while (!done()) {
    if (!whileWaiting) {
      shown_.wait(lock);
      continue;
    }
    shown_.wait_for(lock, kWaitSlice);
    if (done()) return;
    lock.unlock();
    whileWaiting();
    lock.lock();
  }
}

void AsyncConsole::Run() {
  std::vector<std::u16string> batch;
  idx::MutexLock lock(mu_);
  for (;;) {
    bool slept = false;
    while (queue_.empty() && !closing_) {
      writerAsleep_ = true;
      slept = true;
      wake_.wait(lock);
    }
    writerAsleep_ = false;
    if (slept) {
      // The first block after a quiet spell: the writer lets the blocks that
      // follow it gather for a moment, so that a busy server wakes it once
      // a batch rather than once a block.
      wake_.wait_for(lock, kGatherTime, [this]() REQUIRES(mu_) {
        return closing_ || flushes_ > 0 || heldBytes_ >= kGatherBytes;
      });
    }
    // Closing with nothing left to show; drops not yet reported still get
    // their line.
    if (queue_.empty() && droppedSinceNotice_ == 0) break;
    batch.swap(queue_);
    const uint64_t dropped = std::exchange(droppedSinceNotice_, 0);
    const uint64_t batchEnd = queuedBlocks_;
    const size_t batchBytes = heldBytes_;  // all of it is in the batch: the last step's is freed
    lock.unlock();
    Show(batch, dropped);
    batch.clear();
    lock.lock();
    heldBytes_ -= batchBytes;
    doneBlocks_ = batchEnd;
    shown_.notify_all();
  }
  writerEnded_ = true;
  shown_.notify_all();
}

void AsyncConsole::Show(std::vector<std::u16string>& lines, uint64_t dropped) {
  try {
    // Showing lines in order is all a view does with a block, so the
    // batch's blocks merged into one show the same text in one step.
    idx::TextList step;
    if (dropped != 0) {
      step.Add(idx::FromUtf8("console fell behind: " + std::to_string(dropped) + " blocks dropped"));
    }
    for (std::u16string& line : lines) step.Add(std::move(line));
    out_.Append(step);
  } catch (...) {
    // The console is lost for this step; the server goes on serving, and
    // the next step is tried afresh.
  }
}

}  // namespace shell
