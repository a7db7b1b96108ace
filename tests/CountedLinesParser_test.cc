// The counted line list read incrementally from the input buffer: the same
// result however the bytes are cut into feeds, and the same result as the
// blocking Connection reading them.
#include "net/CountedLinesParser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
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
using Lines = std::vector<std::u16string>;
using Status = CountedLinesParser::Status;

constexpr size_t kAmpleCap = 16u << 20;
const std::string kNextRequest = "1\r\nnext\r\n";

struct Outcome {
  Status status = Status::kNeedMore;
  Lines lines;         // when done
  std::string reason;  // when invalid
  std::string rest;    // the input left after the list, when done
  size_t held = 0;     // what the request's reservation holds in the end
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  static const char* const kNames[] = {"need more", "done", "invalid"};
  *os << kNames[static_cast<int>(o.status)] << ", " << o.lines.size() << " lines, reason \"" << o.reason
      << "\", " << o.rest.size() << " bytes left, " << o.held << " bytes held";
}

struct Case {
  std::string label;
  std::string wire;
  bool close = false;                         // the client closes after the wire
  Lines lines;                                // the list, when it is read
  std::string reason;                         // why the bytes are refused; empty when the list is read
  std::optional<size_t> held = std::nullopt;  // what the reservation holds in the end, where the case says
  size_t cap = kAmpleCap;
  size_t budget = SIZE_MAX;
};

size_t Held(const Lines& lines) {
  size_t held = 0;
  for (const auto& line : lines) held += Connection::LineMemory(line.size());
  return held;
}

// A list read whole, a following request behind it.
Case Reads(std::string label, std::string wire, Lines lines) {
  const size_t held = Held(lines);
  return {std::move(label), wire + kNextRequest, false, std::move(lines), "", held};
}

Case Refuses(std::string label, std::string wire, std::string reason, bool close = false) {
  return {std::move(label), std::move(wire), close, {}, std::move(reason)};
}

Outcome Expected(const Case& c) {
  Outcome o;
  o.status = c.reason.empty() ? Status::kDone : Status::kInvalid;
  o.lines = c.lines;
  o.reason = c.reason;
  if (c.reason.empty()) o.rest = kNextRequest;
  return o;
}

// Feeds the pieces, each appended to the input, then ends the input when
// the case says the client closes.
Outcome Parse(const Case& c, const Pieces& pieces) {
  RequestMemoryBudget budget(c.budget);
  RequestMemoryBudget::Reservation memory(budget, c.cap);
  CountedLinesParser parser;
  Buffer input;
  Outcome o;
  for (std::string_view piece : pieces) {
    input.Append(piece.data(), piece.size());
    o.status = parser.Feed(input, memory);
  }
  if (c.close) o.status = parser.Finish();
  if (o.status == Status::kDone) {
    o.lines = parser.List().Lines();
    o.rest = std::string(input.View());
  }
  o.reason = parser.Reason();
  o.held = memory.Held();
  EXPECT_EQ(budget.InUse(), o.held);
  return o;
}

