// The console log under concurrent appends: blocks that pass the console
// lock never interleave, and appends queued behind its holder are shown
// together, in queue order.
#include "shell/ConsoleLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/Env.h"
#include "base/Error.h"
#include "index/TextRules.h"
#include "tests/ConsoleTestSupport.h"
#include "tests/Watchdog.h"

namespace shell {
namespace {

using test::Block;
using test::ExpectWholeBlocks;
using test::kBlocks;
using test::kThreads;

using testing_support::Watchdog;

// A view that shows a block line by line, giving other threads every chance
// to slip in between: only the console lock keeps blocks together.
class RecordingView final : public ConsoleView {
 public:
  void ShowBlock(const idx::TextList& lines) override {
    for (const auto& line : lines.Lines()) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(idx::ToUtf8(line));
      }
      std::this_thread::yield();
    }
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ConsoleLog, ConcurrentBlocksNeverInterleave) {
  RecordingView view;
  ConsoleLog console(view);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&console, t] {
        for (int b = 0; b < kBlocks; ++b) console.Append(Block(t, b));
      });
    }
  }
  ExpectWholeBlocks(view.Lines());
}

TEST(ConsoleLog, EmptyLineIsShown) {
  RecordingView view;
  ConsoleLog console(view);
  console.Append(idx::TextList{u""});
  console.Append(idx::TextList{});
  console.Append(idx::TextList{u"a", u"", u"b"});
  EXPECT_EQ(view.Lines(), (std::vector<std::string>{"", "a", "", "b"}));
}

// A view whose first ShowBlocks call waits at a gate, so that appends queue
// up behind the lock holder. Records the blocks of each call by their first
// line, and fails the block whose first line is "fail" (and the rest of its
// call).
class GateView final : public ConsoleView {
 public:
  void ShowBlock(const idx::TextList&) override { ADD_FAILURE() << "blocks go through ShowBlocks"; }
  void ShowBlocks(std::span<const idx::TextList* const> blocks, size_t& shown) override {
    std::unique_lock lock(mu_);
    showing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    calls_.emplace_back();
    for (const idx::TextList* lines : blocks) {
      const std::string first = lines->Count() > 0 ? idx::ToUtf8(lines->Get(0)) : "";
      if (first == "fail") throw idx::Error("view failed");
      calls_.back().push_back(first);
      ++shown;
    }
  }
  void TakeLock(std::mutex& lock) override {
    {
      std::lock_guard guard(mu_);
      waiting_.insert(std::this_thread::get_id());
      cv_.notify_all();
    }
    lock.lock();
  }

  // Waits until a holder is in ShowBlocks, or until `n` appends have queued
  // and asked for the lock.
  void WaitShowing() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return showing_; });
  }
  void WaitForWaiting(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_.size() >= n; });
  }
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Shown(const std::string& first) {
    std::lock_guard lock(mu_);
    for (const auto& call : calls_) {
      for (const auto& block : call) {
        if (block == first) return true;
      }
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool showing_ = false;                         // guarded by mu_
  bool open_ = false;                            // guarded by mu_
  std::set<std::thread::id> waiting_;            // guarded by mu_: appends that asked for the lock
  std::vector<std::vector<std::string>> calls_;  // guarded by mu_
};

// Appends "holder" from one thread and, while it holds the lock, `firsts`
// from one thread each, one after another in that order; then lets the
// holder go on. Returns what each append of `firsts` threw ("" for none),
// and checks that each append that returned found its block shown.
std::vector<std::string> QueueBehindTheHolder(GateView& view, const std::vector<std::string>& firsts) {
  ConsoleLog console(view);
  std::vector<std::string> errors(firsts.size());
  Watchdog watchdog("appends queued behind the console lock's holder");
  std::thread holder([&] { console.Append(idx::TextList{u"holder"}); });
  view.WaitShowing();
  const size_t before = view.Waiting();  // the holder, if it had to wait for the lock
  std::vector<std::thread> threads;
  for (size_t i = 0; i < firsts.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        console.Append(idx::TextList{idx::FromUtf8(firsts[i]), u"second line"});
        EXPECT_TRUE(view.Shown(firsts[i])) << firsts[i] << ": the append returned before its block was shown";
      } catch (const idx::Error& e) {
        errors[i] = e.what();
      }
    });
    view.WaitForWaiting(before + i + 1);  // queued before the next one starts
  }
  view.Open();
  holder.join();
  for (std::thread& t : threads) t.join();
  return errors;
}

TEST(ConsoleLog, AppendsQueuedBehindTheHolderAreShownTogetherInQueueOrder) {
  GateView view;
  const std::vector<std::string> errors = QueueBehindTheHolder(view, {"b1", "b2", "b3", "b4", "b5"});
  EXPECT_EQ(errors, std::vector<std::string>(5));
  const std::vector<std::vector<std::string>> want = {{"holder"}, {"b1", "b2", "b3", "b4", "b5"}};
  EXPECT_EQ(view.Calls(), want);
}

TEST(ConsoleLog, AFailedBlockFailsItsAppendAndTheOnesAfterItInItsStep) {
  GateView view;
  const std::vector<std::string> errors = QueueBehindTheHolder(view, {"b1", "fail", "b3"});
  EXPECT_EQ(errors, (std::vector<std::string>{"", "view failed", "view failed"}));
  const std::vector<std::vector<std::string>> want = {{"holder"}, {"b1"}};
  EXPECT_EQ(view.Calls(), want);
}

}  // namespace
}  // namespace shell
