// The counted byte block read incrementally from the input buffer: the same
// bytes handed on however the input is cut into feeds, never held back, and
// the same result as the blocking Connection reading them.
#include "net/ByteBlockParser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "FramingTestSupport.h"
#include "NetTestSupport.h"
#include "base/Error.h"
#include "net/Connection.h"

namespace net {
namespace {

using framingtest::Bytes;
using framingtest::Pieces;
using nettest::Be32;
using Status = ByteBlockParser::Status;

const std::string kNextRequest = "2\r\nhi";

// What the sink heard, in order, and whether it was ever used wrongly: a
// write before the announcement or an empty one.
class RecordingSink final : public ByteSink {
 public:
  void Announce(int64_t length) override { announced.push_back(length); }
  void Write(const char* data, size_t size) override {
    if (announced.empty() || size == 0) misused = true;
    bytes.append(data, size);
  }
  std::vector<int64_t> announced;
  std::string bytes;
  bool misused = false;
};

struct Outcome {
  Status status = Status::kNeedMore;
  std::vector<int64_t> announced;
  std::string bytes;   // what the sink received
  std::string reason;  // when invalid
  std::string rest;    // the input left after the block, when done
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  static const char* const kNames[] = {"need more", "done", "invalid"};
  *os << kNames[static_cast<int>(o.status)] << ", announced";
  for (int64_t a : o.announced) *os << " " << a;
  *os << ", " << o.bytes.size() << " bytes, reason \"" << o.reason << "\", " << o.rest.size()
      << " bytes left";
}

struct Case {
  std::string label;
  std::string wire;
  bool close;  // the client closes after the wire
  Outcome want;
  uint64_t limit = Connection::kMaxOpenBlockBytes;
};

// A counted block read whole, a following request behind it.
Case Counted(std::string label, std::string wire, int64_t length, std::string bytes) {
  return {std::move(label),
          wire + kNextRequest,
          false,
          {Status::kDone, {length}, std::move(bytes), "", kNextRequest}};
}

// A block that runs until the client closes.
Case UntilClose(std::string label, std::string wire, std::string bytes) {
  return {std::move(label), std::move(wire), true, {Status::kDone, {-1}, std::move(bytes), "", ""}};
}

Case Refused(std::string label, std::string wire, bool close, std::string reason,
             std::vector<int64_t> announced = {}, std::string bytes = "") {
  return {std::move(label),
          std::move(wire),
          close,
          {Status::kInvalid, std::move(announced), std::move(bytes), std::move(reason), ""}};
}

// Feeds the pieces, each appended to the input, then ends the input when
// the case says the client closes. Once the block's length is announced,
// every feed must hand on every byte it can: none of the block stays in the
// input.
Outcome Parse(const Case& c, const Pieces& pieces) {
  RecordingSink sink;
  ByteBlockParser parser(c.limit);
  Buffer input;
  Outcome o;
  for (std::string_view piece : pieces) {
    input.Append(piece.data(), piece.size());
    o.status = parser.Feed(input, sink);
    if (o.status == Status::kNeedMore && !sink.announced.empty()) {
      EXPECT_EQ(input.ReadableBytes(), 0u) << "block bytes held back";
    }
  }
  if (c.close) o.status = parser.Finish();
  EXPECT_FALSE(sink.misused);
  o.announced = sink.announced;
  o.bytes = sink.bytes;
  o.reason = parser.Reason();
  if (o.status == Status::kDone) o.rest = std::string(input.View());
  return o;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

std::vector<Case> ReadCases() {
  const std::string raw = Bytes("a\r\n\0\xff\x80\nb");
  const std::string pattern258 = Pattern(258);
  return {
      Counted("positive length", "5\r\nhello", 5, "hello"),
      Counted("hexadecimal length", "x5\nhello", 5, "hello"),
      Counted("bytes are never converted", "8\r\n" + raw, 8, raw),
      Counted("zero length", "0\r\n", 0, ""),
      Counted("minus one, raw length", "-1\r\n" + Be32(3) + "abc", 3, "abc"),
      Counted("minus one, raw length holding an LF byte", "-1\r\n" + Be32(10) + "0123456789", 10,
              "0123456789"),
      Counted("minus one, raw length is big-endian", "-1\r\n" + Bytes("\0\0\x01\x02") + pattern258, 258,
              pattern258),
      Counted("minus one, zero raw length", "-1\r\n" + Be32(0), 0, ""),
      UntilClose("minus one, negative raw length", "-1\r\n" + Be32(-1) + "to the end\r\n", "to the end\r\n"),
      UntilClose("minus one, most negative raw length", "-1\r\n" + Be32(INT32_MIN) + raw, raw),
      UntilClose("minus two", "-2\r\nall\r\nof it" + raw, "all\r\nof it" + raw),
      UntilClose("minus five", "-5\r\n" + raw, raw),
      UntilClose("most negative count", "-2147483648\r\nxyz", "xyz"),
      UntilClose("nothing before the close", "-5\r\n", ""),
  };
}

std::vector<Case> RefusedCases() {
  const std::string closed = "Connection closed by the client";
  return {
      Refused("count not an integer", "five\r\nhello", false, "'five' is not a valid integer value"),
      Refused("over-long count line", std::string(16385, '0') + "\n", false, "Line too long"),
      Refused("a count line without end fails without waiting for its end", std::string(16385, '0'), false,
              "Line too long"),
      Refused("close right away", "", true, closed),
      Refused("close before the count's LF", "-2", true, closed),
      Refused("close right after the count", "3\r\n", true, closed, {3}),
      Refused("close before all bytes", "5\r\nabc", true, closed, {5}, "abc"),
      Refused("close before the 4 raw length bytes", "-1\r\n" + std::string(2, '\0'), true, closed),
      Refused("close before all bytes of a raw length", "-1\r\n" + Be32(4) + "ab", true, closed, {4}, "ab"),
  };
}

// A block run until the close holds at most the limit; the first byte
// beyond it fails the block, whether or not the close follows. A counted
// block is bounded by its count alone.
std::vector<Case> LimitCases() {
  const std::string ten = "0123456789";
  std::vector<Case> cases = {
      UntilClose("until close, exactly the limit", "-2\r\n" + ten, ten),
      Refused("until close, one byte over the limit", "-2\r\n" + ten + "!", false, "Block too large", {-1},
              ten),
      Refused("negative raw length, one byte over the limit", "-1\r\n" + Be32(-1) + ten + "!", false,
              "Block too large", {-1}, ten),
      Counted("a counted block over the limit", "11\r\n" + ten + "!", 11, ten + "!"),
  };
  for (Case& c : cases) c.limit = ten.size();
  return cases;
}

void CheckEveryFeeding(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(Parse(c, {c.wire}), c.want);
    framingtest::ForEachFeeding(c.wire, [&](const std::string& how, const Pieces& pieces) {
      EXPECT_EQ(Parse(c, pieces), c.want) << how;
    });
  }
}

TEST(ByteBlockParser, HandsOnBlocksFedInAnyPieces) { CheckEveryFeeding(ReadCases()); }

TEST(ByteBlockParser, RefusesBadOrCutInputFedInAnyPieces) { CheckEveryFeeding(RefusedCases()); }

TEST(ByteBlockParser, BlocksUntilTheCloseAreBounded) { CheckEveryFeeding(LimitCases()); }

TEST(ByteBlockParser, ReadsAsTheBlockingConnectionReads) {
  for (const auto& cases : {ReadCases(), RefusedCases()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const Outcome parsed = Parse(c, {c.wire});
      framingtest::ReceivedBytes received = framingtest::ConnectionThatReceived(c.wire);
      RecordingSink sink;
      Outcome blocking;
      try {
        received.connection->ReadByteBlock(sink);
        blocking.status = Status::kDone;
        // Both leave the same bytes for the next request.
        EXPECT_EQ(framingtest::NextLine(*received.connection), framingtest::FirstLine(parsed.rest));
        blocking.rest = parsed.rest;
      } catch (const idx::Error& e) {
        blocking.status = Status::kInvalid;
        blocking.reason = e.what();
      }
      blocking.announced = sink.announced;
      blocking.bytes = sink.bytes;
      EXPECT_EQ(parsed, blocking);
    }
  }
}

TEST(ByteBlockParser, ASinkThatRefusesTheBlockEndsIt) {
  class RefusingSink final : public ByteSink {
   public:
    void Announce(int64_t) override { throw idx::Error("Upload refused"); }
    void Write(const char*, size_t) override { ADD_FAILURE() << "a refused block was written"; }
  } sink;
  ByteBlockParser parser;
  Buffer input;
  input.Append(std::string_view("5\r\nhel"));
  EXPECT_THROW(parser.Feed(input, sink), idx::Error);
  input.Append(std::string_view("lo"));
  EXPECT_EQ(parser.Feed(input, sink), Status::kInvalid);
  EXPECT_EQ(parser.Finish(), Status::kInvalid);
}

TEST(ByteBlockParser, ResetStartsTheNextRequestAfresh) {
  // A block read, then one cut short in its count line: after each Reset
  // the parser reads a request from its first byte.
  ByteBlockParser parser;
  RecordingSink first, second, third;
  Buffer input;
  input.Append(std::string_view("3\r\nabc12"));
  ASSERT_EQ(parser.Feed(input, first), Status::kDone);
  EXPECT_EQ(first.bytes, "abc");
  parser.Reset();
  EXPECT_EQ(parser.Feed(input, second), Status::kNeedMore);
  EXPECT_EQ(parser.Finish(), Status::kInvalid);
  parser.Reset();
  Buffer next;
  next.Append(std::string_view("2\nxy"));
  ASSERT_EQ(parser.Feed(next, third), Status::kDone);
  EXPECT_EQ(third.announced, std::vector<int64_t>{2});
  EXPECT_EQ(third.bytes, "xy");
  EXPECT_EQ(parser.Reason(), "");
}

}  // namespace
}  // namespace net
