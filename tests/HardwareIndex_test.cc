#include "index/HardwareIndex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Error.h"
#include "index/TextRules.h"

namespace idx {
namespace {

using test::Find;
using test::Text;

HardwareIndex IndexOf(std::u16string text) {
  return HardwareIndex::FromLines(LineStore::FromText(std::move(text)));
}

TEST(HardwareIndex, Lookups) {
  const HardwareIndex index = IndexOf(
      u"PCI\\VEN_8086&DEV_15B8=2019,10,0\r\n"
      u"pci\\ven_8086&dev_15b8=second,20,1\r\n"
      u"pci\\ven_10ec=lower\r\n"
      u"NOEQUALS\r\n"
      u"DUP\r\n"
      u"DUP=after a line without equals\r\n"
      u"EMPTYVAL=\r\n"
      u"EMPTYVAL=later\r\n"
      u"=first empty name\r\n"
      u"=second empty name\r\n"
      u"CAF\u00c9=accent\r\n"
      u"\u03a3\u0399\u0393\u039c\u0391=greek\r\n"
      u"STRA\u00dfE=sharp s\r\n"
      u"A=B=C\r\n"
      u" BLANK=leading blank\r\n"
      u"\r\n"
      u"\u9a71\u52a8=chinese\r\n"
      u"\u00ffm\u00b5=upper case beyond U+00FF\r\n"
      u"Wide=\u9a71\u52a8\r\n");
  static const struct {
    const char* label;
    std::u16string_view name;
    std::u16string_view value;
  } cases[] = {
      {"exact", u"PCI\\VEN_8086&DEV_15B8", u"2019,10,0"},
      {"lower case finds upper case, first line wins", u"pci\\ven_8086&dev_15b8", u"2019,10,0"},
      {"mixed case", u"Pci\\Ven_8086&Dev_15b8", u"2019,10,0"},
      {"upper case finds lower case", u"PCI\\VEN_10EC", u"lower"},
      {"trailing blank finds nothing", u"PCI\\VEN_8086&DEV_15B8 ", u""},
      {"leading blank is part of the name", u" blank", u"leading blank"},
      {"blank not stripped from the index either", u"BLANK", u""},
      {"prefix finds nothing", u"PCI\\VEN_8086", u""},
      {"line without equals takes no part", u"NOEQUALS", u""},
      {"line without equals does not shadow a later one", u"dup", u"after a line without equals"},
      {"empty value looks missing, first still wins", u"EMPTYVAL", u""},
      {"empty name matches first line starting with equals", u"", u"first empty name"},
      {"value keeps further equals", u"a", u"B=C"},
      {"name containing equals never matches", u"A=B", u""},
      {"whole index line never matches", u"A=B=C", u""},
      {"accented lower case", u"caf\u00e9", u"accent"},
      {"accented upper case", u"CAF\u00c9", u"accent"},
      {"accent not dropped", u"CAFE", u""},
      {"greek lower case", u"\u03c3\u03b9\u03b3\u03bc\u03b1", u"greek"},
      {"sharp s keeps its length", u"stra\u00dfe", u"sharp s"},
      {"sharp s is not SS", u"STRASSE", u""},
      {"chinese", u"\u9a71\u52a8", u"chinese"},
  // A name stored a byte per character whose upper case needs 16 bits,
  // and an ASCII name in a line stored in two bytes per character: the
  // hash depends on the upper-cased text alone, not on how it is stored.
#ifdef _WIN32
      // Windows keeps the micro sign as it is.
      {"stored in bytes, upper case beyond U+00FF", u"\u0178M\u00b5", u"upper case beyond U+00FF"},
#else
      {"stored in bytes, upper case beyond U+00FF", u"\u0178M\u039c", u"upper case beyond U+00FF"},
#endif
      {"stored in bytes, asked as stored", u"\u00ffm\u00b5", u"upper case beyond U+00FF"},
      {"ASCII name in a line of 16-bit characters", u"wIDE", u"\u9a71\u52a8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(index, c.name), c.value) << c.label;
  EXPECT_EQ(index.Count(), 19);
  EXPECT_EQ(Text(index.Lines().Line(3)), u"NOEQUALS");
  EXPECT_EQ(Text(index.Lines().Line(15)), u"");
}

TEST(HardwareIndex, EmptyIndexFindsNothing) {
  for (const HardwareIndex& index : {HardwareIndex(), IndexOf(u""), IndexOf(u"no equals\r\n\r\n")}) {
    EXPECT_EQ(Find(index, u""), u"");
    EXPECT_EQ(Find(index, u"no equals"), u"");
  }
}

TEST(HardwareIndex, NamesSharingAHashStayApart) {
  // In an index of two lines these two names fall on the same slot with the
  // same fingerprint (the hash bits a slot keeps) under the current hash, so
  // one probe chain holds both and only the name comparison tells them
  // apart.
  constexpr std::u16string_view kA = u"USB\\VID_0B49&PID_000A";
  constexpr std::u16string_view kB = u"USB\\VID_1DB6&PID_0000";
  const uint64_t a = HardwareIndex::HashOf(kA);
  const uint64_t b = HardwareIndex::HashOf(kB);
  ASSERT_EQ(a & 15, b & 15);
  ASSERT_EQ(a >> 34, b >> 34);
  const HardwareIndex both = IndexOf(std::u16string(kA) + u"=a\r\n" + std::u16string(kB) + u"=b\r\n");
  EXPECT_EQ(Find(both, kA), u"a");
  EXPECT_EQ(Find(both, kB), u"b");
  EXPECT_EQ(Find(both, u"usb\\vid_1db6&pid_0000"), u"b");
  const HardwareIndex onlyA = IndexOf(std::u16string(kA) + u"=a\r\n");
  EXPECT_EQ(Find(onlyA, kB), u"");
  const HardwareIndex onlyB = IndexOf(std::u16string(kB) + u"=b\r\n");
  EXPECT_EQ(Find(onlyB, kA), u"");
}

TEST(HardwareIndex, NamesOfEveryLength) {
  // Names are hashed eight characters at a time: every length up to and
  // past a few words, with the "=" at every place in a word, in lines
  // stored a byte per character and in lines stored in two (a Chinese
  // value), each found from any letter case.
  const std::u16string letters = u"PCI\\VEN_8086&DEV_15B8&SUBSYS_00008086&REV_10";
  for (const std::u16string_view value : {std::u16string_view(u"v"), std::u16string_view(u"\u9a71")}) {
    std::u16string text;
    for (size_t n = 0; n <= 40; ++n) text += letters.substr(0, n) + u"=" + std::u16string(value) + u"\r\n";
    const HardwareIndex index = IndexOf(text);
    for (size_t n = 0; n <= 40; ++n) {
      std::u16string lower = letters.substr(0, n);
      for (char16_t& c : lower) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
      EXPECT_EQ(Find(index, lower), value) << n;
    }
    EXPECT_EQ(Find(index, letters.substr(0, 41)), u"");
  }
}

std::u16string NameFor(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X", i % 97, i / 97, i * 2654435761u);
  return FromUtf8(buf);
}

TEST(HardwareIndex, EveryNameOfABigIndexIsFound) {
  // Each name appears twice, the second time in lower case with another
  // value, and lines without "=" are scattered between: every probe chain
  // is long and full of near misses.
  constexpr int kNames = 100000;
  std::u16string text;
  for (int i = 0; i < kNames; ++i) {
    text += NameFor(i) + u"=first" + FromUtf8(std::to_string(i)) + u"\r\n";
    if (i % 10 == 0) text += NameFor(i) + u"\r\n";
  }
  for (int i = 0; i < kNames; ++i) {
    std::u16string lower;
    for (char16_t c : NameFor(i)) lower += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    text += lower + u"=second\r\n";
  }
  const HardwareIndex index = IndexOf(std::move(text));
  for (int i = 0; i < kNames; ++i) {
    const std::u16string name = NameFor(i);
    ASSERT_EQ(Find(index, name), u"first" + FromUtf8(std::to_string(i))) << i;
    ASSERT_EQ(Find(index, name + u"X"), u"") << i;
    ASSERT_EQ(Find(index, name.substr(0, name.size() - 1)), u"") << i;
  }
  EXPECT_EQ(Find(index, NameFor(kNames)), u"");
  // The lines lookups find are the "first" ones, each once.
  const std::vector<bool> first = index.FirstLines();
  ASSERT_EQ(first.size(), static_cast<size_t>(index.Count()));
  int found = 0;
  for (int64_t i = 0; i < index.Count(); ++i) {
    if (!first[static_cast<size_t>(i)]) continue;
    ++found;
    ASSERT_NE(index.Lines().Line(i).str().find(u"=first"), std::u16string::npos) << i;
  }
  EXPECT_EQ(found, kNames);
}

TEST(HardwareIndex, FirstLinesAreTheLinesLookupsFind) {
  const HardwareIndex index = IndexOf(
      u"A=1\r\n"
      u"a=shadowed\r\n"
      u"NOEQUALS\r\n"
      u"B=\r\n"  // an empty value still wins
      u"b=shadowed by an empty value\r\n"
      u"=empty name\r\n"
      u"=shadowed\r\n"
      u"\r\n"
      u"CAF\u00c9=2\r\n"
      u"caf\u00e9=shadowed\r\n"
      u"C=3\r\n");
  EXPECT_EQ(index.FirstLines(),
            (std::vector<bool>{true, false, false, true, false, true, false, false, true, false, true}));
  EXPECT_EQ(HardwareIndex().FirstLines(), std::vector<bool>{});
}

TEST(HardwareIndex, LoadsFromFile) {
  const test::TempDir dir("hwindex-test");
  // GBK text without a mark: read in the ANSI code page.
  const std::string path = dir.Write("IndexList_7x64.txt", "USB\\VID_1=1,2,3\r\n\xC7\xFD\xB6\xAF=4,5,6\r\n");
  const HardwareIndex index = HardwareIndex::Load(path, CodePage("GBK"));
  EXPECT_EQ(Find(index, u"usb\\vid_1"), u"1,2,3");
  EXPECT_EQ(Find(index, u"\u9a71\u52a8"), u"4,5,6");
}

TEST(HardwareIndex, LoadsAFileWhoseLinesGetShorter) {
  // The table is sized from the first part of the file and made again,
  // larger, when the file holds more lines than that part promised; every
  // line must be in it once, the first of a name winning, also across the
  // remaking, and also when the file arrives in small reads.
  const test::TempDir dir("hwindex-grow");
  std::string text;
  for (int i = 0; i < 300; ++i) text += "LONG" + std::to_string(i) + "=" + std::string(1000, 'x') + "\r\n";
  for (int i = 0; i < 100000; ++i) text += "S" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  for (int i = 0; i < 300; ++i) text += "long" + std::to_string(i) + "=later\r\n";
  const std::string path = dir.Write("IndexList_7x64.txt", text);
  test::ShortReadEnv shortReads(1000);
  for (Env* env : {&Env::Default(), static_cast<Env*>(&shortReads)}) {
    const HardwareIndex index = HardwareIndex::Load(path, CodePage("CP1252"), *env);
    ASSERT_EQ(index.Count(), 100600);
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(Find(index, FromUtf8("Long" + std::to_string(i))), std::u16string(1000, u'x'));
    for (int i = 0; i < 100000; ++i)
      ASSERT_EQ(Find(index, FromUtf8("s" + std::to_string(i))), FromUtf8(std::to_string(i)));
    EXPECT_EQ(Find(index, u"S100000"), u"");
  }
}

}  // namespace
}  // namespace idx
