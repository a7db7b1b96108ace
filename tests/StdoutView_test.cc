// The standard output view: the console form of a line; one write per
// block, so blocks never interleave, whether threads append to the view
// itself, through the console log or to two views sharing one pipe; and
// standard output that nobody reads holds an append only until the view
// stops waiting.
#include "shell/StdoutView.h"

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
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Env.h"
#include "base/Error.h"
#include "base/Unicode.h"
#include "shell/ConsoleLog.h"
#include "tests/ConsoleTestSupport.h"
#include "tests/Watchdog.h"

namespace shell {
namespace {

using test::Block;
using test::ExpectWholeLines;
using test::kBlocks;
using test::kThreads;
using test::WaitUntilStalled;
using testing_support::Watchdog;

// On POSIX pipes and sockets here; on Windows' anonymous pipes further down.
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

TEST(ConsoleText, EscapesControlCharactersOnly) {
  static const struct {
    std::u16string line;
    std::string shown;
  } cases[] = {
      {u"plain", "plain"},
      {u"a\x1b[2Jb", "a\\x1b[2Jb"},
      {u"a\tb", "a\tb"},
      {u"\x7f", "\\x7f"},
      {u"x\u009by", "x\\u009by"},
      {u"\u0080\u009f\u00a0", "\\u0080\\u009f\u00a0"},
      {std::u16string(u"a\0b", 3), "a\\x00b"},
      {u"\r\n", "\\x0d\\x0a"},
      {u"启动侦听...", "启动侦听..."},
      {u"\ufffd\u00e9", "\ufffd\u00e9"},
      {u"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConsoleText(c.line), c.shown) << c.shown;
}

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
  char path[] = "/tmp/StdoutView_test.XXXXXX";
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
    WaitUntilStalled(appended);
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
    WaitUntilStalled(appended);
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
