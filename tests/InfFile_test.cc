/*
 * Tests the INF reader: how a section's text is cut into numbered lines of key and values, how
 * %tokens% are replaced from [Strings] and from a language's [Strings.xxxx], how sections of one
 * name read as one, and how files in each encoding are decoded or rejected. Text cases go through
 * FromText and print each line as "n:key=[v1|v2]", so that expectations read as plain strings.
 * Load cases write bytes into a temporary folder and read them through Load, with GBK as the code
 * page for unmarked files.
 */
#include "tools/catalog/InfFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Unicode.h"

namespace catalog {
namespace {

std::string Utf8(const std::u16string& s) { return idx::ToUtf8(s); }

// One line of a section as "key=[v1|v2]" or "[v1|v2]", with its line number.
std::string Show(const InfLine& l) {
  // The line number comes first, so each case also checks which source line a continued or joined
  // line is reported at.
  std::string text = std::to_string(l.number) + ":";
  // A line without a key shows only its brackets, e.g. "2:[x|y]".
  if (l.hasKey) text += Utf8(l.key) + "=";
  text += "[";
  // An empty value still gets its slot: "b ,  c d  , " shows as "b|c d|".
  for (size_t i = 0; i < l.values.size(); ++i) text += (i ? "|" : "") + Utf8(l.values[i]);
  return text + "]";
}

// Tokens are resolved against the base [Strings] only. The unknown tokens are copied out only when
// the caller asks for them.
std::vector<std::string> ShowSection(const InfFile& inf, const char16_t* section,
                                     std::vector<UnknownToken>* unknownOut = nullptr) {
  std::vector<UnknownToken> unknown;
  std::vector<std::string> shown;
  for (const InfLine& l : inf.Lines(section, inf.Strings(), unknown)) shown.push_back(Show(l));
  if (unknownOut != nullptr) *unknownOut = unknown;
  return shown;
}

TEST(InfFile, CutsLinesAsWindowsReadsThem) {
  // The last case passes its length, 14, so the std::string keeps the NUL and "b=2" after it.
  // Without the length, the text would already end at the NUL and the case would prove nothing.
  static const struct {
    const char* label;
    std::string text;  // the section [S] and whatever else the case needs
    std::vector<std::string> lines;
  } cases[] = {
      {"key and values, blanks trimmed", "[S]\n  a = b ,  c d  , \n", {"2:a=[b|c d|]"}},
      {"values alone", "[S]\nx, y\n", {"2:[x|y]"}},
      {"comment after a value", "[S]\na = b ; c, d\n", {"2:a=[b]"}},
      {"semicolon and comma inside quotes", "[S]\na = \"b; c, d\", e\n", {"2:a=[b; c, d|e]"}},
      {"doubled quote is a quote", "[S]\na = \"say \"\"hi\"\"\"\n", {"2:a=[say \"hi\"]"}},
      {"blanks inside quotes kept", "[S]\na = \"  b  \"\n", {"2:a=[  b  ]"}},
      {"continuation joins lines", "[S]\na = b, \\\n    c\nd = e\n", {"2:a=[b|c]", "4:d=[e]"}},
      {"continuation before a comment", "[S]\na = b, \\ ; more\n c\n", {"2:a=[b|c]"}},
      {"only the first = splits", "[S]\na = b=c\n", {"2:a=[b=c]"}},
      {"empty and comment lines left out", "[S]\n\n; note\n   \na=b\n", {"5:a=[b]"}},
      {"section name case and blanks", "[ s ]\na=1\n[S]\nb=2\n", {"2:a=[1]", "4:b=[2]"}},
      {"a header ends the section", "[S]\na=1\n[T]\nb=2\n", {"2:a=[1]"}},
      {"CR LF, lone CR and LF line ends", "[S]\r\na=1\rb=2\r\nc=3\n", {"2:a=[1]", "3:b=[2]", "4:c=[3]"}},
      {"token replaced, %% a percent",
       "[S]\na = %Name%, 50%%\n[Strings]\nname = \"Acme, Inc.\"\n",
       {"2:a=[Acme, Inc.|50%]"}},
      {"token inside quotes replaced", "[S]\na = \"x %Name% y\"\n[Strings]\nName=Z\n", {"2:a=[x Z y]"}},
      {"token names ignore case", "[S]\n%DEV% = inst, ID\n[Strings]\ndev = Device\n", {"2:Device=[inst|ID]"}},
      {"lone percent kept", "[S]\na = 5% off\n", {"2:a=[5% off]"}},
      {"text ends at U+0000", std::string("[S]\na=1\n\0b=2\n", 14), {"2:a=[1]"}},
  };
  for (const auto& c : cases) {
    // The cases are written as UTF-8 and converted to UTF-16 here, since FromText takes UTF-16
    // text.
    const InfFile inf = InfFile::FromText(idx::FromUtf8(c.text));
    EXPECT_EQ(ShowSection(inf, u"S"), c.lines) << c.label;
  }
}

TEST(InfFile, StringsTakeTheWholeValueAndTheLanguageOverridesThem) {
  const InfFile inf = InfFile::FromText(
      idx::FromUtf8("[Strings]\nA = plain, with comma ; comment\nB = \"quoted ; \"\"x\"\"\"\nC = base\n"
                    "[Strings.0804]\nC = 网卡\n"));
  const InfStrings base = inf.Strings();
  // Keys are looked up in lower case although written as A, B and C. A's value keeps its comma but
  // loses the comment after ';'.
  EXPECT_EQ(Utf8(base.at(u"a")), "plain, with comma");
  EXPECT_EQ(Utf8(base.at(u"b")), "quoted ; \"x\"");
  EXPECT_EQ(Utf8(base.at(u"c")), "base");
  // The 0804 section overrides C, while A, which it lacks, comes from the base section.
  EXPECT_EQ(Utf8(inf.Strings(u"0804").at(u"c")), "网卡");
  EXPECT_EQ(Utf8(inf.Strings(u"0804").at(u"a")), "plain, with comma");  // falls back to [Strings]
}

TEST(InfFile, UnknownTokensAreReportedWithTheirLine) {
  const InfFile inf = InfFile::FromText(u"[S]\na = %Known%\nb = %Missing%, c\n[Strings]\nKnown = k\n");
  std::vector<UnknownToken> unknown;
  // An unknown token stays in the value as written, percent signs included, and reading goes on
  // with the next value.
  EXPECT_EQ(ShowSection(inf, u"S", &unknown), (std::vector<std::string>{"2:a=[k]", "3:b=[%Missing%|c]"}));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].line, 3);
  EXPECT_EQ(Utf8(unknown[0].token), "Missing");
}

