/*
 * Tests TextList, a list of UTF-16 lines. Get, Value and Delete reject indexes outside the list
 * with a message that carries the index, and leave the list unchanged, but Value gives an empty
 * string for any negative index. Editing keeps order and duplicates. AppendTextBytes adds each
 * line in the given code page followed by CR LF, with the UTF-8 mark only before a non-empty UTF-8
 * list. LoadFromFile replaces what the list held.
 */
#include "index/TextList.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "index/CodePage.h"

namespace idx {
namespace {

using test::ErrorMessage;

using Lines = std::vector<std::u16string>;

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
  // Every case runs against the same list, so a failing call that changed it would break the check
  // on the next line.
  for (const auto& c : cases) EXPECT_EQ(ErrorMessage([&] { c.call(list); }), c.message) << c.label;
  EXPECT_EQ(list.Lines(), (Lines{u"a=1", u"b"}));  // failed calls change nothing
  // Unlike Get(-1) and Delete(-3), Value returns an empty string for a negative index instead of
  // throwing, even on an empty list.
  EXPECT_EQ(list.Value(-1), u"");
  EXPECT_EQ(list.Value(-100), u"");
  EXPECT_EQ(TextList().Value(-1), u"");
}

TEST(TextList, EditingKeepsOrderAndDuplicates) {
  TextList list{u"a=1=2", u"b", u"a=1=2"};
  // Value takes the text after the first '=', so "a=1=2" gives "1=2"; "b" has no '=' and gives an
  // empty string.
  EXPECT_EQ(list.Value(0), u"1=2");
  EXPECT_EQ(list.Value(1), u"");
  // Removing "b" moves the second "a=1=2" up to index 1; an empty line is added and counted like
  // any other.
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
    // The "prefix" shows that AppendTextBytes appends to the string it is given rather than
    // overwriting it.
    std::string out = "prefix";
    list.AppendTextBytes(CodePage(c.codePage), out);
    EXPECT_EQ(out, "prefix" + c.bytes) << c.label;
  }
}

TEST(TextList, LoadReplacesTheListContents) {
  const test::TempDir dir("textlist-test");
  const CodePage ansi("CP1252");
  TextList list{u"old", u"lines"};
  // The file's single CR LF line loads as one line "new", with no empty line after it, and both
  // old lines are gone.
  list.LoadFromFile(dir.Write("new.txt", "new\r\n"), ansi);
  EXPECT_EQ(list.Lines(), (Lines{u"new"}));
}

}  // namespace
}  // namespace idx
