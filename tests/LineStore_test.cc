#include "index/LineStore.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "IndexTestSupport.h"
#include "ReferenceLines.h"
#include "base/Error.h"
#include "base/Unicode.h"
#include "index/CodePage.h"
#include "index/HardwareIndex.h"
#include "index/TextFile.h"

namespace idx {
namespace {

using test::ErrorMessage;
using test::Find;
using test::ReferenceLines;
using test::ShortReadEnv;
using test::Text;
using test::Utf16;

using Lines = std::vector<std::u16string>;

TEST(LineStore, KeepsLinesExactly) {
  const LineStore store = LineStore::FromText(u"  a  \r\n\r\n\tb=1=2\n\rc\r");
  ASSERT_EQ(store.Count(), 5);
  const Lines want{u"  a  ", u"", u"\tb=1=2", u"", u"c"};
  for (int64_t i = 0; i < store.Count(); ++i)
    EXPECT_EQ(Text(store.Line(i)), want[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(Text(store.Value(2)), u"1=2");
  EXPECT_EQ(Text(store.Value(0)), u"");
  EXPECT_EQ(Text(store.Value(-1)), u"");
  EXPECT_EQ(LineStore::FromText(u"").Count(), 0);
  EXPECT_EQ(LineStore().Count(), 0);
}

TEST(LineStore, OutOfRange) {
  const LineStore store = LineStore::FromText(u"a\r\nb\r\n");
  EXPECT_EQ(ErrorMessage([&] { store.Line(2); }), "List index out of bounds (2)");
  EXPECT_EQ(ErrorMessage([&] { store.Line(-1); }), "List index out of bounds (-1)");
  EXPECT_EQ(ErrorMessage([&] { store.Value(5); }), "List index out of bounds (5)");
  EXPECT_EQ(ErrorMessage([&] { LineStore().Line(0); }), "List index out of bounds (0)");
  EXPECT_EQ(Text(LineStore().Value(-1)), u"");
}

TEST(LineStore, ManyLinesOfVaryingLength) {
  // Lines are packed in place over their terminators; a long text with
  // every kind of break checks that no line overwrites a later one.
  std::u16string text;
  Lines want;
  static const char16_t* const breaks[] = {u"\r\n", u"\n", u"\r"};
  for (int i = 0; i < 20000; ++i) {
    std::u16string line(static_cast<size_t>(i * 37 % 301), static_cast<char16_t>(u'a' + i % 26));
    line += FromUtf8(std::to_string(i));
    text += line;
    text += breaks[i % 3];
    want.push_back(line);
  }
  const LineStore store = LineStore::FromText(text);
  ASSERT_EQ(store.Count(), static_cast<int64_t>(want.size()));
  for (int64_t i = 0; i < store.Count(); ++i)
    ASSERT_EQ(Text(store.Line(i)), want[static_cast<size_t>(i)]) << i;
}

TEST(LineStore, LinesOfOneAndTwoBytesPerCharacterSideBySide) {
  // Once one line needs 16 bits, lines that fit a byte per character are
  // still stored that way; each must read back exactly, whatever its
  // neighbours are, its value included.
  const Lines want{u"Drivers\\Files\\a.inf",
                   u"\u9a71\u52a8=\u00e9t\u00e9",
                   u"",
                   u"caf\u00e9=\u00ff",
                   u"\u0100",
                   u"x=\U0001F600",
                   u"tail"};
  std::u16string text;
  for (const auto& line : want) text += line + u"\r\n";
  const LineStore store = LineStore::FromText(text);
  ASSERT_EQ(store.Count(), static_cast<int64_t>(want.size()));
  for (int64_t i = 0; i < store.Count(); ++i)
    EXPECT_EQ(Text(store.Line(i)), want[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(Text(store.Value(1)), u"\u00e9t\u00e9");
  EXPECT_EQ(Text(store.Value(3)), u"\u00ff");
  EXPECT_EQ(Text(store.Value(5)), u"\U0001F600");
  const HardwareIndex index = HardwareIndex::FromLines(LineStore::FromText(text));
  EXPECT_EQ(Find(index, u"\u9a71\u52a8"), u"\u00e9t\u00e9");
  EXPECT_EQ(Find(index, u"CAF\u00c9"), u"\u00ff");
  EXPECT_EQ(Find(index, u"X"), u"\U0001F600");
}

TEST(LineStore, PiecesOfAnySizeGiveTheSameLines) {
  const test::TempDir dir("linestore-pieces");
  // CR alone as line end, and one long line without any: the pieces' ends
  // fall inside characters, between CR and LF, and far from any line end.
  const std::u16string chinese = u"\u9a71\u52a8\u7a0b\u5e8f";
  std::u16string longLine;
  for (int i = 0; i < 300; ++i) longLine += u"PCI\\VEN_" + chinese + FromUtf8(std::to_string(i)) + u",";
  static const char16_t* const kCrText = u"a=\u9a71\u52a8\rPCI\\VEN_8086\r\r\u7a0b\r\n\u5e8f\n\rend\u9a71";
  const struct {
    const char* label;
    std::u16string text;
    Lines lines;
  } texts[] = {
      {"CR line ends",
       kCrText,
       {u"a=\u9a71\u52a8", u"PCI\\VEN_8086", u"", u"\u7a0b", u"\u5e8f", u"", u"end\u9a71"}},
      {"one long line", longLine, {longLine}},
  };
  const CodePage gbk("GBK");
  for (const auto& t : texts) {
    std::string ansiBytes;
    gbk.Encode(t.text, ansiBytes);
    const struct {
      const char* encoding;
      std::string bytes;
    } files[] = {
        {"GBK", ansiBytes},
        {"UTF-8", "\xEF\xBB\xBF" + ToUtf8(t.text)},
        {"UTF-16LE", "\xFF\xFE" + Utf16(t.text, false)},
        {"UTF-16BE", "\xFE\xFF" + Utf16(t.text, true)},
    };
    for (const auto& f : files) {
      const std::string path = dir.Write("pieces.txt", f.bytes);
      for (size_t piece : {1, 2, 3, 4, 5, 7, 13, 4096}) {
        ShortReadEnv env(piece);
        const LineStore store = LineStore::Load(path, gbk, env);
        Lines got;
        for (int64_t i = 0; i < store.Count(); ++i) got.push_back(Text(store.Line(i)));
        EXPECT_EQ(got, t.lines) << t.label << ", " << f.encoding << ", pieces of " << piece;
      }
    }
  }
}

TEST(LineStore, LoadingIntoTheStoreAgreesWithDecodingTheWholeText) {
  const test::TempDir dir("linestore-random");
  // The store decodes the file where it was read, moving each line down
  // over the terminators before it; lines that grow when decoded (8-bit
  // text that needs two bytes per character) must never overwrite bytes
  // not yet decoded. Random files mix every kind of line, mark, break and
  // malformed byte, read in pieces of random size, and must give the lines
  // of the decoded whole text, or its error.
  static constexpr std::string_view kAtoms[] = {
      "\r\n",
      "\n",
      "\r",
      std::string_view("\0", 1),
      "PCI\\VEN_8086",
      "a",
      " ",
      "=",
      "\x80",  // CP1252: the euro sign, a line of two bytes per character
      "\xE9",  // CP1252 e acute: one byte; GBK: a lead byte
      "\xC7\xFD\xB6\xAF",
      "\xA1",
      "\xFF",
      "\xC3\xA9",
      "\xE9\xA9\xB1",
      "\xF0\x9F\x98\x80",
      "\xC3",
  };
  static const char* const kMarks[] = {"", "", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"};
  const CodePage pages[] = {CodePage("CP1252"), CodePage("GBK"), CodePage("UTF-8")};
  uint64_t seed = 20190521;
  auto next = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  for (int round = 0; round < 400; ++round) {
    const CodePage& ansi = pages[next(3)];
    std::string bytes = kMarks[next(5)];
    // Mostly short files; some long enough for many pieces, and some with a
    // long line of two-byte characters first, which outgrows the headroom.
    const size_t atoms = round % 50 == 0 ? 40000 : next(200);
    if (round % 7 == 0) {
      bytes += "\x80";
      bytes += std::string(next(3000), 'w');
      bytes += "\xC7\xFD\r\n";
    }
    for (size_t i = 0; i < atoms; ++i) {
      const size_t pick = next(100);
      // NUL and the malformed atoms rarely, so most files have many lines.
      const size_t atom = pick < 2 ? 3 : pick < 60 ? 4 + next(4) : pick < 80 ? next(3) : 8 + next(9);
      bytes += kAtoms[atom];
    }
    const std::string path = dir.Write("random.txt", bytes);
    std::string wantError;
    Lines want;
    try {
      want = ReferenceLines(LoadText(path, ansi));
    } catch (const Error& e) {
      wantError = e.what();
    }
    const size_t piece = next(4) == 0 ? 1 + next(7) : size_t{1} << 20;
    ShortReadEnv env(piece);
    std::string gotError;
    Lines got;
    try {
      const LineStore store = LineStore::Load(path, ansi, env);
      for (int64_t i = 0; i < store.Count(); ++i) got.push_back(Text(store.Line(i)));
    } catch (const Error& e) {
      gotError = e.what();
    }
    ASSERT_EQ(gotError, wantError) << "round " << round;
    ASSERT_EQ(got, want) << "round " << round << ", " << ansi.Name() << ", pieces of " << piece;
  }
}

}  // namespace
}  // namespace idx
