#include "index/CodePage.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "index/TextRules.h"

namespace idx {
namespace {

std::u16string Decode(const CodePage& cp, std::string_view bytes) {
  std::u16string out;
  cp.Decode(bytes, out);
  return out;
}

std::string Encode(const CodePage& cp, std::u16string_view text) {
  std::string out;
  cp.Encode(text, out);
  return out;
}

// "驱动程序" (driver) in GBK, as iconv computes it.
constexpr std::u16string_view kDriver = u"\u9a71\u52a8\u7a0b\u5e8f";
constexpr std::string_view kDriverGbk = "\xC7\xFD\xB6\xAF\xB3\xCC\xD0\xF2";

TEST(CodePage, ChineseRoundTrip) {
  static const struct {
    const char* name;
    std::string_view bytes;
  } cases[] = {
      {"GBK", kDriverGbk},
      {"CP936", kDriverGbk},
      {"UTF-8", "\xE9\xA9\xB1\xE5\x8A\xA8\xE7\xA8\x8B\xE5\xBA\x8F"},
  };
  for (const auto& c : cases) {
    const CodePage cp(c.name);
    EXPECT_EQ(Encode(cp, kDriver), c.bytes) << c.name;
    EXPECT_EQ(Decode(cp, c.bytes), kDriver) << c.name;
    // Appends to what is already there.
    std::u16string text = u"x";
    cp.Decode(c.bytes, text);
    EXPECT_EQ(text, u"x" + std::u16string(kDriver)) << c.name;
  }
}

TEST(CodePage, MixedAsciiAndChineseLines) {
  // ASCII lines and runs of other lines take different roads; the result
  // must be one text in the original order.
  const CodePage gbk("GBK");
  const std::string bytes = "PCI\\VEN_1=2\r\n" + std::string(kDriverGbk) + "=1\r\n" +
                            std::string(kDriverGbk) + "\r\nplain\nlast " + std::string(kDriverGbk);
  const std::u16string text = u"PCI\\VEN_1=2\r\n" + std::u16string(kDriver) + u"=1\r\n" +
                              std::u16string(kDriver) + u"\r\nplain\nlast " + std::u16string(kDriver);
  EXPECT_EQ(Decode(gbk, bytes), text);
  EXPECT_EQ(Encode(gbk, text), bytes);
}

TEST(CodePage, LongTextCrossesConversionBuffers) {
  const CodePage gbk("GBK");
  std::u16string text;
  std::string bytes;
  for (int i = 0; i < 30000; ++i) {
    text += kDriver;
    bytes += kDriverGbk;
    if (i % 1000 == 999) {
      text += u"\n";
      bytes += "\n";
    }
  }
  EXPECT_EQ(Decode(gbk, bytes), text);
  EXPECT_EQ(Encode(gbk, text), bytes);
}

TEST(CodePage, AsciiIsUnchanged) {
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  std::u16string wide(ascii.begin(), ascii.end());
  for (const char* name : {"CP1252", "GBK", "CP936", "CP932", "CP1251", "UTF-8"}) {
    const CodePage cp(name);
    EXPECT_EQ(Decode(cp, ascii), wide) << name;
    EXPECT_EQ(Encode(cp, wide), ascii) << name;
  }
}

TEST(CodePage, AsciiInsideOtherTextIsUnchanged) {
  // Backslashes, "=", "," and "@" carry the catalog's structure, also on
  // lines that hold characters of the code page itself.
  static const struct {
    const char* name;
    std::string_view bytes;
    std::u16string_view text;
  } cases[] = {
      {"GBK", "\xC7\xFD\\~=,@", u"\u9a71\\~=,@"}, {"CP936", "a\xC7\xFD\\b", u"a\u9a71\\b"},
      {"CP932", "\x82\xA0\\~", u"\u3042\\~"},     {"CP950", "\xA4\xA4\\", u"\u4e2d\\"},
      {"CP949", "\xB0\xA1\\", u"\uac00\\"},       {"CP1252", "\xE9\\~", u"\u00e9\\~"},
  };
  for (const auto& c : cases) {
    const CodePage cp(c.name);
    EXPECT_EQ(Decode(cp, c.bytes), c.text) << c.name;
    EXPECT_EQ(Encode(cp, c.text), c.bytes) << c.name;
  }
}

TEST(CodePage, UndecodableBytesBecomeQuestionMarks) {
  static const struct {
    const char* label;
    const char* name;
    std::string_view bytes;
    std::u16string_view text;
  } cases[] = {
      {"GBK lead byte before 7F, never a trail byte", "GBK", "a\x81\x7F", u"a?\x7F"},
      {"GBK lead byte with a bad trail byte", "GBK", "\xA1 x", u"? x"},
      {"GBK lead byte at the end", "GBK", "ab\xC7", u"ab?"},
      {"GBK lead byte before LF", "GBK", "\xC7\nz", u"?\nz"},
      {"good text around a bad byte", "GBK", "\xC7\xFD\x81 \xB6\xAF", u"\u9a71? \u52a8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(CodePage(c.name), c.bytes), c.text) << c.label;
}

// The Windows code pages define bytes that glibc leaves undefined; they
// must decode as Windows decodes them and encode back.
TEST(CodePage, WindowsValuesOfBytesGlibcLeavesUndefined) {
  static const struct {
    const char* name;
    std::string_view bytes;
    char16_t c;
  } cases[] = {
      {"CP1252", "\x81", 0x0081},  {"CP1252", "\x8D", 0x008D},  {"CP1252", "\x8F", 0x008F},
      {"CP1252", "\x90", 0x0090},  {"CP1252", "\x9D", 0x009D},  {"CP1250", "\x98", 0x0098},
      {"CP1251", "\x98", 0x0098},  {"CP1253", "\xAA", 0xF8F9},  {"CP1253", "\xD2", 0xF8FA},
      {"CP1253", "\xFF", 0xF8FB},  {"CP1255", "\xCA", 0x05BA},  {"CP1255", "\xD9", 0xF88D},
      {"CP1255", "\xDF", 0xF893},  {"CP1255", "\xFC", 0xF895},  {"CP1255", "\xFF", 0xF896},
      {"CP1257", "\xA1", 0xF8FC},  {"CP1257", "\xA5", 0xF8FD},  {"CP1258", "\x8A", 0x008A},
      {"CP874", "\x81", 0x0081},   {"CP874", "\xDB", 0xF8C1},   {"CP874", "\xFF", 0xF8C8},
      {"GBK", "\x80", 0x20AC},     {"GBK", "\xFF", 0xF8F5},     {"CP936", "\xFF", 0xF8F5},
      {"GBK", "\xAA\xA1", 0xE000}, {"GBK", "\xAF\xFE", 0xE233}, {"GBK", "\xF8\xA1", 0xE234},
      {"GBK", "\xFE\xFE", 0xE4C5}, {"GBK", "\xA1\x40", 0xE4C6}, {"GBK", "\xA1\x80", 0xE505},
      {"GBK", "\xA7\xA0", 0xE765}, {"GBK", "\xA2\xAB", 0xE766}, {"GBK", "\xA2\xE3", 0xE76C},
      {"GBK", "\xA8\xBC", 0xE7C7}, {"GBK", "\xD7\xFE", 0xE814}, {"GBK", "\xFE\x50", 0xE815},
      {"GBK", "\xFE\x80", 0xE844}, {"GBK", "\xFE\xA0", 0xE864}, {"CP936", "\xAA\xA1", 0xE000},
  };
  for (const auto& c : cases) {
    const CodePage cp(c.name);
    const std::u16string text(1, c.c);
    EXPECT_EQ(Decode(cp, c.bytes), text) << c.name << " " << ToUtf8(text);
    EXPECT_EQ(Encode(cp, text), c.bytes) << c.name << " " << ToUtf8(text);
  }
}

// Every byte of a catalog reaches the wire as it was: decoding and encoding
// again in the same code page gives the same bytes, for every byte of the
// single-byte code pages and every lead and trail byte pair of GBK.
TEST(CodePage, EveryByteSequenceSurvivesDecodingAndEncoding) {
  for (const char* name :
       {"CP1250", "CP1251", "CP1252", "CP1253", "CP1254", "CP1255", "CP1256", "CP1257", "CP1258", "CP874"}) {
    const CodePage cp(name);
    std::string all;
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      const std::u16string text = Decode(cp, one);
      ASSERT_EQ(text.size(), 1u) << name << " byte " << b;
      EXPECT_TRUE(text[0] != u'?' || b == '?') << name << " byte " << b;
      EXPECT_EQ(Encode(cp, text), one) << name << " byte " << b;
      // After a letter too: combining marks stay apart from their base.
      all += 'a';
      all += one;
    }
    EXPECT_EQ(Encode(cp, Decode(cp, all)), all) << name;
  }
  for (const char* name : {"GBK", "CP936"}) {
    const CodePage cp(name);
    std::string all;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      for (int trail = 0x40; trail <= 0xFE; ++trail) {
        if (trail == 0x7F) continue;
        const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        const std::u16string text = Decode(cp, std::string_view(pair, 2));
        ASSERT_EQ(text.size(), 1u) << name << " " << lead << " " << trail;
        ASSERT_NE(text[0], u'?') << name << " " << lead << " " << trail;
        ASSERT_EQ(Encode(cp, text), std::string_view(pair, 2)) << name << " " << lead << " " << trail;
        all.append(pair, 2);
      }
    }
    for (int b = 0; b <= 0x80; ++b) all += static_cast<char>(b);
    all += '\xFF';
    EXPECT_EQ(Encode(cp, Decode(cp, all)), all) << name;
  }
}

TEST(CodePage, ConstructedOnManyThreadsAtOnce) {
  // Connection threads and the main thread may each make a code page; the
  // tables behind them are built once and shared.
  const std::string bytes = "\xC7\xFD\xB6\xAF\xAA\xA1\xFF=1";
  std::vector<std::u16string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      const CodePage cp(i % 2 == 0 ? "GBK" : "CP936");
      cp.Decode(bytes, got[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& text : got) EXPECT_EQ(text, u"\u9a71\u52a8\ue000\uf8f5=1");
}

TEST(CodePage, FirstEncodedOnManyThreadsAtOnce) {
  // The encoding half of a table is built at the first Encode, which
  // connection threads may make at the same time. (A name no other test
  // uses, so that this is the first Encode of its table.)
  const CodePage cp("MS936");
  const std::u16string text = u"\u9a71\u52a8\ue000\uf8f5=1\u00e9";
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { cp.Encode(text, got[i]); });
  for (auto& t : threads) t.join();
  for (const auto& bytes : got) EXPECT_EQ(bytes, "\xC7\xFD\xB6\xAF\xAA\xA1\xFF=1\xA8\xA6");
}

TEST(CodePage, DecodePrefixStopsBeforeAnIncompleteCharacter) {
  static const struct {
    const char* name;
    std::string_view bytes;
    size_t decoded;
    std::u16string_view text;
  } cases[] = {
      {"GBK", "a\xC7\xFD\xB6", 3, u"a\u9a71"},
      {"GBK", "a\xC7\xFD", 3, u"a\u9a71"},
      {"GBK", "\xC7", 0, u""},
      {"GBK", "\xFF", 1, u"\uf8f5"},
      {"CP1252", "a\xE9", 2, u"a\u00e9"},
      {"UTF-8", "a\xE9\xA9", 1, u"a"},
      {"UTF-8", "a\xE9\xA9\xB1", 4, u"a\u9a71"},
      {"UTF-8", "a\xF0\x9F\x98", 1, u"a"},
      {"UTF-8", "a\x80", 2, u"a\ufffd"},
  };
  for (const auto& c : cases) {
    const CodePage cp(c.name);
    std::u16string out = u"x";
    EXPECT_EQ(cp.DecodePrefix(c.bytes, out), c.decoded) << c.name << " " << ToUtf8(c.text);
    EXPECT_EQ(out, u"x" + std::u16string(c.text)) << c.name << " " << ToUtf8(c.text);
  }
}

#ifndef _WIN32
TEST(CodePage, LettersWrittenWithMarksKeepTheirMarks) {
  // A letter the code page has only as a base letter and marks goes out as
  // those bytes, as glibc writes it, however many they are.
  static const struct {
    const char* name;
    std::u16string_view text;
    std::string_view bytes;
  } cases[] = {
      {"CP1258", u"\u1ea0", "A\xF2"},
      {"CP1255", u"\ufb2c", "\xF9\xCC\xD1"},
      {"CP1255", u"x\ufb2cy", "x\xF9\xCC\xD1y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(CodePage(c.name), c.text), c.bytes) << c.name;
}
#endif

TEST(CodePage, MarksDecodeToCharactersOfTheirOwn) {
  // Each mark stays a character of its own, so the bytes come back.
  EXPECT_EQ(Decode(CodePage("CP1258"), "A\xF2"), u"A\u0323");
  EXPECT_EQ(Encode(CodePage("CP1258"), u"A\u0323"), "A\xF2");
}

TEST(CodePage, UnencodableCharactersBecomeOneQuestionMarkEach) {
  static const struct {
    const char* label;
    const char* name;
    std::u16string text;
    std::string_view bytes;
  } cases[] = {
      {"Chinese in CP1252", "CP1252", u"a\u9a71\u52a8b", "a??b"},
      {"Latin in CP1252 stays", "CP1252", u"\u00e9\u20ac", "\xE9\x80"},
      {"surrogate pair in CP1252", "CP1252", u"a\U0001F600b", "a?b"},
      {"surrogate pair in GBK", "GBK", u"\u9a71\U0001F600\u52a8", "\xC7\xFD?\xB6\xAF"},
      {"two surrogate pairs", "GBK", u"\U0001F600\U0001F601", "??"},
      {"Hangul in GBK", "GBK", u"\ud55c=1", "?=1"},
      {"lone high surrogate", "CP1252",
       std::u16string(u"a\xD800"
                      u"b",
                      3),
       "a?b"},
      {"lone low surrogate", "CP1252",
       std::u16string(u"a\xDC00"
                      u"b",
                      3),
       "a?b"},
      {"lone high surrogate at the end", "GBK", std::u16string(u"\u9a71\xD800", 2), "\xC7\xFD?"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(CodePage(c.name), c.text), c.bytes) << c.label;
}

TEST(CodePage, Names) {
  for (const char* name : {"UTF-8", "utf8", "utf-8", "UTF_8"}) {
    const CodePage cp(name);
    EXPECT_TRUE(cp.IsUtf8()) << name;
    EXPECT_EQ(cp.Name(), name);
  }
  EXPECT_FALSE(CodePage("CP1252").IsUtf8());
  EXPECT_FALSE(CodePage("GBK").IsUtf8());
  for (const char* name : {"NO-SUCH-CODE-PAGE", "CP99999"}) {
    EXPECT_THROW(CodePage{name}, Error) << name;
  }
  // Characters of three or four bytes have no place in the tables.
  for (const char* name : {"GB18030", "EUC-JP"}) {
    EXPECT_THROW(CodePage{name}, Error) << name;
  }
}

// Operators of Windows hosts know their code pages by number: every host
// takes the numbers, for the same pages as the names.
TEST(CodePage, WindowsCodePageNumbersNameTheSamePages) {
  EXPECT_EQ(Decode(CodePage("936"), kDriverGbk), kDriver);
  EXPECT_EQ(Encode(CodePage("936"), kDriver), kDriverGbk);
  EXPECT_EQ(Decode(CodePage("windows-1252"), "\x80\xE9"), u"\u20AC\u00E9");
  EXPECT_EQ(Decode(CodePage("1251"), "\xC0"), u"\u0410");
  EXPECT_TRUE(CodePage("65001").IsUtf8());
  // Every byte, and for a double-byte page every pair, decodes alike.
  std::string bytes;
  for (unsigned b = 0x80; b < 0x100; ++b) bytes += static_cast<char>(b);
  std::string pairs;
  for (unsigned lead = 0x81; lead < 0xFF; ++lead) {
    for (unsigned trail = 0x40; trail < 0xFF; ++trail) {
      pairs += static_cast<char>(lead);
      pairs += static_cast<char>(trail);
    }
  }
  static const struct {
    const char* number;
    const char* name;
  } pages[] = {{"1250", "CP1250"}, {"1252", "CP1252"}, {"1253", "CP1253"}, {"874", "CP874"}, {"866", "CP866"},
               {"936", "GBK"},     {"932", "CP932"},   {"949", "CP949"},   {"950", "CP950"}};
  for (const auto& page : pages) {
    const CodePage byNumber(page.number), byName(page.name);
    EXPECT_EQ(Decode(byNumber, bytes), Decode(byName, bytes)) << page.number;
    EXPECT_EQ(Decode(byNumber, pairs), Decode(byName, pairs)) << page.number;
  }
  for (const char* name : {"0", "99999", "123456", "CP", "12x"}) {
    EXPECT_THROW(CodePage{name}, Error) << name;
  }
  EXPECT_THROW(CodePage{"54936"}, Error) << "GB18030 has characters of four bytes";
}

TEST(CodePage, RejectsCodePagesThatChangeAscii) {
  // Every request, catalog line and answer relies on ASCII bytes being ASCII
  // characters, so such a code page must be refused up front.
  for (const char* name : {"UTF-16", "IBM037"}) {
    EXPECT_THROW(CodePage{name}, Error) << name;
  }
}

TEST(CodePage, WindowsCodePageForLocale) {
  static const struct {
    const char* locale;
    const char* codePage;
  } cases[] = {
      {"zh_CN.UTF-8", "CP936"},  {"zh_CN.GB18030", "CP936"},
      {"zh_SG", "CP936"},        {"zh_TW.Big5", "CP950"},
      {"zh_HK", "CP950"},        {"zh_MO.UTF-8", "CP950"},
      {"ja_JP.UTF-8", "CP932"},  {"ko_KR", "CP949"},
      {"th_TH", "CP874"},        {"vi_VN", "CP1258"},
      {"pl_PL", "CP1250"},       {"cs_CZ.UTF-8", "CP1250"},
      {"ru_RU.UTF-8", "CP1251"}, {"uk_UA", "CP1251"},
      {"el_GR", "CP1253"},       {"tr_TR", "CP1254"},
      {"he_IL", "CP1255"},       {"ar_EG", "CP1256"},
      {"lt_LT", "CP1257"},       {"en_US.UTF-8", "CP1252"},
      {"de_DE@euro", "CP1252"},  {"fr_FR.ISO-8859-1", "CP1252"},
      {"C", "CP1252"},           {"C.UTF-8", "CP1252"},
      {"POSIX", "CP1252"},       {"", "CP1252"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsCodePageForLocale(c.locale), c.codePage) << c.locale;
}

#ifdef _WIN32
TEST(CodePage, TheHostsAnsiCodePageIsTheSystemsOwn) {
  const UINT acp = GetACP();
  EXPECT_EQ(HostAnsiCodePageName(), acp == CP_UTF8 ? std::string("UTF-8") : "CP" + std::to_string(acp));
  EXPECT_NO_THROW(CodePage{HostAnsiCodePageName()});
}

// Decoding and encoding give what Windows' own conversions give, byte by
// byte and, for GBK, pair by pair: the tables are Windows' tables.
TEST(CodePage, TablesAreWindowsOwnConversions) {
  auto windowsDecode = [](UINT cp, std::string_view bytes) {
    wchar_t buf[8];
    const int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), buf, 8);
    return std::u16string(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(std::max(n, 0)));
  };
  auto windowsEncode = [](UINT cp, std::u16string_view text) {
    char buf[16];
    const int n = WideCharToMultiByte(cp, 0, reinterpret_cast<const wchar_t*>(text.data()),
                                      static_cast<int>(text.size()), buf, sizeof buf, nullptr, nullptr);
    return std::string(buf, static_cast<size_t>(std::max(n, 0)));
  };
  static const struct {
    const char* name;
    UINT cp;
  } pages[] = {{"CP1252", 1252}, {"GBK", 936}};
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    const CodePage cp(page.name);
    CPINFO info;
    ASSERT_TRUE(GetCPInfo(page.cp, &info));
    for (int b = 0; b < 256; ++b) {
      if (IsDBCSLeadByteEx(page.cp, static_cast<BYTE>(b))) {
        for (int trail = 0; trail < 256; ++trail) {
          const char pair[2] = {static_cast<char>(b), static_cast<char>(trail)};
          wchar_t unit[2];
          if (MultiByteToWideChar(page.cp, MB_ERR_INVALID_CHARS, pair, 2, unit, 2) != 1) {
            // Not a character: the lead byte is undecodable, the trail byte
            // a byte of its own.
            ASSERT_EQ(Decode(cp, std::string_view(pair, 2)), u"?" + Decode(cp, std::string(1, pair[1])))
                << b << " " << trail;
            continue;
          }
          const std::u16string text = windowsDecode(page.cp, std::string_view(pair, 2));
          ASSERT_EQ(Decode(cp, std::string_view(pair, 2)), text) << b << " " << trail;
          ASSERT_EQ(Encode(cp, text), windowsEncode(page.cp, text)) << b << " " << trail;
        }
        continue;
      }
      const std::string one(1, static_cast<char>(b));
      const std::u16string text = windowsDecode(page.cp, one);
      ASSERT_EQ(Decode(cp, one), text) << b;
      ASSERT_EQ(Encode(cp, text), windowsEncode(page.cp, text)) << b;
    }
    // And characters the page lacks, a best fit included where Windows has one.
    for (const std::u16string_view text : {u"\u0100", u"\u20AC", u"\u4E00", u"\uFF21", u"\u0391"}) {
      EXPECT_EQ(Encode(cp, text), windowsEncode(page.cp, text)) << ToUtf8(text);
    }
  }
}
#else
// Sets or unsets the three locale variables for one scope and restores them.
class LocaleEnv {
 public:
  LocaleEnv() {
    for (size_t i = 0; i < 3; ++i) {
      const char* v = std::getenv(kVars[i]);
      if (v != nullptr) saved_[i] = v;
    }
  }
  ~LocaleEnv() {
    for (size_t i = 0; i < 3; ++i) Set(kVars[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  static void Set(const char* var, const char* value) {
    if (value == nullptr) {
      unsetenv(var);
    } else {
      setenv(var, value, 1);
    }
  }
  static constexpr const char* kVars[3] = {"LC_ALL", "LC_CTYPE", "LANG"};

 private:
  std::optional<std::string> saved_[3];
};

TEST(CodePage, EnvironmentCtypeLocalePrecedence) {
  static const struct {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    const char* locale;
    const char* codePage;
  } cases[] = {
      {"ru_RU.UTF-8", "ja_JP.UTF-8", "zh_CN.UTF-8", "ru_RU.UTF-8", "CP1251"},
      {nullptr, "ja_JP.UTF-8", "zh_CN.UTF-8", "ja_JP.UTF-8", "CP932"},
      {"", "ja_JP.UTF-8", "zh_CN.UTF-8", "ja_JP.UTF-8", "CP932"},
      {nullptr, nullptr, "zh_CN.UTF-8", "zh_CN.UTF-8", "CP936"},
      {"", "", "zh_TW.Big5", "zh_TW.Big5", "CP950"},
      {nullptr, nullptr, nullptr, "C", "CP1252"},
      {"", "", "", "C", "CP1252"},
  };
  const LocaleEnv restore;
  for (const auto& c : cases) {
    LocaleEnv::Set("LC_ALL", c.lcAll);
    LocaleEnv::Set("LC_CTYPE", c.lcCtype);
    LocaleEnv::Set("LANG", c.lang);
    EXPECT_EQ(EnvironmentCtypeLocale(), c.locale) << c.locale;
    EXPECT_EQ(HostAnsiCodePageName(), c.codePage) << c.locale;
  }
}

#endif

}  // namespace
}  // namespace idx
