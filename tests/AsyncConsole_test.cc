// The console written by a thread of its own: blocks come out whole and in
// order, appends never wait for a view that is stuck, the bound drops blocks
// and says so, a failing view loses only its step, and Close shows what was
// queued.
#include "shell/AsyncConsole.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "base/Unicode.h"
#include "tests/ConsoleTestSupport.h"
#include "tests/Gate.h"
#include "tests/Watchdog.h"

namespace shell {
namespace {

using testing_support::Gate;
using testing_support::Watchdog;
using Steps = std::vector<std::vector<std::string>>;

// Records each step it is given, as UTF-8 lines. With a gate, every step
// first waits at it; a step holding the line "fail" throws, as a view whose
// output failed.
class RecordingSink final : public net::ConsoleSink {
 public:
  explicit RecordingSink(Gate* gate = nullptr) : gate_(gate) {}

  void Append(const idx::TextList& lines) override {
    if (gate_ != nullptr) gate_->Wait();
    std::vector<std::string> step;
    for (const std::u16string& line : lines.Lines()) step.push_back(idx::ToUtf8(line));
    for (const std::string& line : step) {
      if (line == "fail") throw idx::Error("console output failed");
    }
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }

  Steps Recorded() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> all;
    for (const auto& step : Recorded()) all.insert(all.end(), step.begin(), step.end());
    return all;
  }

 private:
  Gate* const gate_;
  std::mutex mu_;
  Steps steps_;  // guarded by mu_
};

idx::TextList One(const std::string& line) { return idx::TextList{idx::FromUtf8(line)}; }

// `steps` with each line longer than 40 units as "<its first letter> x
// <its length>", so that a failure stays readable.
Steps Shortened(Steps steps) {
  for (auto& step : steps) {
    for (std::string& line : step) {
      if (line.size() > 40) line = line.substr(0, 1) + " x " + std::to_string(line.size());
    }
  }
  return steps;
}

TEST(AsyncConsole, ConcurrentBlocksComeOutWholeAndInEachThreadsOrder) {
  Watchdog watchdog("concurrent appends");
  RecordingSink sink;
  AsyncConsole console(sink);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < test::kThreads; ++t) {
      threads.emplace_back([&console, t] {
        for (int b = 0; b < test::kBlocks; ++b) console.Append(test::Block(t, b));
      });
    }
  }
  console.Flush();
  test::ExpectWholeBlocks(sink.Lines());
  EXPECT_EQ(console.DroppedBlocks(), 0u);
}

TEST(AsyncConsole, AppendDoesNotWaitForAStuckView) {
  Watchdog watchdog("appends while the view is stuck");
  Gate gate;
  RecordingSink sink(&gate);
  AsyncConsole console(sink);
  console.Append(One("first"));
  gate.AwaitArrivals(1);  // the writer is stuck in the view with "first"
  console.Append(One("second"));
  console.Append(One("third"));
  int calls = 0;
  console.Flush([&] {
    ++calls;
    gate.Open();
  });
  EXPECT_GE(calls, 1);
  // What queued up behind the stuck step is shown as one step.
  EXPECT_EQ(sink.Recorded(), (Steps{{"first"}, {"second", "third"}}));
}

TEST(AsyncConsole, DropsPastTheBoundAreReportedBeforeTheNextStep) {
  Watchdog watchdog("drops past the bound");
  // Blocks of one line of 1000 units cost a little over 2000 bytes; the
  // step being shown still counts, so two fit under 5000 and a third not.
  const auto big = [](char label) { return std::string(1000, label); };
  Gate gate;
  RecordingSink sink(&gate);
  AsyncConsole console(sink, 5000);
  console.Append(One(big('a')));
  gate.AwaitArrivals(1);
  console.Append(One(big('b')));
  console.Append(One(big('c')));  // dropped
  console.Append(One(big('d')));  // dropped
  EXPECT_EQ(console.DroppedBlocks(), 2u);
  console.Flush([&] { gate.Open(); });
  console.Append(One(big('e')));  // fits again once the steps are shown
  console.Flush();
  EXPECT_EQ(Shortened(sink.Recorded()),
            (Steps{{"a x 1000"}, {"console fell behind: 2 blocks dropped", "b x 1000"}, {"e x 1000"}}));
  EXPECT_EQ(console.DroppedBlocks(), 2u);
}

TEST(AsyncConsole, FailingViewLosesOnlyItsStep) {
  Watchdog watchdog("a failing view");
  RecordingSink sink;
  AsyncConsole console(sink);
  console.Append(One("fail"));  // nothing thrown here or by Flush
  console.Flush();
  console.Append(One("after"));
  console.Flush();
  EXPECT_EQ(sink.Recorded(), (Steps{{"after"}}));
}

TEST(AsyncConsole, CloseShowsWhatIsQueuedAndDropsLaterAppends) {
  Watchdog watchdog("close");
  Gate gate;
  RecordingSink sink(&gate);
  AsyncConsole console(sink);
  console.Append(One("first"));
  gate.AwaitArrivals(1);
  console.Append(One("queued"));  // still queued when Close is called
  console.Close([&] { gate.Open(); });
  EXPECT_EQ(sink.Recorded(), (Steps{{"first"}, {"queued"}}));

  console.Append(One("late"));
  console.Flush();
  console.Close();
  EXPECT_EQ(sink.Recorded(), (Steps{{"first"}, {"queued"}}));
  EXPECT_EQ(console.DroppedBlocks(), 0u);
}

}  // namespace
}  // namespace shell
