/*
 * Tests MatchDrivers, which reads the device list in groups: a name=value header, hardware IDs,
 * and an empty line that ends the group. Each ID is looked up case-insensitively in a
 * HardwareIndex whose records read value,block,offset. The first ID in a group whose catalog value
 * sorts ordinally after the header value answers with name=ID~path~description~entry~size. The
 * path, description and entry come from package lines block, block+4 and block+8+offset, with each
 * Drivers\Files replaced by the platform key. The size comes from the FileSizer, asked about the
 * archive ArchivePath derives from that path.
 */
#include "index/MatchDrivers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Error.h"
#include "index/TextRules.h"

namespace idx {
namespace {

using Lines = std::vector<std::u16string>;

// The package list every case reads. Blocks begin at lines 0, 10, 21, 31
// and 41; the other lines are filler that would show up if misread.
const std::u16string kPackages =
    u"Drivers\\Files\\c=d\\y.inf\r\n"                           // 0
    u"l1\r\nl2\r\nl3\r\n"                                       // 1-3
    u"d4\r\n"                                                   // 4
    u"l5\r\nl6\r\nl7\r\n"                                       // 5-7
    u"X=e8\r\n"                                                 // 8
    u"Y=e9=more\r\n"                                            // 9
    u"Drivers\\Files\\a\\b\\x.inf\r\n"                          // 10
    u"l11\r\nl12\r\nl13\r\n"                                    // 11-13
    u"d14\r\n"                                                  // 14
    u"l15\r\nl16\r\nl17\r\n"                                    // 15-17
    u"ID0=e18\r\n"                                              // 18
    u"ID1=e19\r\n"                                              // 19
    u"no value\r\n"                                             // 20
    u"Drivers\\Files\\x\\Drivers\\Files\\y.inf\r\n"             // 21
    u"l22\r\nl23\r\nl24\r\n"                                    // 22-24
    u"d25 with blanks\r\n"                                      // 25
    u"l26\r\nl27\r\nl28\r\n"                                    // 26-28
    u"E=e29\r\n"                                                // 29
    u"\r\n"                                                     // 30
    u"drivers\\files\\Drivers\\FilesDrivers\\Files\\z.inf\r\n"  // 31
    u"l32\r\nl33\r\nl34\r\n"                                    // 32-34
    u"\r\n"                                                     // 35
    u"l36\r\nl37\r\nl38\r\n"                                    // 36-38
    u"F=e39\r\n"                                                // 39
    u"l40\r\n"                                                  // 40
    u"noslash.inf\r\n"                                          // 41
    u"l42\r\nl43\r\nl44\r\n"                                    // 42-44
    u"d45\r\n"                                                  // 45
    u"l46\r\nl47\r\nl48\r\n"                                    // 46-48
    u"G=e49\r\n";                                               // 49, the last

// Counts size queries and answers them from the real file system.
class CountingSizer : public FileSizer {
 public:
  // Answers from StatFileSizer, so sizes are those of the temporary tree; the counter is mutable
  // because SizeOf is const.
  int64_t SizeOf(const std::string& path) const override {
    ++calls;
    return StatFileSizer().SizeOf(path);
  }
  // Match sets this back to zero, so a test only sees the queries of its last match.
  mutable int calls = 0;
};

class MatchDriversTest : public ::testing::Test {
 protected:
  // Builds the archives the package blocks map onto: block 10 gives Drivers/7x64/a/b.7z (1234
  // bytes), block 21 gives Drivers/7x64/x/Drivers/7x64.7z (21 bytes), and block 41, a path with no
  // backslash, gives the root's own name plus .7z (7 bytes); blocks 0 and 31 have no archive,
  // hence their size -1.
  void SetUp() override {
    root_ = tmp_.Path() + "/HalvexFTP";
    std::filesystem::create_directories(root_ + "/Drivers/7x64/a");
    std::filesystem::create_directories(root_ + "/Drivers/7x64/x/Drivers");
    WriteFile(root_ + "/Drivers/7x64/a/b.7z", 1234);
    WriteFile(root_ + "/Drivers/7x64/x/Drivers/7x64.7z", 21);
    WriteFile(root_ + ".7z", 7);
    packages_ = LineStore::FromText(kPackages);
    ASSERT_EQ(packages_.Count(), 50);
  }

  static void WriteFile(const std::string& path, size_t size) {
    // Writes exactly size bytes so the sizer's answer can be compared with a known number.
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
  }

  // Device list and index are built afresh per call, so cases share only the package list and the
  // file tree; the default key 7x64 is the platform whose directory SetUp creates.
  Lines Match(const Lines& devices, std::u16string indexText, std::u16string_view key = u"7x64") {
    TextList list;
    for (const auto& d : devices) list.Add(d);
    const HardwareIndex index = HardwareIndex::FromLines(LineStore::FromText(std::move(indexText)));
    sizer_.calls = 0;
    return MatchDrivers(list, packages_, index, key, root_, sizer_).Lines();
  }

