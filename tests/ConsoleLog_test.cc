// The console log under concurrent appends: blocks never interleave, whether
// they pass the console lock (ConsoleLog) or go straight to standard output
// (StdoutView, one write per block); and standard output that nobody reads
// holds an append only until the view stops waiting.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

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
#include "shell/ConsoleLog.h"
#include "shell/StdoutView.h"
#include "tests/Watchdog.h"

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

// ExpectWholeBlocks for text of lines each ended by `eol`.
void ExpectWholeLines(const std::string& text, const std::string& eol = "\n") {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find(eol, at);
    ASSERT_NE(end, std::string::npos) << "output does not end with a line end";
    lines.push_back(text.substr(at, end - at));
    at = end + eol.size();
  }
  ExpectWholeBlocks(lines);
}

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

// The standard output view's tests on POSIX pipes and sockets; on Windows
// its own are in Win32Console_test.
#ifndef _WIN32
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

#endif

TEST(StdoutView, ConsoleTextOfCharactersBeyondAscii) {
  static const struct {
    const char* label;
    std::u16string line;
    std::string shown;
  } cases[] = {
      {"a pair", u"a\U0001F600b", "a\U0001F600b"},
      {"pairs and BMP text in one run", u"\U0001F600\u00e9\U0001F601", "\U0001F600\u00e9\U0001F601"},
      {"a lone high surrogate before ASCII", std::u16string{u'x', 0xD83D, u'y'}, "x\ufffdy"},
      {"a lone high surrogate at the end", std::u16string{u'x', 0xD83D}, "x\ufffd"},
      {"a lone low surrogate", std::u16string{0xDE00, u'y'}, "\ufffdy"},
      {"a pair cut by a control character", std::u16string{0xD83D, 0x1B, 0xDE00}, "\ufffd\\x1b\ufffd"},
      {"C1 between other characters", u"\u00e9\u0085\u00a0", "\u00e9\\u0085\u00a0"},
      {"tab after a character beyond ASCII", u"\u4e2d\t", "\u4e2d\t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleText(c.line), c.shown) << c.label;
    std::string appended = "before ";
    AppendConsoleText(c.line, appended);
    EXPECT_EQ(appended, "before " + c.shown) << c.label;
  }
}

#ifndef _WIN32
TEST(StdoutView, WritesOneLinePerTextLineEscaped) {
  PipeReader pipe;
  {
    StdoutView view(pipe.WriteFd());  // holds the pipe open while it lives
    view.ShowBlock(idx::TextList{u"启动侦听..."});
    view.ShowBlock(idx::TextList{u"", u"a\x1b[31m", u"b\tc"});
  }
  EXPECT_EQ(pipe.Finish(), "启动侦听...\n\na\\x1b[31m\nb\tc\n");
}

TEST(StdoutView, ConcurrentBlocksNeverInterleave) {
  for (const bool reopen : {true, false}) {
    SCOPED_TRACE(reopen ? "own description" : "polled");
    PipeReader pipe;
    {
      StdoutView view(pipe.WriteFd(), reopen);
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&view, t] {
          for (int b = 0; b < kBlocks; ++b) view.ShowBlock(Block(t, b));
        });
      }
    }
    ExpectWholeLines(pipe.Finish());
  }
}

TEST(StdoutView, ConcurrentAppendsThroughTheConsoleLogStayWhole) {
  static const struct {
    const char* name;
    bool reopen;
  } cases[] = {{"pipe, own description", true}, {"pipe, polled", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeReader pipe;
    {
      StdoutView view(pipe.WriteFd(), c.reopen);
      ConsoleLog console(view);
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&console, t] {
          for (int b = 0; b < kBlocks; ++b) console.Append(Block(t, b));
        });
      }
    }
    ExpectWholeLines(pipe.Finish());
  }
  // A file takes every step in one write.
  char path[] = "/tmp/ConsoleLog_test.XXXXXX";
  const idx::UniqueFd file(::mkstemp(path));
  ASSERT_TRUE(file.Valid());
  ::unlink(path);
  {
    StdoutView view(file.Get());
    ConsoleLog console(view);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&console, t] {
        for (int b = 0; b < kBlocks; ++b) console.Append(Block(t, b));
      });
    }
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(file.Get(), buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  ExpectWholeLines(text);
}

