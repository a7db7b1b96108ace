// The console log under concurrent appends: blocks never interleave, whether
// they pass the console lock (ConsoleLog) or go straight to standard output
// (StdoutView, one write per block).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "index/TextRules.h"
#include "shell/ConsoleLog.h"
#include "shell/StdoutView.h"

namespace shell {
namespace {

constexpr int kThreads = 8;
constexpr int kBlocks = 200;
constexpr int kLinesPerBlock = 5;

std::string LineText(int thread, int block, int line) {
  return "t" + std::to_string(thread) + " b" + std::to_string(block) + " l" + std::to_string(line);
}

idx::TextList Block(int thread, int block) {
  idx::TextList lines;
  for (int l = 0; l < kLinesPerBlock; ++l) lines.Add(idx::FromUtf8(LineText(thread, block, l)));
  return lines;
}

// Checks that `lines` holds every block of every thread, each block whole and
// in order, and each thread's blocks in the order it appended them.
void ExpectWholeBlocks(const std::vector<std::string>& lines) {
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kBlocks * kLinesPerBlock));
  std::map<int, int> nextBlock;
  for (size_t i = 0; i < lines.size(); i += kLinesPerBlock) {
    int thread = -1;
    int block = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "t%d b%d", &thread, &block), 2) << lines[i];
    ASSERT_EQ(block, nextBlock[thread]) << "thread " << thread << " at line " << i;
    ++nextBlock[thread];
    for (int l = 0; l < kLinesPerBlock; ++l) {
      ASSERT_EQ(lines[i + static_cast<size_t>(l)], LineText(thread, block, l))
          << "block broken up at line " << i + l;
    }
  }
}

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

// Reads everything from a pipe until all writers have closed it.
class PipeReader {
 public:
  PipeReader() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t r;
      while ((r = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(r));
    });
  }
  ~PipeReader() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int WriteFd() const { return fds_[1]; }
  std::string Finish() {
    CloseWriteEnd();
    reader_.join();
    return text_;
  }

 private:
  void CloseWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

TEST(StdoutView, WritesOneLinePerTextLineEscaped) {
  PipeReader pipe;
  StdoutView view(pipe.WriteFd());
  view.ShowBlock(idx::TextList{u"启动侦听..."});
  view.ShowBlock(idx::TextList{u"", u"a\x1b[31m", u"b\tc"});
  EXPECT_EQ(pipe.Finish(), "启动侦听...\n\na\\x1b[31m\nb\tc\n");
}

TEST(StdoutView, ConcurrentBlocksNeverInterleave) {
  PipeReader pipe;
  StdoutView view(pipe.WriteFd());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&view, t] {
        for (int b = 0; b < kBlocks; ++b) view.ShowBlock(Block(t, b));
      });
    }
  }
  const std::string text = pipe.Finish();
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t lf = text.find('\n', at);
    ASSERT_NE(lf, std::string::npos) << "output does not end with a line feed";
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  ExpectWholeBlocks(lines);
}

}  // namespace
}  // namespace shell
