/*
 * Tests the free text helpers. CompareOrdinal orders by unsigned UTF-16 code units. FindUnit finds
 * the first matching unit. CutFields splits records on ',', '@' and CR LF, drops empty fields,
 * keeps quoted runs whole and stops at a NUL. StrToInt reads 32-bit decimal or hex and rejects
 * anything else with a fixed message. UpperUnit maps one unit to one unit. NameOf and ValueOf
 * split a line at its first '=', both in UTF-16 and through a LineView over stored bytes.
 */
#include "index/TextRules.h"

#include <gtest/gtest.h>

#include "base/Error.h"
#include "index/LineView.h"

namespace idx {
namespace {

TEST(TextRules, OrdinalOrder) {
  EXPECT_LT(CompareOrdinal(u"", u"0"), 0);
  EXPECT_LT(CompareOrdinal(u"ab", u"abc"), 0);
  // The comparison reads no numbers: '9' is greater than '1' at the first unit, so "9" sorts after
  // "10".
  EXPECT_GT(CompareOrdinal(u"9", u"10"), 0);
  EXPECT_EQ(CompareOrdinal(u"2019/01/02", u"2019/01/02"), 0);
  // 'A' (0x41) is below 'a' (0x61), so the order is case-sensitive.
  EXPECT_LT(CompareOrdinal(u"A", u"a"), 0);
  // Unsigned code units: U+FFFD orders after U+00E9 and a surrogate.
  EXPECT_LT(CompareOrdinal(u"\u00e9", u"\ufffd"), 0);
  // The lone surrogate 0xD800 is below 0xFFFD as an unsigned unit, so it sorts first.
  EXPECT_LT(CompareOrdinal(std::u16string_view(u"\xD800", 1), u"\ufffd"), 0);
}

TEST(TextRules, FindUnit) {
  // Eight units at a time, then one by one: the first hit wherever it falls.
  static const struct {
    std::u16string_view text;
    size_t at;
  } cases[] = {
      {u"", std::u16string_view::npos},
      {u"abc", std::u16string_view::npos},
      {u"=", 0},
      {u"a=b=c", 1},
      {u"abcdefg=", 7},
      {u"abcdefgh=", 8},
      {u"abcdefghijklmnopqrstuvw=x=", 23},
      {u"abcdefghijklmnopqrstuvwxyz", std::u16string_view::npos},
      {u"\u3d3d\u003d", 1},  // a unit whose bytes are both "=" is not one
  };
  // On failure, the text is printed by streaming a LineView over it.
  for (const auto& c : cases) EXPECT_EQ(FindUnit(c.text, u'='), c.at) << LineView(c.text);
}

TEST(TextRules, CutFields) {
  static const struct {
    const char16_t* record;
    std::vector<std::u16string> fields;
  } cases[] = {
      {u",12,,3", {u"12", u"3"}},
      {u"v,,3", {u"v", u"3"}},
      {u"a@b,c", {u"a", u"b", u"c"}},
      {u" a , b", {u" a ", u" b"}},
      {u"\"a,b\",c", {u"\"a,b\"", u"c"}},
      {u"x'a@b'y,z", {u"x'a@b'y", u"z"}},
      {u"\"a,'b,c", {u"\"a,'b,c"}},
      {u"a\r\nb", {u"a", u"b"}},
      {u"\r\n\r\na", {u"a"}},
      {u"", {}},
      {u",,@@", {}},
  };
  std::vector<std::u16string_view> got;
  for (const auto& c : cases) {
    // The same vector is reused for every case, and each result matches only its own record, so
    // CutFields replaces what got held. For example, ",12,,3" yields only "12" and "3", because
    // the empty fields before and between the commas are dropped.
    CutFields(c.record, got);
    std::vector<std::u16string> g(got.begin(), got.end());
    EXPECT_EQ(g, c.fields) << ToUtf8(c.record);
  }
  // The NUL sits at index 3, so cutting ends there and "c,d" never appears.
  const std::u16string withNul(u"a,b\0c,d", 7);
  CutFields(withNul, got);
  EXPECT_EQ(std::vector<std::u16string>(got.begin(), got.end()), (std::vector<std::u16string>{u"a", u"b"}));
}

TEST(TextRules, StrToIntAccepts) {
  static const struct {
    const char16_t* text;
    int32_t value;
  } cases[] = {
      {u" 12", 12},
      {u"+12", 12},
      {u"$C", 12},
      {u"x0C", 12},
      {u"X0c", 12},
      {u"0x0C", 12},
      {u"0X0c", 12},
      {u"-12", -12},
      {u"$FFFFFFFF", -1},
      {u"-$FFFFFFFF", 1},
      {u"2147483647", 2147483647},
      {u"-2147483648", INT32_MIN},
      {u"$80000000", INT32_MIN},
      {u"0012", 12},
      {u"   -0", 0},
      {u"-$10", -16},
  };
  // Hex wraps to 32 bits: "$FFFFFFFF" is -1, and "-$FFFFFFFF" negates that to 1. Leading spaces
  // and leading zeros are accepted.
  for (const auto& c : cases) EXPECT_EQ(StrToInt(c.text), c.value) << ToUtf8(c.text);
}

TEST(TextRules, StrToIntRejects) {
  // "2147483648" fails in decimal although "$80000000" is accepted in hex. Nine hex digits, a tab,
  // a trailing space, a bare sign or prefix, and a full-width digit are all refused.
  for (const char16_t* text :
       {u"", u" ", u"12 ", u"1.0", u"+", u"-", u"$", u"0x", u"2147483648", u"-2147483649", u"$123456789",
        u"\t1", u"1e3", u"+-1", u"\uff11", u"99999999999999999999"}) {
    try {
      StrToInt(text);
      ADD_FAILURE() << "accepted " << ToUtf8(text);
    } catch (const Error& e) {
      // Every rejection throws Error with the input quoted inside the same sentence.
      EXPECT_EQ(std::string(e.what()), "'" + ToUtf8(text) + "' is not a valid integer value");
    }
  }
}

TEST(TextRules, UpperUnitKeepsLengthAndIgnoresLocale) {
  EXPECT_EQ(UpperUnit(u'a'), u'A');
  EXPECT_EQ(UpperUnit(u'\u00e9'), u'\u00c9');
  EXPECT_EQ(UpperUnit(u'\u03b1'), u'\u0391');  // Greek alpha
  // The capital of sharp s needs two units, so it is left as it is to keep the length.
  EXPECT_EQ(UpperUnit(u'\u00df'), u'\u00df');  // sharp s has no one-unit capital
  EXPECT_EQ(UpperUnit(u'\u4e2d'), u'\u4e2d');
  // A lone surrogate is returned unchanged.
  EXPECT_EQ(UpperUnit(0xD801), 0xD801);
  std::u16string up;
  for (char16_t c : std::u16string_view(u"pci\\ven_8086&dev_15b8")) up += UpperUnit(c);
  EXPECT_EQ(up, u"PCI\\VEN_8086&DEV_15B8");
}

TEST(TextRules, NameValueView) {
  static const struct {
    std::u16string_view line, name, value;
  } cases[] = {
      {u"a=b=c", u"a", u"b=c"},
      {u"abc", u"", u""},
      {u"=x", u"", u"x"},
      {u"x=", u"x", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameOf(c.line), c.name) << ToUtf8(c.line);
    EXPECT_EQ(ValueOf(c.line), c.value) << ToUtf8(c.line);
    // A stored line, a byte or two per character, has the same view.
    const std::string narrow(c.line.begin(), c.line.end());
    const LineView stored(narrow.data(), narrow.size());
    EXPECT_EQ(NameOf(stored), c.name) << ToUtf8(c.line);
    EXPECT_EQ(ValueOf(stored), c.value) << ToUtf8(c.line);
  }
}

TEST(TextRules, Utf8RoundTrip) {
  const std::u16string text = u"驱动 \U0001F600 a";
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  // An unpaired low surrogate is written as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(ToUtf8(std::u16string_view(u"\xDC00", 1)), "\xEF\xBF\xBD");
  // These two bytes do not decode as one character, and each becomes its own U+FFFD.
  EXPECT_EQ(FromUtf8("\xC0\xAF"), u"\ufffd\ufffd");
}

}  // namespace
}  // namespace idx