TEST(StdoutView, StepsOfManyBlocksToASharedPipeNeverBreakABlock) {
  // Two views with no lock between them, as two processes sharing a pipe:
  // each step holds far more than PIPE_BUF bytes, yet no block is broken.
  for (const bool reopen : {true, false}) {
    SCOPED_TRACE(reopen ? "own description" : "polled");
    PipeReader pipe;
    ::fcntl(pipe.WriteFd(), F_SETPIPE_SZ, 4096);  // the smallest: full at once, so writes get cut
    {
      StdoutView one(pipe.WriteFd(), reopen);
      StdoutView two(pipe.WriteFd(), reopen);
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&view = t % 2 == 0 ? one : two, t] {
          constexpr int kPerStep = 100;  // about 5500 bytes
          for (int b = 0; b < kBlocks; b += kPerStep) {
            std::vector<idx::TextList> step;
            std::vector<const idx::TextList*> blocks;
            for (int i = b; i < b + kPerStep; ++i) step.push_back(Block(t, i));
            for (const auto& lines : step) blocks.push_back(&lines);
            size_t shown = 0;
            view.ShowBlocks(blocks, shown);
            EXPECT_EQ(shown, blocks.size());
          }
        });
      }
    }
    ExpectWholeLines(pipe.Finish());
  }
}

// Everything non-blocking `fd` holds now.
std::string ReadWaiting(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

std::string ConsoleForm(const idx::TextList& block) {
  std::string text;
  for (const auto& line : block.Lines()) text += idx::ToUtf8(line) + "\n";
  return text;
}

TEST(StdoutView, StopWaitingEndsAnAppendThatWaitsForAnOutputNobodyReads) {
  static const struct {
    const char* name;
    bool socket;
    bool reopen;
  } cases[] = {
      {"pipe", false, true},
      {"pipe, polled", false, false},
      {"socket", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC),
              0);
    const idx::UniqueFd readEnd(fds[0]);
    const idx::UniqueFd writeEnd(fds[1]);
    ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
    StdoutView view(writeEnd.Get(), c.reopen);
    std::string whole;  // the blocks appended
    std::string cut;    // the block whose append failed
    std::atomic<long> appended{0};
    std::thread writer([&] {
      for (int b = 0;; ++b) {
        const idx::TextList block = Block(0, b);
        try {
          view.ShowBlock(block);
        } catch (const idx::Error&) {
          cut = ConsoleForm(block);
          return;
        }
        whole += ConsoleForm(block);
        ++appended;
      }
    });
    // Until the writer makes no more progress: the output is full and it
    // waits for room.
    for (long seen = -1, quiet = 0; quiet < 50; ++quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (appended != seen) quiet = 0;
      seen = appended;
    }
    {
      Watchdog watchdog("an append waiting for a full output after StopWaiting");
      view.StopWaiting();
      writer.join();
    }
    // Still full: the next append fails at once; once there is room, one
    // completes.
    {
      Watchdog watchdog("an append to a full output after StopWaiting");
      EXPECT_THROW(view.ShowBlock(Block(1, 0)), idx::Error);
    }
    const std::string got = ReadWaiting(readEnd.Get());
    view.ShowBlock(Block(1, 1));
    EXPECT_EQ(ReadWaiting(readEnd.Get()), ConsoleForm(Block(1, 1)));

    // Every appended block whole and in order, then at most the start of the
    // block the stop cut short.
    EXPECT_GT(appended, 0);
    ASSERT_GE(got.size(), whole.size());
    EXPECT_TRUE(got.compare(0, whole.size(), whole) == 0);
    EXPECT_TRUE(cut.starts_with(got.substr(whole.size()))) << got.substr(whole.size());
    EXPECT_LT(got.size(), whole.size() + cut.size());
  }
}