TEST(InfFile, SectionsOfOneNameReadAsOne) {
  const InfFile inf = InfFile::FromText(u"[S]\na=1\n[T]\nx=0\n[s]\nb=2\n");
  // [s] joins [S] across the [T] section between them; b keeps its own source line, 6.
  EXPECT_EQ(ShowSection(inf, u"S"), (std::vector<std::string>{"2:a=[1]", "6:b=[2]"}));
  EXPECT_EQ(inf.SectionLine(u"t"), 3);
  EXPECT_FALSE(inf.HasSection(u"U"));
}

class InfFileLoad : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) { return dir_.Write(name, bytes); }
  idx::test::TempDir dir_{"inffile"};
  const idx::CodePage gbk_{"GBK"};
};

// The same INF text in each encoding a vendor ships.
TEST_F(InfFileLoad, DecodesEveryEncodingByItsMark) {
  // Same text in each encoding; for UTF-16, each code unit is written low byte first after FF FE,
  // high byte first after FE FF.
  const std::string text = "[Version]\r\nProvider = \"网卡 Vendor\"\r\n";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (const char16_t c : idx::FromUtf8(text)) {
    le += static_cast<char>(c & 0xFF);
    le += static_cast<char>(c >> 8);
    be += static_cast<char>(c >> 8);
    be += static_cast<char>(c & 0xFF);
  }
  // No byte-order mark, so Load must decode this with the code page it is given, gbk_.
  const std::string gbk = "[Version]\r\nProvider = \"\xCD\xF8\xBF\xA8 Vendor\"\r\n";
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"le.inf", le}, {"be.inf", be}, {"utf8.inf", "\xEF\xBB\xBF" + text}, {"ansi.inf", gbk}}) {
    const InfFile inf = InfFile::Load(Write(name, bytes), gbk_);
    std::vector<UnknownToken> unknown;
    // The value is a quoted literal, so empty strings suffice.
    const std::vector<InfLine> lines = inf.Lines(u"Version", {}, unknown);
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(Utf8(lines[0].values[0]), "网卡 Vendor") << name;
  }
}

TEST_F(InfFileLoad, MalformedUtf8IsAnErrorAtItsLine) {
  const std::string path = Write("bad.inf", "\xEF\xBB\xBF[Version]\nProvider = \xC3\x28\n");
  try {
    InfFile::Load(path, gbk_);
    FAIL() << "no error";
  } catch (const InfError& e) {
    EXPECT_EQ(e.Line(), 2);
  }
}

TEST_F(InfFileLoad, AMissingFileNamesItself) {
  try {
    // A name in the temporary folder that was never written.
    InfFile::Load(dir_.Path() + "/none.inf", gbk_);
    FAIL() << "no error";
  } catch (const idx::Error& e) {
    EXPECT_NE(std::string(e.what()).find("none.inf"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace catalog
