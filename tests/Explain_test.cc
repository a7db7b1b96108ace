/*
 * Tests the catalog tool's explanation of a match. ExplainMatch walks a device list against one
 * platform's catalog and records each group's lines with the verdict the matcher reached on each;
 * FormatExplanation turns that record into messages; DeviceListFromBytes and ReadDeviceList read a
 * list as the server receives it. Catalog builds a 7x64 PlatformCatalog from package and index
 * lines, and SevenBytes reports 7 bytes for every archive, which appears as the final ~7 of an
 * answer line. The random test checks that the explanation and idx::MatchDrivers give the same
 * answer and the same error.
 */
#include "tools/catalog/Explain.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Error.h"
#include "base/Unicode.h"
#include "index/MatchDrivers.h"

namespace catalog {
namespace {

using Lines = std::vector<std::u16string>;

std::u16string Join(const Lines& lines) {
  std::u16string text;
  // Each line, the last included, ends with CR LF.
  for (const std::u16string& l : lines) text += l + u"\r\n";
  return text;
}

// The key "7x64" shows up in the answer's package path (Drivers\7x64\...), although the package
// lines say Drivers\Files\....
idx::PlatformCatalog Catalog(const Lines& packages, const Lines& index) {
  idx::PlatformCatalog c;
  c.key = u"7x64";
  c.packages = idx::LineStore::FromText(Join(packages));
  c.index = idx::HardwareIndex::FromLines(idx::LineStore::FromText(Join(index)));
  return c;
}

// Every archive is 7 bytes: the answers need no files.
class SevenBytes final : public idx::FileSizer {
 public:
  int64_t SizeOf(const std::string&) const override { return 7; }
};

idx::TextList List(const Lines& lines) {
  idx::TextList l;
  for (const std::u16string& line : lines) l.Add(line);
  return l;
}

// The verdict of each line as a short word, the error after an abandon.
std::string Verdicts(const Explanation& e) {
  std::string out;
  for (const GroupExplanation& g : e.groups) {
    out += "|";
    for (const LineExplanation& x : g.lines) {
      static const char* const kWords[] = {"sep", "dev", "skip", "none", "old", "OFFER", "ABANDON"};
      out += std::string(" ") + kWords[static_cast<int>(x.verdict)];
      if (x.verdict == LineVerdict::kAbandons) out += "(" + x.error + ")";
    }
  }
  return out;
}

// Blocks at 0 and 10; line 9 is the empty line after the first block.
const Lines kPackages = {
    u"Drivers\\Files\\Net\\a.inf",
    u"1.0",
    u"2019/05/21",
    u"V",
    u"Net A",
    u"Net",
    u"{g}",
    u"1",
    u"PCI\\A=Adapter A",
    u"",
    u"Drivers\\Files\\Gpu\\b.inf",
    u"2.0",
    u"2019/01/01",
    u"V",
    u"Gpu B",
    u"Gpu",
    u"{g}",
    u"1",
    u"PCI\\B=Display B",
};
// Each record reads "value,block,entry": the value is compared with the device's value, and the
// block is the kPackages line where the package starts (0 or 10). The expected messages show
// "2019/01/01,10,0" naming b.inf's entry 0, "Display B", and blocks 99 and "2019/05/21" abandoning
// the query with out-of-bounds errors 99 and 1.
const Lines kIndex = {
    u"PCI\\A=2019/05/21,0,0",    u"PCI\\B=2019/01/01,10,0",
    u"PCI\\B=2099/01/01,10,0",    // never reached: the first line of a name counts
    u"PCI\\TWO=2019/05/21",       // reads as far as the value
    u"PCI\\FAR=2019/05/21,99,0",  // a block outside the list
};
// An index line of the empty name: an empty device line finds it.
const std::u16string kEmptyName = u"=2019/05/21,0,0";

// A case with emptyName set is run against the catalog that also holds kEmptyName. In "unknown,
// then not newer, then offered" the device value is 2019/01/01: PCI\NOPE has no index line;
// PCI\B's first line has 2019/01/01, which is not newer; PCI\A has 2019/05/21, which is newer and
// is offered.
TEST(Explain, GivesTheMatchersReasonForEachLine) {
  static const struct {
    const char* label;
    Lines devices;
    const char* verdicts;
    bool emptyName = false;
  } kCases[] = {
      {"first ID offered, the rest of the group skipped",
       {u"Dev=2018/01/01", u"PCI\\A", u"PCI\\B", u"PCI\\NOPE"},
       "| dev OFFER skip skip"},
      {"unknown, then not newer, then offered",
       {u"Dev=2019/01/01", u"PCI\\NOPE", u"PCI\\B", u"PCI\\A"},
       "| dev none old OFFER"},
      {"case does not matter", {u"Dev=2018/01/01", u"pci\\b"}, "| dev OFFER"},
      {"a name's later lines are never found", {u"Dev=2020/01/01", u"PCI\\B"}, "| dev old"},
      {"no name=value line: the empty value", {u"PCI\\B"}, "| OFFER"},
      {"the value carries into the next group",
       {u"Dev=2019/06/01", u"PCI\\A", u"", u"PCI\\A"},
       "| dev old| sep old"},
      {"an empty line is looked up too",
       {u"Dev=2019/06/01", u"PCI\\A", u"", u"PCI\\A"},
       "| dev old| old old",
       true},
      {"a name=value line in a matched group still sets the value",
       {u"Dev=2018/01/01", u"PCI\\A", u"Dev=2030/01/01", u"", u"PCI\\B"},
       "| dev OFFER dev| sep old"},
      {"a line with = is never looked up", {u"PCI\\A=", u"PCI\\A"}, "| dev OFFER"},
      {"a broken record skipped does no harm",
       {u"Dev=2018/01/01", u"PCI\\A", u"PCI\\TWO"},
       "| dev OFFER skip"},
      {"a broken record not newer does no harm", {u"Dev=2020/01/01", u"PCI\\TWO"}, "| dev old"},
      {"a broken record abandons the query, the rest unread",
       {u"Dev=2018/01/01", u"PCI\\TWO", u"", u"PCI\\A"},
       "| dev ABANDON(List index out of bounds (1))"},
      {"a block outside the list",
       {u"Dev=2018/01/01", u"PCI\\FAR"},
       "| dev ABANDON(List index out of bounds (99))"},
      {"an empty device line finds the empty name",
       {u"Dev=2018/01/01", u"PCI\\NOPE", u"", u"PCI\\A"},
       "| dev none| OFFER skip",
       true},
  };
  Lines withEmptyName = kIndex;
  withEmptyName.push_back(kEmptyName);
  const idx::PlatformCatalog catalog = Catalog(kPackages, kIndex);
  const idx::PlatformCatalog emptyNamed = Catalog(kPackages, withEmptyName);
  const SevenBytes sizer;
  for (const auto& c : kCases) {
    const Explanation e = ExplainMatch(List(c.devices), c.emptyName ? emptyNamed : catalog, "/root", sizer);
    EXPECT_EQ(Verdicts(e), c.verdicts) << c.label;
  }
}

TEST(Explain, SaysWhyInWords) {
  const idx::PlatformCatalog catalog = Catalog(kPackages, kIndex);
  const Explanation e = ExplainMatch(List({u"Dev=2019/01/01", u"PCI\\NOPE", u"PCI\\B", u"PCI\\A", u"PCI\\B",
                                           u"", u"PCI\\B", u"", u"", u"PCI\\TWO"}),
                                     catalog, "/root", SevenBytes());
  EXPECT_EQ(
      FormatExplanation(e, "d.txt"),
      (std::vector<std::string>{
          "group 1, lines 1-5:",
          "d.txt:1: device \"Dev\", value \"2019/01/01\"",
          "d.txt:2: PCI\\NOPE: no index line",
          "d.txt:3: PCI\\B: catalog value not newer: 2019/01/01 vs 2019/01/01; package "
          "Drivers\\Files\\Gpu\\b.inf, entry 0 \"Display B\"",
          "d.txt:4: PCI\\A: offered: catalog value 2019/05/21 is newer than 2019/01/01; package "
          "Drivers\\Files\\Net\\a.inf, entry 0 \"Adapter A\"",
          "d.txt:5: PCI\\B: an earlier ID of the group matched (index record \"2019/01/01,10,0\": package "
          "Drivers\\Files\\Gpu\\b.inf, entry 0 \"Display B\")",
          "  => Dev=PCI\\A~Drivers\\7x64\\Net\\a.inf~Net A~Adapter A~7",
          "group 2, line 7:",
          "d.txt:7: PCI\\B: catalog value not newer: 2019/01/01 vs 2019/01/01 (the device value is from "
          "line 1, an earlier group); package Drivers\\Files\\Gpu\\b.inf, entry 0 \"Display B\"",
          "  => None",
          "group 3, line 10:",
          "d.txt:10: PCI\\TWO: abandons the query: List index out of bounds (1) (index record "
          "\"2019/05/21\")",
          "  => the query is abandoned: the server closes the connection without an answer",
      }));
}

// Random small catalogs, broken records and odd device lists: the groups
// the explanation offers are the matcher's answer lines, and it abandons
// the query exactly when the matcher throws, with the same error.
TEST(Explain, AgreesWithTheMatcher) {
  // A fixed seed makes every round repeatable, so the round number in a failure message is enough
  // to rebuild that round's case. below(n) draws uniformly from 0..n-1 and needs n > 0.
  std::mt19937 rng(20190521);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // The names include a case pair, é and É beyond ASCII, and the empty name, so any difference in
  // how the two sides fold case or treat empty lines shows up.
  const Lines names = {u"PCI\\A", u"pci\\a", u"PCI\\B", u"USB\\C", u"", u"X", u"\u00e9", u"\u00c9"};
  const Lines values = {u"2018/01/01", u"2019/05/21", u"2020/01/01", u""};
  // Most records are broken on purpose (not numbers, negative, a missing field, quotes, block 99),
  // so both sides must throw in the same rounds.
  const Lines records = {u"0,0", u"0,1",  u"10,0", u"10,5",  u"99,0",    u"",
                         u"x,0", u"-8,0", u"0",    u"0,-20", u"'10,0',0"};
  int abandoned = 0;
  int offered = 0;
  for (int round = 0; round < 3000; ++round) {
    Lines index;
    for (size_t i = below(8); i > 0; --i) {
      std::u16string record = values[below(values.size())];
      // About one record in ten keeps only the value, like PCI\TWO.
      if (below(10) > 0) record += u"," + records[below(records.size())];
      index.push_back(names[below(names.size())] + u"=" + record);
    }
    // In about one round in eight, the index also gets a line that holds no '='.
    if (below(8) == 0) index.push_back(u"NOEQUALS");
    Lines devices;
    for (size_t i = below(12); i > 0; --i) {
      switch (below(4)) {
        case 0:
          devices.push_back(u"Dev" + idx::FromUtf8(std::to_string(i)) + u"=" + values[below(values.size())]);
          break;
        case 1:
          devices.push_back(u"");
          break;
        default:
          devices.push_back(names[below(names.size())]);
      }
    }
    const idx::PlatformCatalog catalog = Catalog(kPackages, index);
    const SevenBytes sizer;
    const idx::TextList list = List(devices);
    const Explanation e = ExplainMatch(list, catalog, "/root", sizer);
    std::vector<std::u16string> answer;
    std::string error;
    // MatchDrivers signals an abandoned query by throwing idx::Error; its message is kept to
    // compare with the explanation's error.
    try {
      answer = idx::MatchDrivers(list, catalog.packages, catalog.index, catalog.key, "/root", sizer).Lines();
    } catch (const idx::Error& x) {
      error = x.what();
    }
    // On a mismatch, the failure prints the round's index and device list, so the case can be
    // rebuilt by hand.
    ASSERT_EQ(e.Answer(), answer) << "round " << round << "\n"
                                  << idx::ToUtf8(Join(index)) << "--\n"
                                  << idx::ToUtf8(Join(devices));
    ASSERT_EQ(e.error, error) << "round " << round;
    ASSERT_EQ(e.abandoned, !error.empty());
    abandoned += e.abandoned ? 1 : 0;
    // A round counts as offered when its answer begins with anything other than "None".
    offered += !e.abandoned && answer.front() != u"None" ? 1 : 0;
  }
  // These floors keep the random cases from drifting away from either outcome, so both abandoning
  // and offering are actually compared.
  EXPECT_GT(abandoned, 100);
  EXPECT_GT(offered, 100);
}

// The list as the query service gets it from indexclient.
TEST(Explain, ReadsADeviceListAsTheServerGetsIt) {
  // Lines split at LF, and a CR just before an LF is dropped; a lone CR stays in its line, a
  // leading UTF-8 mark is skipped, and each byte from 0x80 up becomes one U+FFFD, so the three
  // bytes of one UTF-8 character give three U+FFFD.
  static const struct {
    const char* label;
    std::string bytes;
    Lines lines;
  } kCases[] = {
      {"CR LF and LF", "A=1\r\nB\n\nC", {u"A=1", u"B", u"", u"C"}},
      {"a last LF adds no line", "A\r\n", {u"A"}},
      {"a lone CR stays in its line", "A\rB\n", {u"A\rB"}},
      {"a UTF-8 mark is skipped",
       "\xEF\xBB\xBF"
       "A\n",
       {u"A"}},
      {"bytes from 0x80 up arrive as U+FFFD", "\xE6\x98\xBE=1\n", {u"\uFFFD\uFFFD\uFFFD=1"}},
      {"empty", "", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(DeviceListFromBytes(c.bytes).Lines(), c.lines) << c.label;
  idx::test::TempDir dir("explain");
  // ReadDeviceList reads a file the same way; a missing file gives an error naming the path and
  // the system's reason.
  EXPECT_EQ(ReadDeviceList(dir.Write("d.txt", "A=1\r\nB\r\n")).Lines(), (Lines{u"A=1", u"B"}));
  EXPECT_EQ(idx::test::ErrorMessage([&] { ReadDeviceList(dir.Path("none.txt")); }),
            "cannot open the device list " + dir.Path("none.txt") + ": No such file or directory");
  // Input that begins with the bytes FF FE must throw an error whose message mentions UTF-16.
  EXPECT_NE(idx::test::ErrorMessage([] {
              DeviceListFromBytes(
                  "\xFF\xFE"
                  "A\0");
            }).find("UTF-16"),
            std::string::npos);
}

}  // namespace
}  // namespace catalog
