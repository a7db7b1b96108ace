/*
 * Tests CatalogChecker, which validates a platform's package list and hardware index against each
 * other and reports through a CheckReport. Collected records every summary and finding,
 * MakeCatalog builds a 7x64 catalog from in-memory text, and Check runs one catalog with its files
 * named H.txt and I.txt. Table-driven tests pin the errors for index records whose block start or
 * entry offset points outside the package list, warnings for lines never served and for entries
 * naming other IDs, ValueShape and RewritePackagePath. Further tests cover archive lookups through
 * a FileSizer, directory loads that fail part-way, ordered reporting across platforms,
 * cancellation, size limits and the bundled examples.
 */
#include "index/CatalogChecker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "IndexTestSupport.h"
#include "index/MatchDrivers.h"
#include "index/TextFile.h"
#include "index/TextList.h"
#include "index/TextRules.h"

namespace idx {
namespace {

namespace fs = std::filesystem;

// Keeps everything the checker reports, in arrival order, so tests can compare both findings and
// summaries.
struct Collected final : CheckReport {
  std::vector<CatalogSummary> catalogs;
  std::vector<Finding> findings;
  void OnCatalog(const CatalogSummary& s) override { catalogs.push_back(s); }
  void OnFinding(const Finding& f) override { findings.push_back(f); }