// The same bytes read by the blocking Connection; `next` is the line it
// reads after the list.
Outcome ReadBlocking(const Case& c, std::u16string& next) {
  RequestMemoryBudget budget(c.budget);
  RequestMemoryBudget::Reservation memory(budget, c.cap);
  framingtest::ReceivedBytes received = framingtest::ConnectionThatReceived(c.wire);
  idx::TextList list;
  Outcome o;
  try {
    received.connection->ReadCountedLines(list, memory);
    o.status = Status::kDone;
    o.lines = list.Lines();
    next = framingtest::NextLine(*received.connection);
  } catch (const idx::Error& e) {
    o.status = Status::kInvalid;
    o.reason = e.what();
  }
  o.held = memory.Held();
  return o;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// n lines "L0", "L1", ... with LF endings, and the list they read as.
std::string NumberedLines(int n, Lines* lines) {
  std::string wire;
  for (int i = 0; i < n; ++i) {
    const std::string line = "L" + std::to_string(i);
    wire += line + "\n";
    lines->push_back(WireToText(line));
  }
  return wire;
}

std::vector<Case> ReadCases() {
  Lines numbered258, numbered10;
  const std::string wire258 = NumberedLines(258, &numbered258);
  const std::string wire10 = NumberedLines(10, &numbered10);
  return {
      Reads("positive count, CR LF", "3\r\nalpha\r\nbeta\r\ngamma\r\n", {u"alpha", u"beta", u"gamma"}),
      Reads("positive count, LF only", "2\nx\ny\n", {u"x", u"y"}),
      Reads("count with leading blanks and a sign", "  +2\r\na\r\nb\r\n", {u"a", u"b"}),
      Reads("hexadecimal count", "$2\r\na\r\nb\r\n", {u"a", u"b"}),
      Reads("hexadecimal count of 32 ones is -1: a raw count follows", "0xFFFFFFFF\r\n" + Be32(1) + "h\n",
            {u"h"}),
      Reads("zero count reads nothing more", "0\r\n", {}),
      Reads("minus one, then the raw count", "-1\r\n" + Be32(2) + "p\r\nq\r\n", {u"p", u"q"}),
      Reads("any negative count, then the raw count", "-9\r\n" + Be32(1) + "r\n", {u"r"}),
      Reads("most negative count, then the raw count", "-2147483648\r\n" + Be32(1) + "s\n", {u"s"}),
      Reads("raw count zero", "-1\r\n" + Be32(0), {}),
      Reads("raw count negative reads no lines", "-1\r\n" + Be32(-5), {}),
      Reads("raw count is big-endian", "-1\r\n" + Bytes("\0\0\x01\x02") + wire258, numbered258),
      Reads("raw count bytes that hold an LF are no line", "-1\r\n" + Be32(10) + wire10, numbered10),
      Reads("empty lines", "3\r\n\r\n\n\r\n", {u"", u"", u""}),
      Reads("only the CR right before the LF is dropped", "4\r\nA\r\r\nB\rC\n\rD\r\nE\r \n",
            {u"A\r", u"B\rC", u"\rD", u"E\r "}),
      Reads("bytes beyond ASCII become U+FFFD, the rest stays",
            Bytes("2\r\n\x80\xff\xe4\xb8\xad\r\nca\xe9 \x7f\x01\x00z\r\n"),
            {u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", std::u16string(u"ca\uFFFD \x7f\x01\0z", 8)}),
      Reads("16383 text bytes and CR LF", "1\r\n" + Repeat('a', 16383) + "\r\n",
            {std::u16string(16383, u'a')}),
      Reads("16384 text bytes and LF", "1\r\n" + Repeat('b', 16384) + "\n", {std::u16string(16384, u'b')}),
  };
}

std::vector<Case> RefusedCases() {
  const std::string closed = "Connection closed by the client";
  return {
      Refuses("count not an integer", "abc\r\nx\r\n", "'abc' is not a valid integer value"),
      Refuses("count with a trailing blank", "2 \r\na\r\nb\r\n", "'2 ' is not a valid integer value"),
      Refuses("empty count line", "\r\na\r\n", "'' is not a valid integer value"),
      Refuses("count beyond 32 bits", "2147483648\r\na\r\n", "'2147483648' is not a valid integer value"),
      Refuses("non-ASCII digit in the count", "\xef\xbc\x91\r\na\r\n",
              "'\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd' is not a valid integer value"),
      Refuses("16384 text bytes and CR LF", "1\r\n" + Repeat('a', 16384) + "\r\n", "Line too long"),
      Refuses("16385 text bytes and LF", "1\r\n" + Repeat('a', 16385) + "\n", "Line too long"),
      Refuses("an endless line fails without waiting for its end", "1\r\n" + Repeat('a', 16385),
              "Line too long"),
      Refuses("over-long count line", Repeat('1', 16385) + "\n", "Line too long"),
      Refuses("close right away", "", closed, true),
      Refuses("close before the count's LF", "3", closed, true),
      Refuses("close before all lines", "3\r\na\r\nb\r\n", closed, true),
      Refuses("close before a line's LF", "1\r\nabc", closed, true),
      Refuses("close before a line's LF, after a CR", "1\r\nabc\r", closed, true),
      Refuses("close before the 4 raw count bytes", "-1\r\n" + std::string(3, '\0'), closed, true),
      Refuses("close before all raw-count lines", "-1\r\n" + Be32(2) + "a\n", closed, true),
  };
}

// Two bytes a code unit and the per-line overhead, whatever the wire spends
// on it: a dropped CR costs nothing, a byte beyond ASCII is one unit. A list
// holding exactly what the cap or the budget allows is read; one byte less
// refuses the line that does not fit, which is not charged.
std::vector<Case> MemoryCases() {
  const std::string wire = "4\r\n\r\nabc\r\n" + Repeat('x', 16383) + "\r\ncaf\xe9\n";
  const Lines lines = {u"", u"abc", std::u16string(16383, u'x'), u"caf\uFFFD"};
  const size_t held = Held(lines);
  const size_t lastLine = Connection::LineMemory(4);
  const size_t emptyLine = Connection::LineMemory(0);
  Case exactCap = Reads("exactly the cap", wire, lines);
  exactCap.cap = held;
  Case exactBudget = Reads("exactly the budget", wire, lines);
  exactBudget.budget = held;
  return {
      exactCap,
      exactBudget,
      {"one byte over the cap", wire, false, {}, "Request too large", held - lastLine, held - 1},
      {"one byte over the budget",
       wire,
       false,
       {},
       "Too much request memory in use",
       held - lastLine,
       kAmpleCap,
       held - 1},
      // Empty lines are the cheapest way to announce a huge list: the
      // largest count is cut off once the list would pass its reservation.
      {"the largest count of empty lines stops at the cap",
       "-1\r\n" + Be32(INT32_MAX) + Repeat('\n', 5),
       false,
       {},
       "Request too large",
       3 * emptyLine,
       3 * emptyLine + emptyLine - 1},
  };
}

void CheckEveryFeeding(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome whole = Parse(c, {c.wire});
    Outcome want = Expected(c);
    want.held = c.held.value_or(whole.held);
    ASSERT_EQ(whole, want);
    framingtest::ForEachFeeding(c.wire, [&](const std::string& how, const Pieces& pieces) {
      EXPECT_EQ(Parse(c, pieces), whole) << how;
    });
  }
}

TEST(CountedLinesParser, ReadsListsFedInAnyPieces) { CheckEveryFeeding(ReadCases()); }

TEST(CountedLinesParser, RefusesBadOrCutInputFedInAnyPieces) { CheckEveryFeeding(RefusedCases()); }

TEST(CountedLinesParser, ChargesEveryLineToTheReservation) { CheckEveryFeeding(MemoryCases()); }

TEST(CountedLinesParser, ReadsAsTheBlockingConnectionReads) {
  for (const auto& cases : {ReadCases(), RefusedCases(), MemoryCases()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const Outcome parsed = Parse(c, {c.wire});
      std::u16string next;
      Outcome blocking = ReadBlocking(c, next);
      if (parsed.status == Status::kDone) {
        // Both leave the same bytes for the next request.
        EXPECT_EQ(next, framingtest::FirstLine(parsed.rest));
        blocking.rest = parsed.rest;
      }
      EXPECT_EQ(parsed, blocking);
    }
  }
}

TEST(CountedLinesParser, ResetStartsTheNextRequestAfresh) {
  // A list read, then one cut short in the middle of a line: after each
  // Reset the parser reads a request from its first byte.
  RequestMemoryBudget budget(SIZE_MAX);
  RequestMemoryBudget::Reservation memory(budget, kAmpleCap);
  CountedLinesParser parser;
  Buffer input;
  input.Append(std::string_view("1\r\nfirst\r\n2\r\nsec"));
  ASSERT_EQ(parser.Feed(input, memory), Status::kDone);
  EXPECT_EQ(parser.List().Lines(), Lines{u"first"});
  parser.Reset();
  EXPECT_EQ(parser.Feed(input, memory), Status::kNeedMore);
  EXPECT_EQ(parser.Finish(), Status::kInvalid);
  parser.Reset();
  Buffer next;
  next.Append(std::string_view("1\nx\n"));
  ASSERT_EQ(parser.Feed(next, memory), Status::kDone);
  EXPECT_EQ(parser.List().Lines(), Lines{u"x"});
  EXPECT_EQ(parser.Reason(), "");
}

}  // namespace
}  // namespace net