#endif

#ifdef _WIN32
// An anonymous pipe whose write end is a C runtime descriptor, as standard
// output is; a thread reads everything until all writers have closed it.
class WinPipe {
 public:
  // `size`: the pipe's buffer; 0 for the system's default.
  explicit WinPipe(DWORD size = 0, bool read = true) {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, size)) throw std::runtime_error("CreatePipe");
    read_ = r;
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(w), 0);
    if (read) {
      reader_ = std::thread([this] {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(read_, buf, sizeof buf, &n, nullptr) && n > 0) text_.append(buf, n);
      });
    }
  }
  ~WinPipe() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::CloseHandle(read_);
  }
  int WriteFd() const { return fd_; }
  std::string Finish() {
    CloseWriteEnd();
    reader_.join();
    return text_;
  }
  // Everything the pipe holds now, for a pipe made with read false.
  std::string ReadWaiting() {
    std::string text;
    DWORD available = 0;
    while (::PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string buf(available, '\0');
      DWORD n = 0;
      if (!::ReadFile(read_, buf.data(), available, &n, nullptr)) break;
      text.append(buf, 0, n);
    }
    return text;
  }

 private:
  void CloseWriteEnd() {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
  }
  HANDLE read_ = nullptr;
  int fd_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST(StdoutView, WritesOneCrLfLinePerTextLineEscaped) {
  WinPipe pipe;
  {
    StdoutView view(pipe.WriteFd());
    view.ShowBlock(idx::TextList{u"启动侦听..."});
    view.ShowBlock(idx::TextList{u"", u"a\x1b[31m", u"b\tc"});
  }
  EXPECT_EQ(pipe.Finish(), "启动侦听...\r\n\r\na\\x1b[31m\r\nb\tc\r\n");
}

TEST(StdoutView, ConcurrentAppendsStayWhole) {
  static const struct {
    const char* name;
    bool throughConsoleLog;
  } cases[] = {{"each thread on its own", false}, {"through the console log", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WinPipe pipe;
    {
      StdoutView view(pipe.WriteFd());
      ConsoleLog console(view);
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int b = 0; b < kBlocks; ++b) {
            if (c.throughConsoleLog) {
              console.Append(Block(t, b));
            } else {
              view.ShowBlock(Block(t, b));
            }
          }
        });
      }
    }
    ExpectWholeLines(pipe.Finish(), "\r\n");
  }
}

TEST(StdoutView, StopWaitingEndsAnAppendThatWaitsForAPipeNobodyReads) {
  WinPipe pipe(4096, false);
  std::string whole;  // the blocks appended
  std::atomic<long> appended{0};
  {
    Watchdog viewEnd("the view's end while its write waits");  // outlives the view
    StdoutView view(pipe.WriteFd());
    std::thread writer([&] {
      for (int b = 0;; ++b) {
        const idx::TextList block = Block(0, b);
        try {
          view.ShowBlock(block);
        } catch (const idx::Error&) {
          return;
        }
        for (const auto& line : block.Lines()) whole += idx::ToUtf8(line) + "\r\n";
        ++appended;
      }
    });
    // Until the writer makes no more progress: the pipe is full and the
    // view's thread waits in its write.
    for (long seen = -1, quiet = 0; quiet < 50; ++quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (appended != seen) quiet = 0;
      seen = appended;
    }
    {
      Watchdog watchdog("an append waiting for a full pipe after StopWaiting");
      view.StopWaiting();
      writer.join();
    }
    {
      Watchdog watchdog("an append to a full pipe after StopWaiting");
      EXPECT_THROW(view.ShowBlock(Block(1, 0)), idx::Error);
    }
  }
  // Every appended block whole and in order, first.
  EXPECT_GT(appended, 0);
  const std::string got = pipe.ReadWaiting();
  ASSERT_GE(got.size(), whole.size());
  EXPECT_TRUE(got.compare(0, whole.size(), whole) == 0);
}
#endif

}  // namespace
}  // namespace shell
