#include "index/QueryCaptureReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Unicode.h"

namespace idx {
namespace {

using test::TempDir;

// A query as a test writes it down: its header's line, hour, key and device
// lines in UTF-8.
struct Expected {
  // Line number of the header within its own file, counted from 1.
  int64_t line;
  std::string hour;
  std::string key;
  std::vector<std::string> devices;
};

// Converts to UTF-8 so that expected device lines can be written as narrow literals.
std::vector<std::string> Utf8Lines(const TextList& list) {
  std::vector<std::string> out;
  for (const std::u16string& line : list.Lines()) out.push_back(ToUtf8(line));
  return out;
}

// Reads every query of `paths`; warnings into `warnings`.
std::vector<Expected> ReadAll(const std::vector<std::string>& paths, std::vector<std::string>& warnings,
                              std::vector<std::string>* files = nullptr) {
  QueryCaptureReader reader(paths);
  std::vector<Expected> got;
  // Reused across calls; Next overwrites every field it compares here.
  CapturedQuery q;
  while (reader.Next(q)) {
    got.push_back({q.line, q.hour, ToUtf8(q.key), Utf8Lines(q.devices)});
    if (files != nullptr) files->push_back(q.file);
  }
  // Read only after Next has returned false, so it holds the warnings from the ends of all files.
  warnings = reader.Warnings();
  return got;
}

// Lets EXPECT_EQ compare vectors of Expected; PrintTo, found by argument-dependent lookup, makes
// failures readable.
bool operator==(const Expected& a, const Expected& b) {
  return a.line == b.line && a.hour == b.hour && a.key == b.key && a.devices == b.devices;
}

void PrintTo(const Expected& e, std::ostream* os) {
  *os << "line " << e.line << " @" << e.hour << " [" << e.key << "] " << ::testing::PrintToString(e.devices);
}

// The key is everything between the blank after the hour and the blank before the count, so "@
// 2026-03-01T10  7x 64  1" gives " 7x 64 ". A cut-short query reports its header's line and how
// many device lines arrived. A line that is not UTF-8 drops its whole query but is reported at its
// own line.
TEST(QueryCaptureReader, ReadsEachQueryAndWarnsWithFileAndLine) {
  static const struct {
    const char* label;
    std::string text;
    std::vector<Expected> queries;
    // The loop prefixes each with the file's path.
    std::vector<std::string> warnings;  // after "<file>:"
  } cases[] = {
      {"good",
       "@ 2026-03-01T10 7x64 2\nPCI\\VEN_8086&DEV_15B8\nname=2018/03/01\n@ 2026-03-01T11 8x86 0\n",
       {{1, "2026-03-01T10", "7x64", {"PCI\\VEN_8086&DEV_15B8", "name=2018/03/01"}},
        {4, "2026-03-01T11", "8x86", {}}},
       {}},
      {"empty file", "", {}, {}},
      {"empty lines in a device list, and a CR kept",
       "@ 2026-03-01T10 7x64 4\ndev=1\n\n\nPCI\\X\r\n",
       {{1, "2026-03-01T10", "7x64", {"dev=1", "", "", "PCI\\X\r"}}},
       {}},
      {"a key with blanks, and an empty key",
       "@ 2026-03-01T10  7x 64  1\na\n@ 2026-03-01T10  0\n",
       {{1, "2026-03-01T10", " 7x 64 ", {"a"}}, {3, "2026-03-01T10", "", {}}},
       {}},
      {"non-ASCII text",
       "@ 2026-03-01T10 7x64 2\n\xef\xbf\xbd\xef\xbf\xbd=1\n以太网 é\n",
       {{1, "2026-03-01T10", "7x64", {"\xef\xbf\xbd\xef\xbf\xbd=1", "以太网 é"}}},
       {}},
      {"the last query cut short",
       "@ 2026-03-01T10 7x64 1\na\n@ 2026-03-01T10 7x64 3\nb\nc\n",
       {{1, "2026-03-01T10", "7x64", {"a"}}},
       {"3: warning: query cut short: 2 of its 3 device lines before the end of the file"}},
      {"a last line without its LF",
       "@ 2026-03-01T10 7x64 2\na\nb",
       {},
       {"1: warning: query cut short: 1 of its 2 device lines before the end of the file"}},
      {"a header without its LF",
       "@ 2026-03-01T10 7x64 0\n@ 2026-03-01T1",
       {{1, "2026-03-01T10", "7x64", {}}},
       {"2: warning: query cut short: its header line has no line end"}},
      {"bad headers: one warning a stretch, reading goes on at the next header",
       "junk\nmore junk\n@ 2026-03-01T10 7x64 1\na\n@ 2026-13-01T10 7x64 0\n@ 2026-03-01T10 7x64 x\n"
       "@ 2026-03-01T10 7x64\n@ 2026-03-01 7x64 0\n@2026-03-01T10 7x64 0\n@ 2026-03-01T10 5x86 1\nb\n",
       {{3, "2026-03-01T10", "7x64", {"a"}}, {10, "2026-03-01T10", "5x86", {"b"}}},
       {"1: warning: not a query header (\"@ <yyyy-mm-ddThh> <key> <n>\"); lines skipped up to the next one",
        "5: warning: not a query header (\"@ <yyyy-mm-ddThh> <key> <n>\"); lines skipped up to the next "
        "one"}},
      {"a count past any query",
       "@ 2026-03-01T10 7x64 1234567890\na\n",
       {},
       {"1: warning: not a query header (\"@ <yyyy-mm-ddThh> <key> <n>\"); lines skipped up to the next "
        "one"}},
      {"text that is not UTF-8",
       "@ 2026-03-01T10 7x64 2\na\n\xff\xfe\n@ 2026-03-01T10 7x64 0\n",
       {{4, "2026-03-01T10", "7x64", {}}},
       {"3: warning: not UTF-8 text; the query of line 1 skipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh directory per case keeps one case's file out of the next.
    TempDir dir("capture");
    const std::string path = dir.Write("capture.txt", c.text);
    std::vector<std::string> warnings;
    EXPECT_EQ(ReadAll({path}, warnings), c.queries);
    std::vector<std::string> expected;
    for (const std::string& w : c.warnings) expected.push_back(path + ":" + w);
    EXPECT_EQ(warnings, expected);
  }
}

// The cut-short query at the end of the older file stops at that file's end, and line numbers
// restart at 1 in each file.
TEST(QueryCaptureReader, ReadsTheFilesInTheOrderGivenAndFailsOnOneMissing) {
  TempDir dir("capture");
  // The older file cut short (the server stopped mid-write) does not take
  // the newer file's first header for a device line.
  const std::string older =
      dir.Write("capture.txt.1", "@ 2026-03-01T09 7x64 1\na\n@ 2026-03-01T09 7x64 2\nb\n");
  const std::string newer = dir.Write("capture.txt", "@ 2026-03-01T10 8x64 1\nc\n");
  std::vector<std::string> warnings;
  std::vector<std::string> files;
  EXPECT_EQ(
      ReadAll({older, newer}, warnings, &files),
      (std::vector<Expected>{{1, "2026-03-01T09", "7x64", {"a"}}, {1, "2026-03-01T10", "8x64", {"c"}}}));
  EXPECT_EQ(files, (std::vector<std::string>{older, newer}));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                older + ":3: warning: query cut short: 1 of its 2 device lines before the end of the file"}));

