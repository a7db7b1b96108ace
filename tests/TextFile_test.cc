#include "index/TextFile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Error.h"
#include "index/LineStore.h"
#include "index/TextList.h"
#include "index/TextRules.h"

namespace idx {
namespace {

using test::ErrorMessage;
using namespace std::string_literals;

using Lines = std::vector<std::u16string>;

// A copy of a stored line, whatever view type the store hands out.
template <class View>
std::u16string Text(const View& view) {
  std::u16string out;
  for (size_t i = 0; i < view.size(); ++i) out += view[i];
  return out;
}

// A fresh directory per test, removed with everything in it afterwards.
class TextFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) { return tmp_.Write(name, bytes); }

  // Loads through both list kinds and checks that they agree.
  Lines Load(const std::string& path, const CodePage& ansi) {
    TextList list;
    list.LoadFromFile(path, ansi);
    const LineStore store = LineStore::Load(path, ansi);
    Lines fromStore;
    for (int64_t i = 0; i < store.Count(); ++i) fromStore.push_back(Text(store.Line(i)));
    EXPECT_EQ(list.Lines(), fromStore) << path;
    return list.Lines();
  }

  test::TempDir tmp_{"textfile-test"};
  const std::string& dir_ = tmp_.Path();
};

std::string Utf16(std::u16string_view text, bool bigEndian) {
  std::string out;
  for (char16_t c : text) {
    const char hi = static_cast<char>(c >> 8);
    const char lo = static_cast<char>(c & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

// The host's file system, handing out reads of at most `piece` bytes (as a
// slow or network file system may), so that small pieces put their
// boundaries everywhere in the text.
class ShortReadEnv final : public Env {
 public:
  explicit ShortReadEnv(size_t piece) : piece_(piece) {}
  ssize_t Read(int fd, void* buf, size_t n) override { return SysRead(fd, buf, n < piece_ ? n : piece_); }

 private:
  size_t piece_;
};

TEST_F(TextFileTest, EveryMarkAndTheAnsiCodePageGiveTheSameLines) {
  static const struct {
    const char* ansiName;
    std::u16string text;
    Lines lines;
  } cases[] = {
      {"CP1252",
       u"Gr\u00fc\u00dfe=\u20ac5\r\nzweite Zeile\n\nende",
       {u"Gr\u00fc\u00dfe=\u20ac5", u"zweite Zeile", u"", u"ende"}},
      {"GBK",
       u"\u9a71\u52a8\u7a0b\u5e8f=2019\r\nPCI\\VEN_8086\r\n",
       {u"\u9a71\u52a8\u7a0b\u5e8f=2019", u"PCI\\VEN_8086"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ansiName);
    const CodePage ansi(c.ansiName);
    std::string ansiBytes;
    ansi.Encode(c.text, ansiBytes);
    const struct {
      const char* file;
      std::string bytes;
    } files[] = {
        {"ansi.txt", ansiBytes},
        {"utf8.txt", "\xEF\xBB\xBF" + ToUtf8(c.text)},
        {"utf16le.txt", "\xFF\xFE" + Utf16(c.text, false)},
        {"utf16be.txt", "\xFE\xFF" + Utf16(c.text, true)},
    };
    for (const auto& f : files) EXPECT_EQ(Load(Write(f.file, f.bytes), ansi), c.lines) << f.file;
  }
}

TEST_F(TextFileTest, LargeFilesInEveryEncoding) {
  // Several megabytes, so that reading in pieces cuts through characters,
  // CR LF pairs and one line longer than any piece.
  const CodePage gbk("GBK");
  Lines lines;
  std::u16string text;
  static const char16_t* const breaks[] = {u"\r\n", u"\n", u"\r"};
  for (int i = 0; i < 60000; ++i) {
    std::u16string line = FromUtf8(std::to_string(i)) + u"=";
    const int repeat = i % 13;
    for (int r = 0; r < repeat; ++r) line += (i % 3 == 0) ? u"PCI\\VEN_8086" : u"\u9a71\u52a8\u7a0b\u5e8f";
    if (i == 30000) {
      for (int r = 0; r < 400000; ++r) line += u"\u9a71a";
    }
    lines.push_back(line);
    text += line;
    if (i + 1 < 60000) text += breaks[i % 3];
  }
  std::string ansiBytes;
  gbk.Encode(text, ansiBytes);
  EXPECT_EQ(Load(Write("big-ansi.txt", ansiBytes), gbk), lines);
  EXPECT_EQ(Load(Write("big-utf8.txt", "\xEF\xBB\xBF" + ToUtf8(text)), gbk), lines);
  EXPECT_EQ(Load(Write("big-utf16le.txt", "\xFF\xFE" + Utf16(text, false)), gbk), lines);
  EXPECT_EQ(Load(Write("big-utf16be.txt", "\xFE\xFF" + Utf16(text, true)), gbk), lines);
}

TEST_F(TextFileTest, PiecesOfAnySizeGiveTheSameLines) {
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
      const std::string path = Write("pieces.txt", f.bytes);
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

// The lines of decoded text by the catalog rules, cut the plainest way:
// CR LF, LF or a lone CR ends a line, U+0000 ends the text, a final
// terminator adds no empty line.
Lines ReferenceLines(std::u16string_view text) {
  text = text.substr(0, text.find(u'\0'));
  Lines lines;
  std::u16string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r' || c == u'\n') {
      lines.push_back(std::move(line));
      line.clear();
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

TEST_F(TextFileTest, LoadingIntoTheStoreAgreesWithDecodingTheWholeText) {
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
    const std::string path = Write("random.txt", bytes);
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

TEST_F(TextFileTest, OnlyTheMarkDecidesTheEncoding) {
  const CodePage cp1252("CP1252");
  // UTF-8 text without a mark is read in the ANSI code page, byte by byte.
  EXPECT_EQ(Load(Write("nomark.txt", "\xC3\xA9"), cp1252), (Lines{u"\u00c3\u00a9"}));
  // A mark alone is an empty text; the mark itself never becomes a character.
  EXPECT_EQ(Load(Write("bom.txt", "\xEF\xBB\xBF"), cp1252), Lines{});
  EXPECT_EQ(Load(Write("bom2.txt", "\xEF\xBB\xBF\xEF\xBB\xBFx"), cp1252), (Lines{u"\ufeffx"}));
  // A supplementary character in UTF-8 becomes a surrogate pair.
  EXPECT_EQ(Load(Write("astral.txt", "\xEF\xBB\xBF\xF0\x9F\x98\x80"), cp1252), (Lines{u"\U0001F600"}));
}

TEST_F(TextFileTest, MalformedUtf8AfterMarkIsAnError) {
  static const struct {
    const char* label;
    const char* bytes;
  } cases[] = {
      {"stray continuation", "a\x80"},
      {"truncated two-byte at end", "ab\xC3"},
      {"truncated three-byte at end", "\xE9\xA9"},
      {"bad continuation", "\xE9\x41\x42"},
      {"overlong slash", "\xC0\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"invalid lead FF", "\xFF"},
      {"invalid lead F8", "\xF8\x88\x80\x80\x80"},
      {"error on a later line", "fine\r\nstill fine\r\n\xC3("},
  };
  const CodePage ansi("CP1252");
  for (const auto& c : cases) {
    const std::string path = Write("bad.txt", std::string("\xEF\xBB\xBF") + c.bytes);
    // Also when the file arrives in pieces: a sequence cut off by the end
    // of the file is an error, not a character waiting for more bytes.
    for (size_t piece : {1, 2, 3, 1 << 20}) {
      ShortReadEnv env(piece);
      EXPECT_EQ(ErrorMessage([&] { LoadText(path, ansi, env); }),
                "No mapping for the Unicode character exists in the target multi-byte code page")
          << c.label << ", pieces of " << piece;
    }
  }
  // The same bytes without a mark are read leniently.
  EXPECT_NO_THROW(LoadText(Write("lenient.txt", "a\x80\xC0\xAF"), ansi));
}

// The message stays the fixed text; the error also names the file and, when
// the store loads it, the line, counted as the store counts lines (and on
// through the text a NUL cuts off).
TEST_F(TextFileTest, MalformedUtf8IsLocatedInItsFileAndLine) {
  static const struct {
    const char* label;
    std::string bytes;
    int line;
  } cases[] = {
      {"first line", "\xFF\xFE", 1},
      {"after CR LF, LF and a lone CR", "a\r\nb\nc\rd\r\n\xC3(\r\n", 5},
      {"at the end of an unterminated last line", "a\r\nok \xE4\xB8", 2},
      {"after a NUL, on the NUL's line", "a\r\nb\0c\xFF\r\n"s, 2},
      {"after a NUL, lines further", "a\0\r\n\r\nx\ny\rz\xC0\xAF"s, 5},
  };
  const CodePage ansi("CP1252");
  const std::string kMessage =
      "No mapping for the Unicode character exists in the target multi-byte code page";
  for (const auto& c : cases) {
    const std::string path = Write("bad.txt", std::string("\xEF\xBB\xBF") + c.bytes);
    const std::string file = "file \"" + FullPath(path) + "\"";
    for (size_t piece : {1, 2, 3, 1 << 20}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
      ShortReadEnv env(piece);
      try {
        LineStore::Load(path, ansi, env);
        ADD_FAILURE() << "no error";
      } catch (const FileError& e) {
        EXPECT_EQ(e.what(), kMessage);
        EXPECT_EQ(e.Located(), kMessage + " (" + file + ", line " + std::to_string(c.line) + ")");
      }
      try {
        LoadText(path, ansi, env);
        ADD_FAILURE() << "no error";
      } catch (const FileError& e) {
        EXPECT_EQ(e.what(), kMessage);
        EXPECT_EQ(e.Located(), kMessage + " (" + file + ")");
      }
    }
  }
}

TEST_F(TextFileTest, LineBreaks) {
  static const struct {
    const char* label;
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"empty file", "", {}},
      {"CR LF", "a\r\nb\r\n", {u"a", u"b"}},
      {"LF", "a\nb\n", {u"a", u"b"}},
      {"CR", "a\rb\r", {u"a", u"b"}},
      {"LF CR is two breaks", "a\n\rb", {u"a", u"", u"b"}},
      {"mixed", "a\r\n\nb\rc\r\r\nd", {u"a", u"", u"b", u"c", u"", u"d"}},
      {"last line without terminator", "a\r\nb", {u"a", u"b"}},
      {"one terminator only", "\r\n", {u""}},
      {"final terminator adds no line", "a\r\n\r\n", {u"a", u""}},
      {"blanks kept", "  a \t\r\n \r\n", {u"  a \t", u" "}},
      {"NUL ends the text", std::string("a\r\nb\0c\r\nd", 9), {u"a", u"b"}},
      {"NUL first", std::string("\0a\r\n", 4), {}},
  };
  const CodePage ansi("CP1252");
  for (const auto& c : cases) {
    EXPECT_EQ(Load(Write("lines.txt", c.bytes), ansi), c.lines) << c.label;
  }
}

TEST_F(TextFileTest, NulEndsUtf16Text) {
  const CodePage ansi("CP1252");
  const std::string path =
      Write("nul16.txt", "\xFF\xFE" + Utf16(std::u16string(u"ab\r\nc\0d\r\ne", 10), false));
  EXPECT_EQ(Load(path, ansi), (Lines{u"ab", u"c"}));
}

TEST_F(TextFileTest, LoadReplacesTheListContents) {
  const CodePage ansi("CP1252");
  TextList list{u"old", u"lines"};
  list.LoadFromFile(Write("new.txt", "new\r\n"), ansi);
  EXPECT_EQ(list.Lines(), (Lines{u"new"}));
}

TEST_F(TextFileTest, FileThatCannotBeOpenedNamesItsFullPath) {
  const CodePage ansi("CP1252");
  // The path is shown absolute and normalized, whatever form was given,
  // with the host's own separators.
  const std::string missing =
      "Cannot open file \"" + tmp_.Path("missing.txt") + "\". No such file or directory";
  EXPECT_EQ(ErrorMessage([&] { LoadText(dir_ + "/missing.txt", ansi); }), missing);
  EXPECT_EQ(ErrorMessage([&] { LoadText(dir_ + "/sub/.././missing.txt", ansi); }), missing);
  EXPECT_EQ(ErrorMessage([&] { LineStore::Load(dir_ + "/missing.txt", ansi); }), missing);
  const std::u8string cwd = (std::filesystem::current_path() / "no_such_catalog_file.txt").u8string();
  EXPECT_EQ(ErrorMessage([&] { TextList().LoadFromFile("no_such_catalog_file.txt", ansi); }),
            "Cannot open file \"" + std::string(cwd.begin(), cwd.end()) + "\". No such file or directory");
  // A directory cannot be read as a text file either.
  EXPECT_EQ(ErrorMessage([&] { LoadText(dir_, ansi); }).rfind("Cannot open file \"" + dir_ + "\". ", 0), 0u);
}

TEST(TextList, OutOfRangeIndexes) {
  TextList list{u"a=1", u"b"};
  static const struct {
    const char* label;
    std::function<void(TextList&)> call;
    const char* message;
  } cases[] = {
      {"Get past end", [](TextList& l) { l.Get(5); }, "List index out of bounds (5)"},
      {"Get at count", [](TextList& l) { l.Get(2); }, "List index out of bounds (2)"},
      {"Get negative", [](TextList& l) { l.Get(-1); }, "List index out of bounds (-1)"},
      {"Value past end", [](TextList& l) { l.Value(7); }, "List index out of bounds (7)"},
      {"Delete past end", [](TextList& l) { l.Delete(5); }, "List index out of bounds (5)"},
      {"Delete negative", [](TextList& l) { l.Delete(-3); }, "List index out of bounds (-3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorMessage([&] { c.call(list); }), c.message) << c.label;
  EXPECT_EQ(list.Lines(), (Lines{u"a=1", u"b"}));  // failed calls change nothing
  EXPECT_EQ(list.Value(-1), u"");
  EXPECT_EQ(list.Value(-100), u"");
  EXPECT_EQ(TextList().Value(-1), u"");
}

TEST(TextList, EditingKeepsOrderAndDuplicates) {
  TextList list{u"a=1=2", u"b", u"a=1=2"};
  EXPECT_EQ(list.Value(0), u"1=2");
  EXPECT_EQ(list.Value(1), u"");
  list.Delete(1);
  list.Add(u"");
  list.Add(u"c");
  EXPECT_EQ(list.Lines(), (Lines{u"a=1=2", u"a=1=2", u"", u"c"}));
  EXPECT_EQ(list.Count(), 4);
}

TEST(TextList, TextFormBytes) {
  static const struct {
    const char* label;
    const char* codePage;
    Lines lines;
    std::string bytes;
  } cases[] = {
      {"empty list, ANSI", "CP1252", {}, ""},
      {"empty list, UTF-8 gives no mark either", "UTF-8", {}, ""},
      {"CR LF after every line", "CP1252", {u"a", u"", u"b"}, "a\r\n\r\nb\r\n"},
      {"one empty line", "CP1252", {u""}, "\r\n"},
      {"CP1252 has no mark", "CP1252", {u"caf\u00e9 \u20ac"}, "caf\xE9 \x80\r\n"},
      {"UTF-8 mark first",
       "UTF-8",
       {u"a", u"\u00e9\u9a71"},
       "\xEF\xBB\xBF"
       "a\r\n\xC3\xA9\xE9\xA9\xB1\r\n"},
      {"UTF-8 mark before ASCII text", "UTF-8", {u"None"}, "\xEF\xBB\xBFNone\r\n"},
      {"missing characters become ?", "CP1252", {u"x\u9a71\u52a8y"}, "x??y\r\n"},
      {"surrogate pair is one ?", "CP1252", {u"a\U0001F600b"}, "a?b\r\n"},
      {"GBK", "GBK", {u"\u9a71\u52a8=1", u"ok"}, "\xC7\xFD\xB6\xAF=1\r\nok\r\n"},
  };
  for (const auto& c : cases) {
    TextList list;
    for (const auto& l : c.lines) list.Add(l);
    std::string out = "prefix";
    list.AppendTextBytes(CodePage(c.codePage), out);
    EXPECT_EQ(out, "prefix" + c.bytes) << c.label;
  }
}

}  // namespace
}  // namespace idx