  // Filters findings to one severity, keeping their order.
  std::vector<Finding> Of(Severity severity) const {
    std::vector<Finding> out;
    for (const auto& f : findings) {
      if (f.severity == severity) out.push_back(f);
    }
    return out;
  }
};

// Sizes of the archives that exist; every path asked for is counted.
struct FakeSizer final : idx::FileSizer {
  std::map<std::string, int64_t> sizes;
  // Mutable because SizeOf is const; lets a test verify that each archive path is asked exactly
  // once.
  mutable std::map<std::string, int> asked;
  int64_t SizeOf(const std::string& path) const override {
    ++asked[path];
    const auto it = sizes.find(path);
    // -1 for any path not in sizes, which the checker reports as a missing archive.
    return it == sizes.end() ? -1 : it->second;
  }
};

// A fresh folder for one test, removed afterwards.
struct TempDir : idx::test::TempDir {
  TempDir() : idx::test::TempDir("catalogcheck") {}
};

// Built on the first call and shared by all tests; CP1252 decodes 8-bit text that has no mark.
const idx::CodePage& Ansi() {
  static const idx::CodePage page("CP1252");
  return page;
}

// A package list of one 12-line block at line 0: path, metadata, the
// description at 4, entries at 8..10 and an empty line 11.
constexpr const char16_t* kOneBlock =
    u"Drivers\\Files\\Net\\Intel\\e1d68x64.inf\r\n12.18.9.10\r\n2019/05/21\r\nIntel\r\n"
    u"Intel(R) network driver\r\nNet\r\n{guid}\r\n3\r\n"
    u"ID0=Entry 0\r\nID1=Entry 1\r\nID2=Entry 2\r\n\r\n";

// The key is fixed to 7x64, so package paths under Drivers\Files rewrite to Drivers\7x64.
idx::PlatformCatalog MakeCatalog(std::u16string packages, std::u16string index) {
  idx::PlatformCatalog catalog;
  catalog.key = u"7x64";
  catalog.packages = idx::LineStore::FromText(std::move(packages));
  catalog.index = idx::HardwareIndex::FromLines(idx::LineStore::FromText(std::move(index)));
  return catalog;
}

// When a checker is passed, its findings go to that checker's own report and the returned
// Collected stays empty; otherwise a fresh checker reports into the returned one.
Collected Check(const idx::PlatformCatalog& catalog, CatalogChecker* checker = nullptr) {
  Collected report;
  CatalogChecker local(Ansi(), report);
  (checker ? *checker : local).CheckCatalog(catalog, "H.txt", "I.txt");
  return report;
}

TEST(CatalogChecker, RecordsThatBreakAQuery) {
  // A record is date,block start,entry offset. The block start must lie in the package list, and
  // so must its description line at start + 4 and its entry line at start + 8 + offset, unless
  // that last one falls below 0. With the 12-line block, start 7 and offset -4 give description 11
  // and entry 11, both inside; start 8 gives description 12, which is outside.
  static const struct {
    const char16_t* index;
    const char* error;  // nullptr: the record is sound
  } cases[] = {
      {u"A=2019/05/21,0,0", nullptr},
      {u"A=2019/05/21,0,2,further@fields", nullptr},
      {u"A=2019/05/21,$0,x1", nullptr},  // hexadecimal integers are integers
      {u"A=2019/05/21,0,3", nullptr},    // line 11 is the last line
      {u"A=2019/05/21,0,-9", nullptr},   // b + 8 + k < 0 reads as empty
      {u"A=2019/05/21,7,-4", nullptr},   // b + 4 = 11 and b + 8 + k = 11
      {u"A=,@,", "record \",@,\" has no fields"},
      {u"A=2019/05/21,0", "has 2 fields"},
      {u"A=2019/05/21,,0", "has 2 fields"},  // empty fields drop out
      {u"A=2019/05/21", "has 1 field;"},
      {u"A=2019/05/21,x,0", "block start: 'x' is not a valid integer value"},
      {u"A=2019/05/21, 0 ,0", "block start: ' 0 ' is not a valid integer value"},
      {u"A=2019/05/21,12,0", "block start 12 is outside the package list (12 lines)"},
      {u"A=2019/05/21,-1,0", "block start -1 is outside"},
      {u"A=2019/05/21,8,0", "description line 12 (block start + 4) is outside"},
      {u"A=2019/05/21,0,y", "entry offset: 'y' is not a valid integer value"},
      {u"A=2019/05/21,0,4", "entry line 12 (block start + 8 + entry offset 4) is outside"},
      {u"A=2019/05/21,\"0,0\",0", "block start: '\"0,0\"' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    const std::string label = idx::ToUtf8(c.index);
    const Collected got = Check(MakeCatalog(kOneBlock, c.index));
    const auto errors = got.Of(Severity::kError);
    if (c.error == nullptr) {
      // The entries name other IDs than "A": warnings, tested below.
      EXPECT_TRUE(errors.empty()) << label << ": " << FormatFinding(errors.front());
      continue;
    }
    // A broken record is reported once, not once per bad field.
    ASSERT_EQ(errors.size(), 1u) << label;
    EXPECT_EQ(errors[0].file, "I.txt");
    EXPECT_EQ(errors[0].line, 1) << label;
    EXPECT_NE(errors[0].text.find(c.error), std::string::npos) << label << ": " << errors[0].text;
  }
}

TEST(CatalogChecker, ChecksOnlyLinesALookupReaches) {
  const Collected got = Check(MakeCatalog(kOneBlock,
                                          u"ID0=2019/05/21,0,0\n"
                                          u"id0=broken\n"  // shadowed by line 1
                                          u"no separator\n"
                                          u"ID1=\n"                // empty record: a miss
                                          u"ID2= \n"               // a blank is a record
                                          u"=2019/05/21,x,0\n"));  // the empty name is reachable
  std::vector<int64_t> lines;
  for (const auto& f : got.Of(Severity::kError)) lines.push_back(f.line);
  EXPECT_EQ(lines, (std::vector<int64_t>{5, 6}));
}

TEST(CatalogChecker, WarnsAboutDriverValuesOfAnotherShape) {
  const Collected got = Check(MakeCatalog(kOneBlock,
                                          u"A=2019/05/21,0,0\n"
                                          u"B=2019/5/21,0,1\n"
                                          u"C=2019/10/02,0,2\n"
                                          u"D=2019/11/30\n"  // broken, but its shape counts
                                          u"E=2019/05/21 ,0,0\n"));
  EXPECT_EQ(got.Of(Severity::kError).size(), 1u);
  std::vector<Finding> warnings;  // those about shapes; the entries name other IDs
  for (const auto& f : got.Of(Severity::kWarning)) {
    if (f.text.find("has the shape") != std::string::npos) warnings.push_back(f);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].line, 2);
  EXPECT_NE(warnings[0].text.find("\"2019/5/21\" has the shape 4/1/2, but 3 of 5 values have 4/2/2"),
            std::string::npos)
      << warnings[0].text;
  EXPECT_EQ(warnings[1].line, 5);
}

// Two blocks: Intel's at line 0 with entries at 8 and 9 and an empty line
// 10; NVIDIA's at 11 with entries at 19 and 20 (one not in ASCII) and an
// empty line 21.
constexpr const char16_t* kTwoBlocks =
    u"Drivers\\Files\\Net\\Intel\\e1d.inf\r\n12.18.9.10\r\n2019/05/21\r\nIntel\r\nIntel network driver\r\n"
    u"Net\r\n{guid}\r\n2\r\n"
    u"PCI\\VEN_8086&DEV_15B8=Intel(R) Ethernet Connection (2) I219-V\r\n"
    u"PCI\\VEN_8086&DEV_15B7=Intel(R) Ethernet Connection (2) I219-LM\r\n\r\n"
    u"Drivers\\Files\\Display\\NVIDIA\\nv.inf\r\n1\r\n2\r\n3\r\nNVIDIA display driver\r\n5\r\n6\r\n2\r\n"
    u"PCI\\VEN_10DE&DEV_1C82=NVIDIA GeForce GTX 1050 Ti\r\n"
    u"ROOT\\CAF\u00c9=Caf\u00e9 device\r\n\r\n";

TEST(CatalogChecker, WarnsOfLinesNeverServedAndEntriesOfOtherDevices) {
  // A later line whose ID matches the first line's, ignoring case, is never served when its date
  // is newer than the first line's or when the first line has no record. Older or equal dates, and
  // later lines without a record, give nothing. The entry a record picks must name its ID, again
  // ignoring case: an empty entry line is a warning, while a pick before the list reads as empty
  // text and is not.
  static const struct {
    const char* label;
    const char16_t* index;
    std::vector<std::string> findings;  // formatted, in order
  } cases[] = {
      {"a newer line after an older one of the same ID",
       u"PCI\\VEN_8086&DEV_15B8=2019/05/21,0,0\nPCI\\VEN_8086&DEV_15B8=2020/01/01,0,0\n",
       {"I.txt:2: warning: PCI\\VEN_8086&DEV_15B8=2020/01/01 is never served: line 1 of the same hardware ID "
        "(2019/05/21) comes first"}},
      {"the same ID in other case",
       u"PCI\\VEN_8086&DEV_15B8=2019/05/21,0,0\npci\\ven_8086&dev_15b8=2020/01/01,0,0\n",
       {"I.txt:2: warning: pci\\ven_8086&dev_15b8=2020/01/01 is never served: line 1 of the same hardware ID "
        "(2019/05/21) comes first"}},
      {"each later line against the first, not the one before it",
       u"PCI\\VEN_8086&DEV_15B8=2019/05/21,0,0\nPCI\\VEN_8086&DEV_15B8=2018/01/01,0,0\n"
       u"PCI\\VEN_8086&DEV_15B8=2020/01/01,0,0\nPCI\\VEN_8086&DEV_15B8=2021/01/01,0,0\n",
       {"I.txt:3: warning: PCI\\VEN_8086&DEV_15B8=2020/01/01 is never served: line 1 of the same hardware ID "
        "(2019/05/21) comes first",
        "I.txt:4: warning: PCI\\VEN_8086&DEV_15B8=2021/01/01 is never served: line 1 of the same hardware ID "
        "(2019/05/21) comes first"}},
      {"a later line with an older value",
       u"PCI\\VEN_8086&DEV_15B8=2019/05/21,0,0\nPCI\\VEN_8086&DEV_15B8=2018/12/31,0,0\n",
       {}},
      {"a later line with the same value",
       u"PCI\\VEN_8086&DEV_15B8=2019/05/21,0,0\npci\\VEN_8086&DEV_15B8=2019/05/21,11,0\n",
       {}},
      {"a later line without a value or without \"=\"",
       u"PCI\\VEN_8086&DEV_15B8=2019/05/21,0,0\nPCI\\VEN_8086&DEV_15B8=\nPCI\\VEN_8086&DEV_15B8=,@\n"
       u"PCI\\VEN_8086&DEV_15B8\n",
       {}},
      {"a first line without a record hides a newer one",
       u"PCI\\VEN_8086&DEV_15B8=\nPCI\\VEN_8086&DEV_15B8=2020/01/01,0,0\n",
       {"I.txt:2: warning: PCI\\VEN_8086&DEV_15B8=2020/01/01 is never served: line 1 of the same hardware ID "
        "(no "
        "driver value) comes first"}},
      {"names beyond ASCII are upper-cased unit by unit",
       u"ROOT\\CAF\u00c9=2019/05/21,11,1\nroot\\caf\u00e9=2020/01/01,11,1\n",
       {"I.txt:2: warning: root\\caf\xC3\xA9=2020/01/01 is never served: line 1 of the same hardware ID "
        "(2019/05/21) comes first"}},
      {"an entry of another device",
       u"PCI\\VEN_8086&DEV_15B8=2019/05/21,11,0\n",
       {"I.txt:1: warning: entry 0 of package \"Drivers\\Files\\Display\\NVIDIA\\nv.inf\" names "
        "PCI\\VEN_10DE&DEV_1C82, not PCI\\VEN_8086&DEV_15B8"}},
      {"entries whose ID differs only in case",
       u"pci\\ven_10de&dev_1c82=2019/05/21,11,0\nroot\\caf\u00e9=2019/05/"
       u"21,11,1\nPCI\\VEN_8086&DEV_15b7=2019/05/21,0,1\n",
       {}},
      {"a record that picks a line that is no entry",
       u"PCI\\VEN_8086&DEV_15B8=2019/05/21,0,2\n",
       {"I.txt:1: warning: entry 2 of package \"Drivers\\Files\\Net\\Intel\\e1d.inf\" names no hardware ID "
        "(line "
        "11 is \"\"), not PCI\\VEN_8086&DEV_15B8"}},
      {"a record that picks a line before the list: the empty text, no entry", u"A=2019/05/21,0,-9\n", {}},
      {"line order; a line never served is not checked further",
       u"PCI\\VEN_8086&DEV_15B7=2019/05/21,0,0\nPCI\\VEN_8086&DEV_15B7=2020/01/01,11,0\n",
       {"I.txt:1: warning: entry 0 of package \"Drivers\\Files\\Net\\Intel\\e1d.inf\" names "
        "PCI\\VEN_8086&DEV_15B8, "
        "not PCI\\VEN_8086&DEV_15B7",
        "I.txt:2: warning: PCI\\VEN_8086&DEV_15B7=2020/01/01 is never served: line 1 of the same hardware ID "
        "(2019/05/21) comes first"}},
  };
  // Findings come in index line order, and a line found never served is not also checked against
  // its entry, as the last case shows.
  for (const auto& c : cases) {
    // Every case uses the two-block list, so block starts 0 and 11 pick the first and second
    // block.
    const Collected got = Check(MakeCatalog(kTwoBlocks, c.index));
    std::vector<std::string> findings;
    for (const auto& f : got.findings) findings.push_back(FormatFinding(f));
    EXPECT_EQ(findings, c.findings) << c.label;
  }
}

TEST(CatalogChecker, ValueShape) {
  // ValueShape replaces each run of ASCII digits with the run's length in decimal and keeps every
  // other character: "v1.10.3" becomes "v1.2.1", and eleven digits become "11".
  static const struct {
    const char16_t* value;
    const char16_t* shape;
  } cases[] = {
      {u"2019/01/02", u"4/2/2"},
      {u"2019/1/2", u"4/1/1"},
      {u"v1.10.3", u"v1.2.1"},
      {u"12345678901", u"11"},
      {u"abc", u"abc"},
      {u"", u""},
      {u"\u9a71\u52a812", u"\u9a71\u52a82"},
      {u"\uff11", u"\uff11"},  // only ASCII digits
  };
  // One output string is reused across cases, so the test also fails if ValueShape appends instead
  // of replacing.
  std::u16string shape;
  for (const auto& c : cases) {
    ValueShape(c.value, shape);
    EXPECT_EQ(shape, c.shape) << idx::ToUtf8(c.value);
  }
}

TEST(CatalogChecker, RewritePackagePath) {
  // Every "Drivers\Files" with exactly that case and backslash becomes "Drivers\" plus the key,
  // even with no separator after it. Other cases, forward slashes and the empty path are left
  // alone.
  static const struct {
    const char16_t* path;
    const char16_t* rewritten;
  } cases[] = {
      {u"Drivers\\Files\\a\\b\\x.inf", u"Drivers\\7x64\\a\\b\\x.inf"},
      {u"x\\Drivers\\Files\\Drivers\\Files\\y", u"x\\Drivers\\7x64\\Drivers\\7x64\\y"},
      {u"Drivers\\FilesDrivers\\Files", u"Drivers\\7x64Drivers\\7x64"},
      {u"drivers\\files\\a\\x.inf", u"drivers\\files\\a\\x.inf"},
      {u"Drivers/Files/a/x.inf", u"Drivers/Files/a/x.inf"},
      {u"", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(idx::RewritePackagePath(c.path, u"7x64"), c.rewritten) << idx::ToUtf8(c.path);
}

TEST(CatalogChecker, MissingArchivesAreReportedOncePerArchive) {
  // Blocks at 0 and 10 share the folder Net\Intel; the block at 20 is in a
  // folder whose case keeps it from being rewritten. Each entry names the
  // ID of the index line that picks it.
  std::u16string packages;
  // Each block is the path, seven metadata lines, its entries and an empty line, so the first two
  // blocks have 10 lines and start at 0 and 10, and the third starts at 20.
  for (const auto& [path, entries] :
       {std::pair{u"Drivers\\Files\\Net\\Intel\\a.inf", u"A=entry\r\n"},
        std::pair{u"Drivers\\Files\\Net\\Intel\\b.inf", u"B=entry\r\n"},
        std::pair{u"Drivers\\files\\Audio\\c.inf", u"C=entry\r\nD=entry\r\n"}}) {
    packages += path;
    packages += u"\r\n1\r\n2\r\n3\r\ndesc\r\n5\r\n6\r\n7\r\n";
    packages += entries;
    packages += u"\r\n";
  }
  const idx::PlatformCatalog catalog =
      MakeCatalog(packages, u"A=2019/05/21,0,0\nB=2019/05/21,10,0\nC=2019/05/21,20,0\nD=2019/05/21,20,1\n");
  FakeSizer sizer;
  // Only the shared folder's archive exists, at 1280 bytes.
  sizer.sizes["/root/Drivers/7x64/Net/Intel.7z"] = 1280;

  // Without CheckArchivesUnder no archive is looked up, so the same catalog gives no finding.
  Collected unchecked = Check(catalog);
  EXPECT_TRUE(unchecked.findings.empty());

  Collected report;
  CatalogChecker checker(Ansi(), report);
  // The root's extra trailing slashes are collapsed, as the asked paths show.
  checker.CheckArchivesUnder("/root//", sizer);
  checker.CheckCatalog(catalog, "H.txt", "I.txt");
  ASSERT_EQ(report.findings.size(), 1u);
  const Finding& f = report.findings[0];
  EXPECT_EQ(f.severity, Severity::kMissing);
  EXPECT_EQ(FormatFinding(f),
            "H.txt:21: missing: archive /root/Drivers/files/Audio.7z of package "
            "\"Drivers\\files\\Audio\\c.inf\" does not exist");
  // Missing archives are counted apart from errors.
  EXPECT_EQ(checker.Totals().errors, 0);
  EXPECT_EQ(checker.Totals().missing, 1);
  // Each archive is sized once, even though two blocks or two entries lead to it.
  EXPECT_EQ(sizer.asked, (std::map<std::string, int>{{"/root/Drivers/7x64/Net/Intel.7z", 1},
                                                     {"/root/Drivers/files/Audio.7z", 1}}));
}

TEST(CatalogChecker, DirectoryLoadFailuresDoNotStopTheCheck) {
  TempDir dir;
  // Nine lines: one block with one entry and no trailing empty line.
  const std::string goodPackages = "Drivers\\Files\\a\\x.inf\r\n1\r\n2\r\n3\r\nd\r\n5\r\n6\r\n7\r\nID=e\r\n";
  for (const char* key : idx::kPlatformKeys) {
    dir.Write(idx::PackageListFile(key), goodPackages);
    dir.Write(idx::IndexListFile(key), "ID=2019/05/21,0,0\r\n");
  }
  // 7x86 loses its package list: an open error, and that catalog is not loaded.
  fs::remove(fs::path(dir.Path()) / "HwidsList_7x86.txt");
  dir.Write("IndexList_7x64.txt", "\xEF\xBB\xBFID=2019/05/21,0,0\r\nJ=\xC0\xAF\r\n");
  dir.Write("HwidsList_8x86.txt", std::string("\xFF\xFE", 2) + std::string("D\0\r\0\n\0", 6));  // one line
  dir.Write("IndexList_8x64.txt", "ID=2019/05/21,0,1\r\n");

  Collected report;
  CatalogChecker checker(Ansi(), report);
  checker.CheckDirectory(dir.Path() + "/");

  // One summary per platform key, including catalogs that failed to load.
  ASSERT_EQ(report.catalogs.size(), 5u);
  std::vector<bool> loaded;
  for (const auto& c : report.catalogs) loaded.push_back(c.loaded);
  // Only the open and decode failures leave a catalog unloaded; records pointing outside the list
  // are findings on a loaded catalog.
  EXPECT_EQ(loaded, (std::vector<bool>{true, false, false, true, true}));
  EXPECT_EQ(report.catalogs[0].packageLines, 9);
  EXPECT_EQ(report.catalogs[0].indexLines, 1);
  // The summary names the package file even when it was never read.
  EXPECT_EQ(report.catalogs[2].packageFile, dir.Path() + "/HwidsList_7x64.txt");

  std::vector<std::string> errors;
  for (const auto& f : report.Of(Severity::kError)) errors.push_back(FormatFinding(f));
  // The open error quotes the full path, while the finding's file is the path as given.
  const std::string missing = idx::FullPath(dir.Path() + "/HwidsList_7x86.txt");
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                dir.Path() + "/HwidsList_7x86.txt: error: Cannot open file \"" + missing +
                    "\". No such file or directory",
                // At its line, as the server's standard error names it.
                dir.Path() + "/IndexList_7x64.txt:2: error: No mapping for the Unicode character exists "
                             "in the target multi-byte code page",
                dir.Path() + "/IndexList_8x86.txt:1: error: description line 4 (block start + 4) is outside "
                             "the package list (1 line)",
                dir.Path() + "/IndexList_8x64.txt:1: error: entry line 9 (block start + 8 + entry "
                             "offset 1) is outside the package list (9 lines)",
            }));
  // The four errors above, one per broken platform.
  EXPECT_EQ(checker.Totals().errors, 4);
}

// A folder of five sound catalogs but for the one index record of 8x64,
// whose entry line is past its package list.
void WriteCatalogsWithOneBrokenRecord(const TempDir& dir) {
  for (const char* key : kPlatformKeys) {
    dir.Write(PackageListFile(key),
              "Drivers\\Files\\a\\x.inf\r\n1\r\n2\r\n3\r\nd\r\n5\r\n6\r\n7\r\nID=e\r\n");
    dir.Write(IndexListFile(key), "ID=2019/05/21,0,0\r\n");
  }
  dir.Write("IndexList_8x64.txt", "ID=2019/05/21,0,0\r\nJ=2019/05/21,0,1\r\n");
}

TEST(CatalogChecker, ChecksTheSetTheServerLoaded) {
  TempDir dir;
  WriteCatalogsWithOneBrokenRecord(dir);
  Catalogs catalogs;
  catalogs.LoadAll(dir.Path(), Ansi());
  Collected report;
  CatalogChecker checker(Ansi(), report);
  // CheckCatalogs works on catalogs already loaded, so it sends no OnCatalog summaries, only
  // findings placed at paths built from the given folder.
  checker.CheckCatalogs(catalogs, dir.Path());
  EXPECT_TRUE(report.catalogs.empty());
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(FormatFinding(report.findings[0]),
            dir.Path() +
                "/IndexList_8x64.txt:2: error: entry line 9 (block start + 8 "
                "+ entry offset 1) is outside the package list (9 lines)");

  // A check asked to give up ends before its next lines.
  std::atomic<bool> abandon{true};
  Collected none;
  CatalogChecker abandoned(Ansi(), none);
  // The flag is already set, so CheckCatalogs throws LoadCancelled before reporting anything.
  abandoned.AbandonWhen(abandon);
  EXPECT_THROW(abandoned.CheckCatalogs(catalogs, dir.Path()), LoadCancelled);
  EXPECT_TRUE(none.findings.empty());
}

TEST(CatalogChecker, ReportsALoadedSetInKeyAndLineOrder) {
  // Each key's index: a sound first line, a broken record and a line never
  // served; 7x86's also has more lines never served than a platform's
  // findings wait for their turn in (its check waits while 5x86's reports).
  TempDir dir;
  const int kMany = 10000;
  for (const char* key : kPlatformKeys) {
    dir.Write(PackageListFile(key),
              "Drivers\\Files\\a\\x.inf\r\n1\r\n2\r\n3\r\nd\r\n5\r\n6\r\n7\r\nID=e\r\n");
    std::string index = "ID=2019/05/21,0,0\r\nJ=2019/05/21,0\r\nid=2020/01/01,0,0\r\n";
    if (std::string(key) == "7x86") {
      for (int i = 0; i < kMany; ++i) index += "ID=2020/01/01,0,0\r\n";
    }
    dir.Write(IndexListFile(key), index);
  }
  Catalogs catalogs;
  catalogs.LoadAll(dir.Path(), Ansi());
  Collected report;
  CatalogChecker checker(Ansi(), report);
  checker.CheckCatalogs(catalogs, dir.Path());

  // Two findings per key, plus kMany extra warnings from 7x86.
  ASSERT_EQ(report.findings.size(), 5u * 2 + kMany);
  std::vector<std::pair<std::string, int64_t>> places;
  for (const auto& f : report.findings) places.emplace_back(f.file, f.line);
  std::vector<std::pair<std::string, int64_t>> expected;
  for (const char* key : kPlatformKeys) {
    const std::string file = dir.Path() + "/" + IndexListFile(key);
    expected.emplace_back(file, 2);
    expected.emplace_back(file, 3);
    if (std::string(key) == "7x86") {
      for (int i = 0; i < kMany; ++i) expected.emplace_back(file, 4 + i);
    }
  }
  // Findings arrive sorted by key order and then by line, however the per-platform checks
  // interleave.
  EXPECT_EQ(places, expected);
  EXPECT_EQ(checker.Totals().errors, 5);
  EXPECT_EQ(checker.Totals().warnings, 5 + kMany);

  // A report that fails ends the check, threads and all.
  struct Failing final : CheckReport {
    // Throws on the 100th finding; that exception must come out of CheckCatalogs, not be
    // swallowed.
    int left = 100;
    void OnCatalog(const CatalogSummary&) override {}
    void OnFinding(const Finding&) override {
      if (--left == 0) throw std::runtime_error("no room for findings");
    }
  } failing;
  CatalogChecker stopped(Ansi(), failing);
  EXPECT_THROW(stopped.CheckCatalogs(catalogs, dir.Path()), std::runtime_error);
}

TEST(CatalogChecker, DirectoryLoadsKeepTheServersLimit) {
  TempDir dir;
  WriteCatalogsWithOneBrokenRecord(dir);
  Collected report;
  CatalogChecker checker(Ansi(), report);
  LoadControl control;
  // Each package list is 50 bytes; the index files are 19 bytes, or 37 for 8x64.
  control.maxFileBytes = 40;  // more than the index files, less than the package lists
  checker.CheckDirectory(dir.Path(), Env::Default(), control);
  const auto errors = report.Of(Severity::kError);
  // One error per package list refused for its size; with the lists unloaded, 8x64's broken record
  // is not reported.
  ASSERT_EQ(errors.size(), 5u);
  // The first error belongs to 5x86, the first key.
  EXPECT_EQ(errors[0].file, dir.Path() + "/HwidsList_5x86.txt");
  EXPECT_NE(errors[0].text.find("more than the limit of 40 for a catalog"), std::string::npos)
      << errors[0].text;
}

// The bundled examples: GBK is the code page their one mark-less package
// list is written in.
const std::string kExamples = INDEXSERVER_EXAMPLES_DIR;

TEST(CatalogExamples, PassTheCheckWithOneMissingArchive) {
  const idx::CodePage gbk("GBK");
  const idx::StatFileSizer sizer;
  Collected report;
  CatalogChecker checker(gbk, report);
  // Archives are sized from disk under the examples' packages folder.
  checker.CheckArchivesUnder(kExamples + "/packages", sizer);
  checker.CheckDirectory(kExamples);
  std::vector<std::string> findings;
  for (const auto& f : report.findings) findings.push_back(FormatFinding(f));
  EXPECT_EQ(findings,
            (std::vector<std::string>{kExamples + "/HwidsList_7x64.txt:38: missing: archive " + kExamples +
                                      "/packages/Drivers/7x64/Net/Realtek.7z of package "
                                      "\"Drivers\\Files\\Net\\Realtek\\rtux64w7.inf\" does not exist"}));
  // Every example catalog loads, whatever its encoding.
  for (const auto& c : report.catalogs) EXPECT_TRUE(c.loaded) << c.key;
}

TEST(CatalogExamples, EncodingsDecodeToTheSameDescriptions) {
  const idx::CodePage gbk("GBK");
  const std::u16string description =
      u"Intel(R) \u4ee5\u592a\u7f51\u8fde\u63a5 I219-V \u7f51\u5361\u9a71\u52a8";
  for (const char* key : {"7x86", "7x64", "8x64"}) {  // UTF-16 LE, GBK, UTF-8
    const auto packages = idx::LineStore::Load(kExamples + "/" + idx::PackageListFile(key), gbk);
    EXPECT_EQ(packages.Line(4), description) << key;
  }
}

TEST(CatalogExamples, DeviceListGetsThreeUpdates) {
  const idx::CodePage gbk("GBK");
  const auto packages = idx::LineStore::Load(kExamples + "/HwidsList_7x64.txt", gbk);
  const auto index = idx::HardwareIndex::Load(kExamples + "/IndexList_7x64.txt", gbk);
  idx::TextList devices;
  devices.LoadFromFile(kExamples + "/devices_7x64.txt", gbk);
  const idx::TextList answer =
      idx::MatchDrivers(devices, packages, index, u"7x64", kExamples + "/packages", idx::StatFileSizer());
  EXPECT_EQ(
      answer.Lines(),
      (std::vector<std::u16string>{
          u"Intel(R) Ethernet Connection I219-V=PCI\\VEN_8086&DEV_15B8&SUBSYS_00008086&REV_10~"
          u"Drivers\\7x64\\Net\\Intel\\e1d68x64.inf~Intel(R) \u4ee5\u592a\u7f51\u8fde\u63a5 I219-V "
          u"\u7f51\u5361\u9a71\u52a8~Intel(R) Ethernet Connection (2) I219-V~1280",
          u"NVIDIA GeForce GTX 1050 Ti=PCI\\VEN_10DE&DEV_1C82~Drivers\\7x64\\Display\\NVIDIA\\nv_dispi.inf~"
          u"NVIDIA GeForce \u663e\u5361\u9a71\u52a8~NVIDIA GeForce GTX 1050 Ti~4096",
          u"Realtek USB GbE Family Controller=USB\\VID_0BDA&PID_8153~Drivers\\7x64\\Net\\Realtek\\"
          u"rtux64w7.inf~Realtek USB \u5343\u5146\u7f51\u5361\u9a71\u52a8~Realtek USB GbE Family "
          u"Controller~-1",
      }));
}

}  // namespace
}  // namespace idx
