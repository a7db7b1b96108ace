#include "index/TextFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
using test::ShortReadEnv;
using test::Text;
using test::Utf16;
using namespace std::string_literals;

using Lines = std::vector<std::u16string>;

// A fresh directory per test, removed with everything in it afterwards.
class TextFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) { return tmp_.Write(name, bytes); }
  std::string Path(const std::string& name) const { return tmp_.Path(name); }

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

#ifdef _WIN32
TEST_F(TextFileTest, OnlyRegularFilesAreRead) {
  // A device never ends or waits for input: refused before the first read.
  std::filesystem::create_directory(Path("dir.txt"));
  static const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {"NUL", "Not a regular file"},
      {Path("dir.txt"), "Is a directory"},
  };
  const CodePage ansi("CP1252");
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorMessage([&] { LoadText(c.path, ansi); }),
              "Cannot open file \"" + FullPath(c.path) + "\". " + c.reason)
        << c.path;
  }
}

TEST_F(TextFileTest, AFileBeingWrittenCannotBeOpened) {
  // While another program rewrites a catalog in place, reading it would
  // give a half-written list: the load fails instead, naming the file.
  const std::string path = tmp_.Write("HwidsList_5x86.txt", "a\r\nb\r\n");
  const CodePage ansi("CP1252");
  {
    const UniqueFd writer(Env::Default().Open(path.c_str(), O_WRONLY));
    ASSERT_TRUE(writer.Valid());
    const std::string message = ErrorMessage([&] { LoadText(path, ansi); });
    EXPECT_TRUE(message.starts_with("Cannot open file \"" + path + "\". ")) << message;
    EXPECT_NE(message, "Cannot open file \"" + path + "\". ") << message;
  }
  EXPECT_EQ(LoadText(path, ansi), u"a\r\nb\r\n");
}
#else
TEST_F(TextFileTest, OnlyRegularFilesAreRead) {
  // A FIFO without a writer would block open() for ever, and /dev/zero
  // never ends: both are refused before the first read.
  ASSERT_EQ(mkfifo(Path("fifo.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", Path("zero.txt"));
  std::filesystem::create_directory(Path("dir.txt"));
  static const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"fifo.txt", "Not a regular file"},
      {"zero.txt", "Not a regular file"},
      {"dir.txt", "Is a directory"},
  };
  const CodePage ansi("CP1252");
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorMessage([&] { LoadText(Path(c.name), ansi); }),
              "Cannot open file \"" + Path(c.name) + "\". " + c.reason)
        << c.name;
  }
  // A link to a regular file is a regular file.
  std::ofstream(Path("real.txt"), std::ios::binary) << "a\r\nb\r\n";
  std::filesystem::create_symlink(Path("real.txt"), Path("link.txt"));
  EXPECT_EQ(LoadText(Path("link.txt"), ansi), u"a\r\nb\r\n");
}
#endif

}  // namespace
}  // namespace idx
