#include "net/Connection.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "base/Error.h"
#include "net/RequestMemoryBudget.h"

namespace net {
namespace {

using net::UniqueSocket;
using nettest::Be32;
using nettest::Bytes;
using nettest::RecvExact;
using nettest::RecvUntilClose;
using nettest::SendAll;

// The server end as a Connection, the client end as a raw socket.
struct Pair {
  std::unique_ptr<Connection> server;
  UniqueSocket client;
};

Pair TcpPairOver(net::SocketEnv& env) {
  auto [accepted, client] = nettest::SocketPair();
  EXPECT_TRUE(client.Valid() && accepted.Valid());
  return {std::make_unique<Connection>(std::move(accepted), "127.0.0.1", env), std::move(client)};
}

// A local stream pair: a Unix socket pair where there is one, else TCP on
// the loopback.
Pair LocalPair(net::SocketEnv& env) {
#ifdef _WIN32
  return TcpPairOver(env);
#else
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  nettest::SetReceiveTimeout(fds[1]);
  return {std::make_unique<Connection>(UniqueSocket(fds[0]), "127.0.0.1", env), UniqueSocket(fds[1])};
#endif
}

Pair UnixPair() { return LocalPair(net::SocketEnv::Default()); }
Pair TcpPair() { return TcpPairOver(net::SocketEnv::Default()); }

struct Outcome {
  std::optional<std::string> error;  // the failure's text, when the read failed
  bool hung = false;                 // the read waited for bytes that never came
};

// Runs `read` on the server end while another thread sends `wire` from the
// client end, one byte per send when `dribble` is set, then half-closes the
// client end when `halfClose` is set. A read still waiting after the hang
// guard is woken by shutting the client end down and reported as hung.
Outcome Exchange(Pair& p, const std::string& wire, bool halfClose,
                 const std::function<void(Connection&)>& read, bool dribble = false) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Outcome outcome;
  std::thread writer([&] {
    if (dribble) {
      for (char c : wire) {
        if (!SendAll(p.client.Get(), std::string_view(&c, 1))) break;
      }
    } else {
      SendAll(p.client.Get(), wire);
    }
    if (halfClose) nettest::ShutdownSend(p.client.Get());
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(nettest::kHangGuardSeconds), [&] { return done; })) {
      outcome.hung = true;
      nettest::ShutdownBoth(p.client.Get());
    }
  });
  try {
    read(*p.server);
  } catch (const idx::Error& e) {
    outcome.error = e.what();
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // Unblocks a writer whose bytes the server stopped reading.
  p.server->Close();
  writer.join();
  return outcome;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Reads a counted line list with room for every list the framing tests send.
void ReadList(Connection& c, idx::TextList& out) {
  RequestMemoryBudget budget(SIZE_MAX);
  RequestMemoryBudget::Reservation memory(budget, 16u << 20);
  c.ReadCountedLines(out, memory);
}

// A string literal with any NUL bytes in it.
// n lines "L0", "L1", ... with LF endings, and the list they read as.
std::string NumberedLines(int n, std::vector<std::u16string>* lines) {
  std::string wire;
  for (int i = 0; i < n; ++i) {
    std::string line = std::to_string(i);
    line.insert(0, 1, 'L');  // not "L" + ...: GCC 12 warns falsely of an overlap there
    wire += line;
    wire += '\n';
    lines->push_back(std::u16string(line.begin(), line.end()));
  }
  return wire;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

TEST(Connection, CountedLinesRead) {
  std::vector<std::u16string> numbered258, numbered10;
  const std::string wire258 = NumberedLines(258, &numbered258);
  const std::string wire10 = NumberedLines(10, &numbered10);
  using Lines = std::vector<std::u16string>;
  const struct {
    const char* label;
    std::string wire;
    Lines lines;
  } cases[] = {
      {"positive count, CR LF", "3\r\nalpha\r\nbeta\r\ngamma\r\n", {u"alpha", u"beta", u"gamma"}},
      {"positive count, LF only", "2\nx\ny\n", {u"x", u"y"}},
      {"count with leading blanks and a sign", "  +2\r\na\r\nb\r\n", {u"a", u"b"}},
      {"hexadecimal count", "$2\r\na\r\nb\r\n", {u"a", u"b"}},
      {"zero count reads nothing", "0\r\n", {}},
      {"minus one, then the raw count", "-1\r\n" + Be32(2) + "p\r\nq\r\n", {u"p", u"q"}},
      {"any negative count, then the raw count", "-9\r\n" + Be32(1) + "r\n", {u"r"}},
      {"most negative count, then the raw count", "-2147483648\r\n" + Be32(1) + "s\n", {u"s"}},
      {"raw count zero", "-1\r\n" + Be32(0), {}},
      {"raw count negative", "-1\r\n" + Be32(-5), {}},
      {"raw count most negative", "-1\r\n" + Be32(INT32_MIN), {}},
      {"raw count is big-endian", "-1\r\n" + std::string("\0\0\x01\x02", 4) + wire258, numbered258},
      {"raw count bytes that hold an LF are not a line", "-1\r\n" + Be32(10) + wire10, numbered10},
      {"empty lines", "3\r\n\r\n\n\r\n", {u"", u"", u""}},
      {"only the CR right before the LF is dropped",
       "4\r\nA\r\r\nB\rC\n\rD\r\nE\r \n",
       {u"A\r", u"B\rC", u"\rD", u"E\r "}},
      {"bytes beyond ASCII become U+FFFD, the rest stays",
       Bytes("2\r\n\x80\xff\xe4\xb8\xad\r\nca\xe9 \x7f\x01\x00z\r\n"),
       {u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", std::u16string(u"ca\uFFFD \x7f\x01\0z", 8)}},
      {"16383 text bytes and CR LF", "1\r\n" + Repeat('a', 16383) + "\r\n", {std::u16string(16383, u'a')}},
      {"16384 text bytes and LF", "1\r\n" + Repeat('b', 16384) + "\n", {std::u16string(16384, u'b')}},
  };
  for (const bool dribble : {false, true}) {
    for (const auto& c : cases) {
      Pair p = UnixPair();
      idx::TextList list;
      std::u16string next;
      // A following line must stay for the next read.
      const Outcome o = Exchange(
          p, c.wire + "next\n", false,
          [&](Connection& conn) {
            ReadList(conn, list);
            next = conn.ReadLine();
          },
          dribble);
      SCOPED_TRACE(std::string(c.label) + (dribble ? " (one byte per send)" : ""));
      EXPECT_FALSE(o.error) << *o.error;
      EXPECT_FALSE(o.hung);
      EXPECT_EQ(list.Lines(), c.lines);
      EXPECT_EQ(next, u"next");
    }
  }
}

TEST(Connection, CountedLinesFail) {
  static const struct {
    const char* label;
    std::string wire;
    bool halfClose;
  } cases[] = {
      {"count not an integer", "abc\r\nx\r\n", false},
      {"count with a trailing blank", "2 \r\na\r\nb\r\n", false},
      {"empty count line", "\r\na\r\n", false},
      {"decimal fraction as count", "1.0\r\na\r\n", false},
      {"count beyond 32 bits", "2147483648\r\na\r\n", false},
      {"non-ASCII digit in the count", "\xef\xbc\x91\r\na\r\n", false},
      {"16384 text bytes and CR LF", "1\r\n" + Repeat('a', 16384) + "\r\n", false},
      {"16385 text bytes and LF", "1\r\n" + Repeat('a', 16385) + "\n", false},
      {"an endless line fails without waiting for its end", "1\r\n" + Repeat('a', 100000), false},
      {"over-long count line", Repeat('1', 16385) + "\n", false},
      {"close before the count's LF", "3", true},
      {"close before all lines", "3\r\na\r\nb\r\n", true},
      {"close before a line's LF", "1\r\nabc", true},
      {"close before a line's LF, after a CR", "1\r\nabc\r", true},
      {"close before the 4 raw count bytes", "-1\r\n" + std::string(3, '\0'), true},
      {"close before all raw-count lines", "-1\r\n" + Be32(2) + "a\n", true},
      {"close right away", "", true},
  };
  for (const auto& c : cases) {
    Pair p = UnixPair();
    idx::TextList list;
    const Outcome o = Exchange(p, c.wire, c.halfClose, [&](Connection& conn) { ReadList(conn, list); });
    EXPECT_TRUE(o.error) << c.label;
    EXPECT_FALSE(o.hung) << c.label << ": waited instead of failing";
  }
}

TEST(Connection, ListMemoryIsBounded) {
  // Empty lines are the cheapest way to announce a huge list. A client
  // announcing the largest count and sending empty lines without end is cut
  // off once the list would hold more than its reservation allows.
  constexpr size_t kCap = 1u << 20;
  const size_t fits = kCap / Connection::LineMemory(0);
  RequestMemoryBudget budget(SIZE_MAX);
  RequestMemoryBudget::Reservation memory(budget, kCap);
  Pair p = UnixPair();
  idx::TextList list;
  const Outcome o = Exchange(p, "-1\r\n" + Be32(INT32_MAX) + Repeat('\n', fits + 4096), false,
                             [&](Connection& conn) { conn.ReadCountedLines(list, memory); });
  EXPECT_TRUE(o.error);
  EXPECT_FALSE(o.hung) << "read past the limit";
  EXPECT_EQ(static_cast<size_t>(list.Count()), fits);
  EXPECT_EQ(memory.Held(), budget.InUse());
  EXPECT_LE(memory.Held(), kCap);
}

TEST(Connection, ListMemoryCountsTheTextAsHeld) {
  // Two bytes a code unit and the per-line overhead, whatever the wire
  // spends on it: a dropped CR costs nothing, a byte beyond ASCII is one
  // unit. A list holding exactly what the cap or the budget allows is read;
  // one byte less fails it, and the failing line is not added.
  const std::string wire = "4\r\n\r\nabc\r\n" + Repeat('x', 16383) + "\r\ncaf\xe9\n";
  const size_t held = Connection::LineMemory(0) + Connection::LineMemory(3) + Connection::LineMemory(16383) +
                      Connection::LineMemory(4);
  const struct {
    const char* label;
    size_t cap;
    size_t budget;
    bool fits;
  } cases[] = {
      {"exactly the cap", held, SIZE_MAX, true},
      {"one byte over the cap", held - 1, SIZE_MAX, false},
      {"exactly the budget", SIZE_MAX, held, true},
      {"one byte over the budget", SIZE_MAX, held - 1, false},
  };
  for (const auto& c : cases) {
    RequestMemoryBudget budget(c.budget);
    idx::TextList list;
    size_t heldAfter = 0;
    Pair p = UnixPair();
    const Outcome o = Exchange(p, wire, false, [&](Connection& conn) {
      RequestMemoryBudget::Reservation memory(budget, c.cap);
      try {
        conn.ReadCountedLines(list, memory);
      } catch (...) {
        heldAfter = memory.Held();
        throw;
      }
      heldAfter = memory.Held();
    });
    EXPECT_EQ(!o.error, c.fits) << c.label;
    EXPECT_EQ(list.Count(), c.fits ? 4 : 3) << c.label;
    EXPECT_EQ(heldAfter, c.fits ? held : held - Connection::LineMemory(4)) << c.label;
    EXPECT_EQ(budget.InUse(), 0u) << c.label << ": the reservation gives everything back";
  }
}

class StringSink final : public ByteSink {
 public:
  void Write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

TEST(Connection, ByteBlockRead) {
  const std::string big = Pattern(0x00010002);
  const std::string bigger = Pattern(300000);
  const std::string raw = Bytes("a\r\n\0\xff\x80\nb");
  const struct {
    const char* label;
    std::string wire;
    bool untilClose;  // the block ends with the client's close
    std::string bytes;
  } cases[] = {
      {"positive length", "5\r\nhello", false, "hello"},
      {"bytes are never converted", "8\r\n" + raw, false, raw},
      {"zero length", "0\r\n", false, ""},
      {"length spanning many socket reads", "300000\r\n" + bigger, false, bigger},
      {"minus one, raw length", "-1\r\n" + Be32(3) + "abc", false, "abc"},
      {"minus one, raw length holding an LF byte", "-1\r\n" + Be32(10) + "0123456789", false, "0123456789"},
      {"minus one, raw length is big-endian", "-1\r\n" + std::string("\0\x01\0\x02", 4) + big, false, big},
      {"minus one, zero raw length", "-1\r\n" + Be32(0), false, ""},
      {"minus one, negative raw length: until close", "-1\r\n" + Be32(-1) + "to the end\r\n", true,
       "to the end\r\n"},
      {"minus one, most negative raw length", "-1\r\n" + Be32(INT32_MIN) + raw, true, raw},
      {"minus two: until close", "-2\r\nall\r\nof it" + raw, true, "all\r\nof it" + raw},
      {"minus five: until close", "-5\r\n" + raw, true, raw},
      {"most negative count: until close", "-2147483648\r\nxyz", true, "xyz"},
      {"until close, nothing before the close", "-5\r\n", true, ""},
      {"until close, large", "-2\r\n" + bigger, true, bigger},
  };
  for (const bool dribble : {false, true}) {
    for (const auto& c : cases) {
      if (dribble && c.wire.size() > 70000) continue;
      Pair p = UnixPair();
      StringSink sink;
      std::u16string next;
      bool openAfter = true;
      const Outcome o = Exchange(
          p, c.untilClose ? c.wire : c.wire + "next\n", c.untilClose,
          [&](Connection& conn) {
            conn.ReadByteBlock(sink);
            if (c.untilClose) {
              openAfter = conn.CheckOpen();
            } else {
              next = conn.ReadLine();
            }
          },
          dribble);
      SCOPED_TRACE(std::string(c.label) + (dribble ? " (one byte per send)" : ""));
      EXPECT_FALSE(o.error) << *o.error;
      EXPECT_FALSE(o.hung);
      EXPECT_TRUE(sink.bytes == c.bytes) << "got " << sink.bytes.size() << " bytes, want " << c.bytes.size();
      if (c.untilClose) {
        EXPECT_FALSE(openAfter);
      } else {
        EXPECT_EQ(next, u"next");
      }
    }
  }
}

TEST(Connection, ByteBlockFails) {
  static const struct {
    const char* label;
    std::string wire;
    bool halfClose;
  } cases[] = {
      {"count not an integer", "five\r\nhello", false},
      {"over-long count line", Repeat('0', 16385) + "\n", false},
      {"close before the count's LF", "-2", true},
      {"close right after the count", "3\r\n", true},
      {"close before all bytes", "5\r\nabc", true},
      {"close before the 4 raw length bytes", "-1\r\n" + std::string(2, '\0'), true},
      {"close before all bytes of a raw length", "-1\r\n" + Be32(4) + "ab", true},
  };
  for (const auto& c : cases) {
    Pair p = UnixPair();
    StringSink sink;
    const Outcome o = Exchange(p, c.wire, c.halfClose, [&](Connection& conn) { conn.ReadByteBlock(sink); });
    EXPECT_TRUE(o.error) << c.label;
    EXPECT_FALSE(o.hung) << c.label << ": waited instead of failing";
  }
}

TEST(Connection, ResetWhileReadingFails) {
  static const struct {
    const char* label;
    std::string wire;
    bool lines;  // a line list, else a byte block
  } cases[] = {
      {"line list", "3\r\na\r\nb\r\n", true},
      {"line", "1\r\nabc", true},
      {"block of fixed length", "100\r\nabc", false},
      {"block read until close: a reset is no close", "-2\r\nabc", false},
      {"raw length read until close", "-1\r\n" + Be32(-1) + "abc", false},
  };
  for (const auto& c : cases) {
    // Wine at times closes a socket whose linger time is zero with an
    // orderly close, not a reset: a block read until the close then ends
    // normally. Only the cases where a reset must differ from a close are
    // left out there.
    if (nettest::UnderWine() && c.wire.starts_with("-")) continue;
    Pair p = TcpPair();
    ASSERT_TRUE(SendAll(p.client.Get(), c.wire));
    nettest::ResetClose(p.client);
    idx::TextList list;
    StringSink sink;
    if (c.lines) {
      EXPECT_THROW(ReadList(*p.server, list), idx::Error) << c.label;
    } else {
      EXPECT_THROW(p.server->ReadByteBlock(sink), idx::Error) << c.label;
    }
  }
}

TEST(Connection, ReplyAfterTheClientHalfCloses) {
  Pair p = UnixPair();
  ASSERT_TRUE(SendAll(p.client.Get(), "1\r\nping\r\n"));
  nettest::ShutdownSend(p.client.Get());
  idx::TextList request;
  ReadList(*p.server, request);
  EXPECT_EQ(request.Lines(), std::vector<std::u16string>{u"ping"});
  p.server->Reply("pong\r\n");
  EXPECT_FALSE(p.server->CheckOpen());
  p.server->Close();
  EXPECT_EQ(RecvUntilClose(p.client.Get()), "6\r\npong\r\n");
}

TEST(Connection, RequestsInOnePacketAreReadOneAfterTheOther) {
  Pair p = UnixPair();
  ASSERT_TRUE(SendAll(p.client.Get(), "1\r\nfirst\r\n-1\r\n" + Be32(2) + "second\r\nthird\r\n"));
  idx::TextList first, second;
  ReadList(*p.server, first);
  EXPECT_EQ(first.Lines(), std::vector<std::u16string>{u"first"});
  EXPECT_TRUE(p.server->CheckOpen());
  ReadList(*p.server, second);
  EXPECT_EQ(second.Lines(), (std::vector<std::u16string>{u"second", u"third"}));
  // Idle and open: the check must not wait for more bytes.
  EXPECT_TRUE(p.server->CheckOpen());
  nettest::ShutdownSend(p.client.Get());
  EXPECT_FALSE(p.server->CheckOpen());
  EXPECT_FALSE(p.server->CheckOpen()) << "a seen close stays seen";
}

TEST(Connection, CheckOpenCountsBufferedBytesAfterTheClose) {
  Pair p = UnixPair();
  ASSERT_TRUE(SendAll(p.client.Get(), "1\r\na\r\n1\r\nb\r\n"));
  nettest::ShutdownSend(p.client.Get());
  idx::TextList list;
  ReadList(*p.server, list);
  EXPECT_TRUE(p.server->CheckOpen()) << "the second request is still buffered";
  ReadList(*p.server, list);
  EXPECT_EQ(list.Lines(), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_FALSE(p.server->CheckOpen());
}

TEST(Connection, CheckOpenSeesUnreadBytesAfterTheClose) {
  // The close has arrived but the request behind it has not been read yet.
  Pair p = UnixPair();
  ASSERT_TRUE(SendAll(p.client.Get(), "1\r\na\r\n"));
  nettest::ShutdownSend(p.client.Get());
  EXPECT_TRUE(p.server->CheckOpen());
  idx::TextList list;
  ReadList(*p.server, list);
  EXPECT_FALSE(p.server->CheckOpen());
}

TEST(Connection, CheckOpenAfterAReset) {
  Pair p = TcpPair();
  nettest::ResetClose(p.client);
  // The reset may take a moment to arrive; once it has, the check says closed.
  EXPECT_TRUE(nettest::WaitUntil([&] { return !p.server->CheckOpen(); }));
}

TEST(Connection, ReplyOnTheWire) {
  const std::string big = Pattern(100 * 1024);
  const std::string chunk = Pattern(Connection::kWriteChunk);
  const std::string chunkPlus = Pattern(Connection::kWriteChunk + 1);
  const std::string huge = Pattern(3 << 20);
  const struct {
    const char* label;
    std::string body;
    std::string wire;
  } cases[] = {
      {"empty reply", "", "0\r\n"},
      {"short reply", "abc\r\n", "5\r\nabc\r\n"},
      {"bytes go as they are", Bytes("\0\xff\r\n"), Bytes("4\r\n\0\xff\r\n")},
      {"100 KB reply", big, "102400\r\n" + big},
      {"reply of one write piece", chunk, std::to_string(chunk.size()) + "\r\n" + chunk},
      {"reply one byte over a piece", chunkPlus, std::to_string(chunkPlus.size()) + "\r\n" + chunkPlus},
      {"3 MB reply", huge, "3145728\r\n" + huge},
  };
  Pair p = TcpPair();
  std::thread server([&] {
    for (const auto& c : cases) p.server->Reply(c.body);
    p.server->Close();
  });
  for (const auto& c : cases) {
    const std::string got = RecvExact(p.client.Get(), c.wire.size());
    EXPECT_TRUE(got == c.wire) << c.label << ": got " << got.size() << " bytes, want " << c.wire.size();
  }
  EXPECT_EQ(RecvUntilClose(p.client.Get()), "") << "nothing after the last reply";
  server.join();
}

TEST(Connection, WritingToAResetClientFailsWithoutSigpipe) {
  const std::string big = Pattern(100 * 1024);
  const struct {
    const char* label;
    std::function<void(Connection&)> write;
  } cases[] = {
      {"empty reply", [](Connection& c) { c.Reply(""); }},
      {"short reply", [](Connection& c) { c.Reply("abc\r\n"); }},
      {"long reply", [&big](Connection& c) { c.Reply(big); }},
  };
  for (const auto& c : cases) {
    Pair p = TcpPair();
    nettest::ResetClose(p.client);
    // Once the reset has been noticed, the socket is dead for writing: an
    // error, and no signal that would end the process.
    ASSERT_TRUE(nettest::WaitUntil([&] { return !p.server->CheckOpen(); })) << c.label;
    EXPECT_THROW(c.write(*p.server), idx::Error) << c.label;
  }
}

TEST(Connection, InterruptWakesABlockedRead) {
  Pair p = UnixPair();
  bool failed = false;
  std::thread reader([&] {
    try {
      p.server->ReadLine();
    } catch (const idx::Error&) {
      failed = true;
    }
  });
  p.server->Interrupt();
  reader.join();
  EXPECT_TRUE(failed);
  // The client sees the close.
  EXPECT_EQ(RecvUntilClose(p.client.Get()), "");
}

// A block's bytes as they arrive, and whether the read ended normally: what
// the log service needs to know before it stores a block under its name.
class BlockRecorder final : public ByteSink {
 public:
  void Write(const char* data, size_t size) override {
    std::lock_guard lock(mu_);
    bytes_.append(data, size);
  }
  void Read(Connection& c) {
    try {
      c.ReadByteBlock(*this);
      ended_ = true;
    } catch (const idx::Error&) {
      failed_ = true;
    }
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return bytes_.size();
  }
  bool Ended() const { return ended_; }
  bool Failed() const { return failed_; }

 private:
  std::mutex mu_;
  std::string bytes_;  // guarded by mu_
  std::atomic<bool> ended_{false};
  std::atomic<bool> failed_{false};
};

TEST(Connection, AnInterruptedBlockNeverEndsNormally) {
  // A stop shuts the socket down, which a blocked read sees as an end of
  // stream. For a block read until the client closes that must not pass for
  // the client's close: the half-received block would be stored as whole.
  static const struct {
    const char* label;
    std::string wire;
  } cases[] = {
      {"until close", "-2\r\npartial"},
      {"raw negative length: until close", "-1\r\n" + Be32(-1) + "partial"},
      {"fixed length", "100\r\npartial"},
  };
  for (const auto& makePair : {UnixPair, TcpPair}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (makePair == UnixPair ? " (socket pair)" : " (loopback)"));
      // Blocked in the read when the stop comes.
      {
        Pair p = makePair();
        BlockRecorder block;
        ASSERT_TRUE(SendAll(p.client.Get(), c.wire));
        std::thread reader([&] { block.Read(*p.server); });
        EXPECT_TRUE(nettest::WaitUntil([&] { return block.Size() == 7; }));
        p.server->Interrupt();
        reader.join();
        EXPECT_TRUE(block.Failed());
        EXPECT_FALSE(block.Ended());
        EXPECT_FALSE(p.server->CheckOpen());
      }
      // The stop comes first, with bytes still unread.
      {
        Pair p = makePair();
        BlockRecorder block;
        ASSERT_TRUE(SendAll(p.client.Get(), c.wire));
        p.server->Interrupt();
        block.Read(*p.server);
        EXPECT_TRUE(block.Failed());
        EXPECT_FALSE(block.Ended());
      }
    }
  }
}

// For InterruptIfIdle: every connection was accepted after the first, and
// before the second, so a new one counts as within or past its grace.
const auto kLongAgo = std::chrono::steady_clock::time_point{};
const auto kFarAhead = std::chrono::steady_clock::now() + std::chrono::hours(24);

TEST(Connection, IdleBetweenRequestsInsideFromTheFirstByte) {
  using Next = Connection::Next;
  Pair p = TcpPair();
  EXPECT_EQ(p.server->LookForRequest(), Next::kNew);
  EXPECT_FALSE(p.server->InterruptIfIdle(kLongAgo)) << "a new connection within its grace";

  ASSERT_TRUE(SendAll(p.client.Get(), "one\ntwo\n"));
  EXPECT_EQ(p.server->ReadLine(), u"one");
  EXPECT_FALSE(p.server->InterruptIfIdle(kFarAhead)) << "inside a request once its bytes have been read";
  EXPECT_EQ(p.server->LookForRequest(), Next::kBegun) << "the next request is buffered already";
  EXPECT_FALSE(p.server->InterruptIfIdle(kFarAhead));
  EXPECT_EQ(p.server->ReadLine(), u"two");

  // Bytes waiting on the socket, not read yet, have begun a request too.
  ASSERT_TRUE(SendAll(p.client.Get(), "three\n"));
  ASSERT_TRUE(nettest::WaitUntil([&] { return p.server->LookForRequest() == Next::kBegun; }));
  EXPECT_FALSE(p.server->InterruptIfIdle(kFarAhead));
  EXPECT_EQ(p.server->ReadLine(), u"three");

  EXPECT_EQ(p.server->LookForRequest(), Next::kIdle);
  EXPECT_TRUE(p.server->InterruptIfIdle(kLongAgo)) << "idle, whatever its age";
  EXPECT_FALSE(p.server->InterruptIfIdle(kLongAgo)) << "interrupted once";
  EXPECT_EQ(p.server->LookForRequest(), Next::kClosed);
  // Bytes that come after the interrupt begin no request.
  SendAll(p.client.Get(), "four\n");
  EXPECT_THROW(p.server->ReadLine(), idx::Error);
  EXPECT_EQ(RecvUntilClose(p.client.Get()), "");
}

TEST(Connection, AnIdleConnectionHoldsNoInputBuffer) {
  Pair p = TcpPair();
  EXPECT_EQ(p.server->InputCapacity(), 0u) << "new";
  // A request longer than the first read after the wait, and the start of
  // the next one.
  const std::string line = Repeat('a', Connection::kFirstReadBytes + 100);
  ASSERT_TRUE(SendAll(p.client.Get(), line + "\nnext"));
  EXPECT_EQ(p.server->ReadLine(), std::u16string(line.begin(), line.end()));
  EXPECT_EQ(p.server->LookForRequest(), Connection::Next::kBegun);
  EXPECT_GT(p.server->InputCapacity(), 0u) << "the next request is buffered";
  ASSERT_TRUE(SendAll(p.client.Get(), "\n"));
  EXPECT_EQ(p.server->ReadLine(), u"next");
  EXPECT_EQ(p.server->LookForRequest(), Connection::Next::kIdle);
  EXPECT_EQ(p.server->InputCapacity(), 0u) << "idle";
  ASSERT_TRUE(SendAll(p.client.Get(), "after\n"));
  EXPECT_EQ(p.server->ReadLine(), u"after");
}

TEST(Connection, ANewConnectionPastItsGraceCountsAsIdle) {
  Pair p = TcpPair();
  EXPECT_EQ(p.server->LookForRequest(), Connection::Next::kNew);
  EXPECT_TRUE(p.server->InterruptIfIdle(kFarAhead));
  SendAll(p.client.Get(), "late\n");
  EXPECT_THROW(p.server->ReadLine(), idx::Error);
}

TEST(Connection, LookForRequestSeesTheClientsClose) {
  Pair p = TcpPair();
  ASSERT_TRUE(SendAll(p.client.Get(), "last\n"));
  nettest::ShutdownSend(p.client.Get());
  EXPECT_EQ(p.server->LookForRequest(), Connection::Next::kBegun) << "a request sent before the close";
  EXPECT_EQ(p.server->ReadLine(), u"last");
  EXPECT_EQ(p.server->LookForRequest(), Connection::Next::kClosed);
}

TEST(Connection, LookingAtTheBufferOnlyLeavesTheSocketToTheNextRead) {
  using Next = Connection::Next;
  using Look = Connection::Look;
  Pair p = TcpPair();
  ASSERT_TRUE(SendAll(p.client.Get(), "one\n"));
  EXPECT_EQ(p.server->LookForRequest(Look::kBufferOnly), Next::kNew);
  EXPECT_EQ(p.server->ReadLine(), u"one");
  ASSERT_TRUE(SendAll(p.client.Get(), "two\n"));
  EXPECT_EQ(p.server->LookForRequest(Look::kBufferOnly), Next::kIdle);
  EXPECT_EQ(p.server->ReadLine(), u"two");
  nettest::ShutdownSend(p.client.Get());
  EXPECT_EQ(p.server->LookForRequest(Look::kBufferOnly), Next::kIdle) << "the close is not looked for";
  try {
    p.server->ReadLine();
    ADD_FAILURE() << "read a line after the close";
  } catch (const idx::Error& e) {
    EXPECT_STREQ(e.what(), "Connection closed by the client");
  }
  EXPECT_EQ(p.server->LookForRequest(Look::kBufferOnly), Next::kClosed) << "once seen, the close counts";
}

TEST(Connection, AnIdleInterruptAndArrivingBytesNeverBothWin) {
  // A graceful stop closes an idle (or long silent) connection just as its
  // next request arrives: either the interrupt wins and the read fails, or the request
  // has begun and the interrupt leaves it alone. Never a request that
  // begins and is then cut off, nor an idle connection left open.
  for (int i = 0; i < 300; ++i) {
    Pair p = UnixPair();
    // Odd rounds: idle after a request; even rounds: new, past its grace.
    if (i % 2 == 1) {
      SendAll(p.client.Get(), "first\n");
      p.server->ReadLine();
    }
    ASSERT_EQ(p.server->LookForRequest(), i % 2 == 1 ? Connection::Next::kIdle : Connection::Next::kNew);
    std::atomic<bool> read{false};
    std::thread reader([&] {
      try {
        p.server->ReadLine();
        read = true;
      } catch (const idx::Error&) {
      }
    });
    SendAll(p.client.Get(), "x\n");
    const bool interrupted = p.server->InterruptIfIdle(kFarAhead);
    reader.join();
    ASSERT_NE(interrupted, read.load()) << "round " << i;
  }
}

// The host's calls, but every receive takes at most one byte: a header that
// arrives split at every possible point.
class OneByteEnv final : public net::SocketEnv {
 public:
  ssize_t Recv(net::SocketFd fd, void* buf, size_t n, int flags) override {
    return SysRecv(fd, buf, n < 1 ? n : 1, flags);
  }
};

std::string V2Header(unsigned char command, unsigned char family, const std::string& body) {
  std::string h = Bytes("\r\n\r\n\0\r\nQUIT\n");
  h += static_cast<char>(0x20 | command);
  h += static_cast<char>(family);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xFF);
  return h + body;
}

TEST(Connection, ProxyHeaderNamesTheClientAndLeavesTheRequest) {
  // Source 10.1.2.3:12345, destination 192.168.0.1:6319.
  const std::string v4 = Bytes("\x0a\x01\x02\x03\xc0\xa8\x00\x01\x30\x39\x18\xef");
  std::string v6(36, '\0');
  v6[0] = '\x20', v6[1] = '\x01', v6[2] = '\x0d', v6[3] = '\xb8', v6[15] = '\x07', v6[31] = '\x01';
  const struct {
    const char* label;
    std::string header;
    const char* peer;
  } cases[] = {
      {"v1", "PROXY TCP4 10.1.2.3 192.168.0.1 12345 6319\r\n", "10.1.2.3"},
      {"v1 IPv6", "PROXY TCP6 2001:db8::7 ::1 12345 6319\r\n", "2001-db8--7"},
      {"v1 UNKNOWN keeps the connection's address", "PROXY UNKNOWN\r\n", "127.0.0.1"},
      {"v2", V2Header(1, 0x11, v4), "10.1.2.3"},
      {"v2 IPv6", V2Header(1, 0x21, v6), "2001-db8--7"},
      {"v2 LOCAL keeps the connection's address", V2Header(0, 0x11, v4), "127.0.0.1"},
  };
  OneByteEnv oneByte;
  for (const auto& c : cases) {
    for (net::SocketEnv* env : {&net::SocketEnv::Default(), static_cast<net::SocketEnv*>(&oneByte)}) {
      SCOPED_TRACE(std::string(c.label) + (env == &oneByte ? ", a byte per read" : ", as it comes"));
      Pair p = LocalPair(*env);
      std::string peer;
      std::u16string line;
      const Outcome o = Exchange(p, c.header + "PROXY line\nrest", false, [&](Connection& conn) {
        conn.ReadProxyHeader();
        peer = conn.PeerAddress();
        line = conn.ReadLine();
      });
      EXPECT_FALSE(o.error.has_value()) << *o.error;
      EXPECT_EQ(peer, c.peer);
      EXPECT_EQ(line, u"PROXY line") << "the bytes after the header are the request's";
    }
  }
}

TEST(Connection, ProxyHeaderFailures) {
  const struct {
    const char* label;
    std::string wire;
    bool halfClose;
  } cases[] = {
      {"no header", "2\n7x64\n", false},
      {"malformed v1", "PROXY TCP4 10.1.2.3 192.168.0.1 12345\r\n", false},
      {"v1 over 107 bytes", "PROXY TCP6 " + std::string(120, '1'), false},
      {"v2 over the limit", V2Header(1, 0x11, std::string(5000, '\0')), false},
      {"closed inside the header", "PROXY TCP4 10.1.2.3 ", true},
      {"closed before a byte", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Pair p = UnixPair();
    const Outcome o = Exchange(p, c.wire, c.halfClose, [](Connection& conn) { conn.ReadProxyHeader(); });
    EXPECT_FALSE(o.hung);
    EXPECT_TRUE(o.error.has_value());
    EXPECT_EQ(p.server->PeerAddress(), "127.0.0.1");
  }
}

}  // namespace
}  // namespace net