  const std::string missing = dir.Path("nothing.txt");
  // A missing path throws when the reader reaches it rather than adding a warning.
  EXPECT_EQ(test::ErrorMessage([&] {
              ReadAll({newer, missing}, warnings);
            }),
            "Cannot open the query capture \"" + missing + "\": No such file or directory");
}

TEST(QueryCaptureReader, ReadsBackWhatTheWriterAppends) {
  // Long lines cross the reader's buffer; a request is what the service
  // shows the capture: the key line first.
  const TextList request{u"7x64", std::u16string(200000, u'x'), u"", u"\uFFFD=1", u"a b\r"};
  std::string text;
  AppendCapturedQuery("2026-03-01T10", request, text);
  // A request with only an empty key gives a header with an empty key and a count of 0.
  AppendCapturedQuery("2026-03-01T11", TextList{u""}, text);
  // The header is 23 bytes: "@", blank, 13-character hour, blank, "7x64", blank, "4", LF.
  EXPECT_EQ(text.substr(0, 23), "@ 2026-03-01T10 7x64 4\n");
  TempDir dir("capture");
  const std::string path = dir.Write("capture.txt", text);
  QueryCaptureReader reader({path});
  CapturedQuery q;
  ASSERT_TRUE(reader.Next(q));
  EXPECT_EQ(q.key, u"7x64");
  // The device lines are the request's lines after the key, with the empty line and the CR kept.
  EXPECT_EQ(q.devices.Lines(),
            (std::vector<std::u16string>{request.Lines().begin() + 1, request.Lines().end()}));
  ASSERT_TRUE(reader.Next(q));
  EXPECT_EQ(q.hour, "2026-03-01T11");
  EXPECT_EQ(q.key, u"");
  EXPECT_TRUE(q.devices.Empty());
  EXPECT_FALSE(reader.Next(q));
  EXPECT_TRUE(reader.Warnings().empty());
}

TEST(QueryCaptureReader, CaptureHourIsTheUtcHour) {
  // CaptureHour takes seconds since the epoch; the last case checks that the leap day of 2000 is
  // counted.
  EXPECT_EQ(CaptureHour(0), "1970-01-01T00");
  EXPECT_EQ(CaptureHour(1772361599), "2026-03-01T10");  // 10:39:59 UTC
  EXPECT_EQ(CaptureHour(951868800 - 1), "2000-02-29T23");
}

}  // namespace
}  // namespace idx