  test::TempDir tmp_{"match-test"};
  std::string root_;
  LineStore packages_;
  CountingSizer sizer_;
};

TEST_F(MatchDriversTest, WorkedExample) {
  EXPECT_EQ(Match({u"dev7=2", u"ID1"}, u"ID1=3,10,1"),
            (Lines{u"dev7=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234"}));
  EXPECT_EQ(sizer_.calls, 1);

  // With the archive gone the match is unchanged and only the size becomes -1.
  std::filesystem::remove(root_ + "/Drivers/7x64/a/b.7z");
  EXPECT_EQ(Match({u"dev7=2", u"ID1"}, u"ID1=3,10,1"),
            (Lines{u"dev7=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~-1"}));

  // A directory under the archive's name gives size 0, not -1.
  std::filesystem::create_directory(root_ + "/Drivers/7x64/a/b.7z");
  EXPECT_EQ(Match({u"dev7=2", u"ID1"}, u"ID1=3,10,1"),
            (Lines{u"dev7=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~0"}));
}

TEST_F(MatchDriversTest, Groups) {
  static const struct {
    const char* label;
    // Header lines name=value, where the name ends at the first equals and the value keeps the
    // rest; an empty line ends the group but keeps the header for the next one.
    Lines devices;
    // One record per CRLF line as ID=value,block,offset; commas and @ both separate fields, empty
    // fields are dropped, extra fields are ignored and $ marks hexadecimal.
    const char16_t* index;
    // A lone None when no group answers.
    Lines result;
    // Only the other-key case overrides this.
    const char16_t* key = u"7x64";
  } cases[] = {
      {"empty device list", {}, u"ID1=3,10,1", {u"None"}},
      {"no ID in the index", {u"dev=1", u"ID9"}, u"ID1=3,10,1", {u"None"}},
      {"only the first matching ID of a group",
       {u"dev=1", u"ID1", u"ID0"},
       u"ID1=3,10,1\r\nID0=3,10,0",
       {u"dev=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234"}},
      {"equal value is no update, next ID tried",
       {u"dev=3", u"ID1", u"ID0"},
       u"ID1=3,10,1\r\nID0=4,10,0",
       {u"dev=ID0~Drivers\\7x64\\a\\b\\x.inf~d14~e18~1234"}},
      {"older value is no update, next ID tried",
       {u"dev=3", u"ID1", u"ID0"},
       u"ID1=2,10,1\r\nID0=30,10,0",
       {u"dev=ID0~Drivers\\7x64\\a\\b\\x.inf~d14~e18~1234"}},
      {"ordinal, not numeric: 9 is after 10", {u"dev=9", u"ID1"}, u"ID1=10,10,1", {u"None"}},
      {"fixed-width dates compare as dates",
       {u"dev=2019/01/02", u"ID1"},
       u"ID1=2019/01/10,10,1",
       {u"dev=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234"}},
      {"ID before any header: empty value, line starts with =",
       {u"ID1"},
       u"ID1=0,10,1",
       {u"=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234"}},
      {"header name ends at the first equals",
       {u"dev=2=1", u"ID1"},
       u"ID1=2=5,10,1",
       {u"dev=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234"}},
      {"header value keeps further equals", {u"dev=2=9", u"ID1"}, u"ID1=2=5,10,1", {u"None"}},
      {"header value starts after the first equals", {u"dev=5=1", u"ID1"}, u"ID1=3,10,1", {u"None"}},
      {"empty line clears matched, second group inherits the header",
       {u"dev=1", u"ID1", u"", u"ID0"},
       u"ID1=3,10,1\r\nID0=3,10,0",
       {u"dev=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234",
        u"dev=ID0~Drivers\\7x64\\a\\b\\x.inf~d14~e18~1234"}},
      {"a new header alone does not clear matched",
       {u"a=1", u"ID1", u"b=1", u"ID0"},
       u"ID1=3,10,1\r\nID0=3,10,0",
       {u"a=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234"}},
      {"two groups with their own headers",
       {u"a=1", u"ID1", u"", u"b=3", u"ID1", u"ID0"},
       u"ID1=3,10,1\r\nID0=4,0,1",
       {u"a=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234", u"b=ID0~Drivers\\7x64\\c=d\\y.inf~d4~e9=more~-1"}},
      {"header line never matches", {u"ID1=1"}, u"ID1=3,10,1", {u"None"}},
      {"empty line matches a line starting with =",
       {u"dev=1", u""},
       u"ID1=3,10,1\r\n=3,10,1",
       {u"dev=~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234"}},
      {"ID matched case-insensitively, repeated as sent",
       {u"dev=1", u"pCi\\Ven_1"},
       u"PCI\\VEN_1=3,10,1",
       {u"dev=pCi\\Ven_1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234"}},
      {"ID with a trailing blank finds nothing", {u"dev=1", u"ID1 "}, u"ID1=3,10,1", {u"None"}},
      {"empty catalog value is no entry",
       {u"dev=1", u"ID1", u"ID0"},
       u"ID1=\r\nID0=3,10,0",
       {u"dev=ID0~Drivers\\7x64\\a\\b\\x.inf~d14~e18~1234"}},
      {"fewer than three fields but no update", {u"dev=3", u"ID1"}, u"ID1=3,10", {u"None"}},
      {"single field but no update", {u"dev=3", u"ID1"}, u"ID1=2", {u"None"}},
      {"fields cut at @ and empty ones dropped",
       {u"dev=1", u"ID1"},
       u"ID1=,3,,10@@1,junk",
       {u"dev=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234"}},
      {"hexadecimal and padded integers",
       {u"dev=1", u"ID1"},
       u"ID1=3,$A, 1",
       {u"dev=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234"}},
      {"entry line without equals gives empty entry",
       {u"dev=1", u"ID1"},
       u"ID1=3,10,2",
       {u"dev=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~~1234"}},
      {"negative offset reaching back into the list",
       {u"dev=1", u"ID1"},
       u"ID1=3,10,-10",
       {u"dev=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~e8~1234"}},
      {"negative entry line gives empty entry",
       {u"dev=1", u"ID1"},
       u"ID1=3,10,-19",
       {u"dev=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~~1234"}},
      {"far negative entry line",
       {u"dev=1", u"ID1"},
       u"ID1=3,10,-2147483648",
       {u"dev=ID1~Drivers\\7x64\\a\\b\\x.inf~d14~~1234"}},
      {"every Drivers\\Files replaced",
       {u"dev=1", u"ID1"},
       u"ID1=3,21,0",
       {u"dev=ID1~Drivers\\7x64\\x\\Drivers\\7x64\\y.inf~d25 with blanks~e29~21"}},
      {"Drivers\\Files is case-sensitive",
       {u"dev=1", u"ID1"},
       u"ID1=3,31,0",
       {u"dev=ID1~drivers\\files\\Drivers\\7x64Drivers\\7x64\\z.inf~~e39~-1"}},
      {"path without a backslash", {u"dev=1", u"ID1"}, u"ID1=3,41,0", {u"dev=ID1~noslash.inf~d45~e49~7"}},
      {"other key",
       {u"dev=1", u"ID1"},
       u"ID1=3,10,1",
       {u"dev=ID1~Drivers\\8x86\\a\\b\\x.inf~d14~e19~-1"},
       u"8x86"},
      {"non-ASCII passes through",
       {u"\u9a71\u52a8=1", u"ID\u00e9"},
       u"ID\u00c9=3,10,1",
       {u"\u9a71\u52a8=ID\u00e9~Drivers\\7x64\\a\\b\\x.inf~d14~e19~1234"}},
  };
  // Match resets the counter, so each case's size queries are counted on their own.
  for (const auto& c : cases) {
    const Lines got = Match(c.devices, c.index, c.key);
    EXPECT_EQ(got, c.result) << c.label;
    // One size query per update line, none otherwise.
    EXPECT_EQ(sizer_.calls, got == Lines{u"None"} ? 0 : static_cast<int>(got.size())) << c.label;
  }
}

TEST_F(MatchDriversTest, LongDeviceListsAnswerAsEachGroupAlone) {
  // The matcher looks names up several lines ahead of the line it matches;
  // a long list must answer, group by group, what each group answers alone.
  const std::u16string index = u"ID1=3,10,1\r\nID0=3,10,0\r\nid2=3,21,0";
  Lines all;
  Lines want;
  // Per group, g%4 picks id1, ID0, Id2 or ID9: at g%4 == 0 the header value 5 is not below 3, so
  // neither id1 nor ID1 answers; with ID9 unknown the trailing ID1 answers instead, so three
  // groups in every four add one line.
  for (int g = 0; g < 300; ++g) {
    const std::u16string n = FromUtf8(std::to_string(g));
    Lines group{u"dev" + n + (g % 4 == 0 ? u"=5" : u"=1")};  // catalog values 3: no update under 5
    // Zero to four unknown IDs push the known one further from the header.
    for (int k = 0; k < g % 5; ++k) group.push_back(u"unknown" + n + u"_" + FromUtf8(std::to_string(k)));
    static const char16_t* const kKnown[] = {u"id1", u"ID0", u"Id2", u"ID9"};
    group.push_back(kKnown[g % 4]);
    group.push_back(u"ID1");  // skipped once the group has matched
    // The expected answer is the matcher's own on the group alone, so this checks consistency
    // rather than fixed lines.
    const Lines alone = Match(group, index);
    if (alone != Lines{u"None"}) want.insert(want.end(), alone.begin(), alone.end());
    all.insert(all.end(), group.begin(), group.end());
    // The empty line closes the group; the next group's header then replaces the name.
    all.push_back(u"");
  }
  EXPECT_EQ(Match(all, index), want);
  // One size query per answered group, in the long list as alone.
  EXPECT_EQ(sizer_.calls, static_cast<int>(want.size()));
}

// Lines are checked against the 50 package lines: 46+4 = 50 and 41+8+1 = 50 are past the end and
// throw, as does 10+8+100, while a negative block start also throws.
TEST_F(MatchDriversTest, BrokenRecordsAbandonTheQuery) {
  static const struct {
    const char* label;
    const char16_t* index;
    const char* fault;  // what the metrics and the logs call it
  } cases[] = {
      {"no field at all", u"ID1=,,,", "bad_record"},
      {"only separators", u"ID1=@,@", "bad_record"},
      {"one field showing an update", u"ID1=3", "bad_record"},
      {"two fields showing an update", u"ID1=3,10", "bad_record"},
      {"field 1 not an integer", u"ID1=3,ten,1", "not_an_integer"},
      {"field 1 with a trailing blank", u"ID1=3,10 ,1", "not_an_integer"},
      {"field 1 decimal point", u"ID1=3,10.0,1", "not_an_integer"},
      {"field 2 not an integer", u"ID1=3,10,one", "not_an_integer"},
      {"line b negative", u"ID1=3,-1,0", "outside_package_list"},
      {"line b past the end", u"ID1=3,50,0", "outside_package_list"},
      {"line b+4 past the end", u"ID1=3,46,-8", "outside_package_list"},
      {"line b+8+k past the end", u"ID1=3,41,1", "outside_package_list"},
      {"large offset", u"ID1=3,10,100", "outside_package_list"},
      {"large block start", u"ID1=3,2147483647,0", "outside_package_list"},
  };
  for (const auto& c : cases) {
    const std::u16string index = c.index;
    // Run twice: once against the base Error type, once to read fault and ID through RecordError.
    EXPECT_THROW(Match({u"dev=1", u"ID1"}, index), Error) << c.label;
    try {
      Match({u"dev=1", u"ID1"}, index);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const RecordError& e) {  // anything else fails the test
      EXPECT_STREQ(RecordFaultName(e.Fault()), c.fault) << c.label << ": " << e.what();
      EXPECT_EQ(e.HardwareId(), "ID1") << c.label;
    }
    // An earlier group's answer does not save the query.
    EXPECT_THROW(Match({u"dev=1", u"ID0", u"", u"ID1"}, u"ID0=3,10,0\r\n" + index), Error) << c.label;
  }
  // A record with no field fails even when the device's value is the highest.
  EXPECT_THROW(Match({u"dev=\uffff", u"ID1"}, u"ID1=,,"), Error);
  // A group already matched never reaches a broken record.
  EXPECT_EQ(Match({u"dev=1", u"ID0", u"ID1"}, u"ID0=3,10,0\r\nID1=,,"),
            (Lines{u"dev=ID0~Drivers\\7x64\\a\\b\\x.inf~d14~e18~1234"}));
}

TEST_F(MatchDriversTest, ArchivePath) {
  static const struct {
    const char16_t* rel;
    const char* path;  // after the root
  } cases[] = {
      {u"Drivers\\7x64\\a\\b\\x.inf", "/Drivers/7x64/a/b.7z"},
      {u"x.inf", ".7z"},
      {u"", ".7z"},
      {u"a\\", "/a.7z"},
      {u"a\\\\x.inf", "/a//.7z"},
      {u"\\x.inf", "//.7z"},
      {u"c:x.inf", "/c:.7z"},
      {u"a\\c:\\x.inf", "/a/c:/.7z"},
      {u"a\\b:c", "/a/b:.7z"},
      {u"a/b\\c/d.inf", "/a/b.7z"},
      {u"\u9a71\u52a8\\x.inf", "/\xE9\xA9\xB1\xE5\x8A\xA8.7z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArchivePath(c.rel, "/srv/pkg"), std::string("/srv/pkg") + c.path) << ToUtf8(c.rel);
  }
  // With the fixture's root, block 10's path reaches the archive SetUp wrote.
  EXPECT_EQ(ArchivePath(u"Drivers\\7x64\\a\\b\\x.inf", root_), root_ + "/Drivers/7x64/a/b.7z");
}

}  // namespace
}  // namespace idx
