/*
 * Tests the catalog builder end to end, from INF files to answered device queries. The fixture
 * writes three INF files under a temporary source tree: a UTF-16 one with a mark, a UTF-8 one with
 * a mark and an 8-bit GBK one without a mark. It also writes a driver binary and a description
 * file beside them. Build runs BuildCatalogs into out_, and Answer loads those catalogs back and
 * runs MatchDrivers on a device list. The tests check which release answers each platform, that
 * the checker accepts the output, that a language picks localized strings, that an error leaves
 * earlier output alone unless keepGoing is set, that foreign files and a missing source are
 * refused, and what the packer callback is given.
 */
#include "tools/catalog/CatalogBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Unicode.h"
#include "index/CatalogChecker.h"
#include "index/FileSizer.h"
#include "index/MatchDrivers.h"
#include "index/PlatformCatalog.h"

namespace catalog {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, so a
// comparison against it fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Encodes UTF-8 text as UTF-16 little-endian behind the FF FE byte-order mark; for example "A"
// (U+0041) becomes the bytes FF FE 41 00.
std::string Utf16LeWithMark(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (const char16_t c : idx::FromUtf8(utf8)) {
    // Low byte first, then high byte; characters outside the BMP pass through as their two
    // surrogate units.
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Device groups are separated by an empty line, as clients send them.
// A NIC driver in two releases (an older one in UTF-16, a newer one in
// UTF-8), an audio driver for x86 only in GBK, and what a query for each
// must answer.
const char kNicOld[] =
    "[Version]\r\nClass=Net\r\nClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\r\nProvider=%V%\r\n"
    "DriverVer=03/01/2018,12.15.0.0\r\n"
    "[Manufacturer]\r\n%V% = Intel, NTx86, NTamd64\r\n"
    "[Intel.NTx86]\r\n%D1% = Inst, PCI\\VEN_8086&DEV_15B8\r\n"
    "[Intel.NTamd64]\r\n%D1% = Inst, PCI\\VEN_8086&DEV_15B8\r\n%D2% = Inst, PCI\\VEN_8086&DEV_15B7\r\n"
    "[Strings]\r\nV = \"Intel\"\r\nD1 = \"Intel(R) Ethernet I219-V (old)\"\r\nD2 = \"Intel(R) Ethernet "
    "I219-LM\"\r\n"
    "[Strings.0804]\r\nD1 = \"英特尔 以太网 I219-V\"\r\n";
// Differs from the older release in many ways at once: a UTF-8 mark, bare LF line ends, a month
// without a leading zero, a lower-case hardware ID and a quoted device name instead of a %token%.
// The tests expect its 6.1-decorated section to answer on 7x64, while its empty 6.2 section leaves
// 8x64 to the 2018 release.
const char kNicNew[] =
    "\xEF\xBB\xBF[Version]\nClass=Net\nProvider=Intel\nDriverVer=5/21/2019,12.18.9.10\n"
    "[Manufacturer]\n%V% = Intel, NTamd64.6.1, NTamd64.6.2\n"
    "[Intel.NTamd64.6.1]\n\"Intel(R) Ethernet I219-V\" = Inst, pci\\ven_8086&dev_15b8, "
    "PCI\\VEN_8086&CC_0200\n"
    "[Intel.NTamd64.6.2]\n"
    "[Strings]\nV = Intel\n";
const char kAudioGbk[] =  // 8-bit, in GBK: "声卡" is \xC9\xF9\xBF\xA8
    "[Version]\nClass=MEDIA\nProvider=Realtek\nDriverVer=07/04/2019,6.0.1.8\n"
    "[Manufacturer]\nRealtek\n"
    "[Realtek]\n\"Realtek \xC9\xF9\xBF\xA8\" = HdAudio, HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892\n";

class CatalogBuilderTest : public ::testing::Test {
 protected:
  // Builds the source tree before each test; out_ stays empty until Build runs.
  CatalogBuilderTest() {
    Put("Drivers/Files/Net/Intel/2018/e1d.inf", Utf16LeWithMark(kNicOld));
    Put("Drivers/Files/Net/Intel/2019/e1d.inf", kNicNew);
    // Not an INF file, so the build must not count it: infFiles is expected to be 3 with this file
    // present.
    Put("Drivers/Files/Net/Intel/2019/e1d.sys", "driver bytes");
    Put("Drivers/Files/Audio/Realtek/hdx.inf", kAudioGbk);
    // Sits beside hdx.inf and supplies that package's description, which the audio answer shows as
    // its description field; descriptionsFromFiles counts it.
    Put("Drivers/Files/Audio/Realtek/hdx.description.txt", "\xEF\xBB\xBFRealtek 高清晰音频驱动\n");
  }

  // Binary mode keeps CRLF and LF line ends and encoding marks exactly as given; missing parent
  // folders are created first.
  void Put(const std::string& rel, const std::string& bytes) {
    const fs::path path = fs::path(source_) / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // Clears findings_ so each call leaves only its own findings, and passes a callback that stores
  // each finding formatted as text.
  BuildResult Build(BuildOptions options = {}) {
    findings_.clear();
    return BuildCatalogs(source_, out_, gbk_, options,
                         [this](const BuildFinding& f) { findings_.push_back(FormatBuildFinding(f)); });
  }

  // The answer lines of platform `key` to a device list.
  std::vector<std::string> Answer(const std::string& key, const std::vector<std::string>& devices) {
    // Loads every platform's catalog from out_; gbk_ decodes any catalog file that has no encoding
    // mark.
    idx::Catalogs catalogs;
    catalogs.LoadAll(out_, gbk_);
    // Position of key in idx::kPlatformKeys, which is the index Catalogs::At takes.
    int position = 0;
    while (idx::kPlatformKeys[static_cast<size_t>(position)] != key) ++position;
    const idx::PlatformCatalog& c = catalogs.At(position);
    idx::TextList list;
    // Each device line is passed on as UTF-16 text, group headers and blank separators included.
    for (const std::string& d : devices) list.Add(idx::FromUtf8(d));
    // Sizes come from the file system: the last field of each answer line is the size of the
    // package's archive under root_. It reads -1 where nothing was packed and 8 once the packing
    // test has written 8-byte archives there.
    const idx::StatFileSizer sizer;
    const idx::TextList answer = idx::MatchDrivers(list, c.packages, c.index, c.key, root_, sizer);
    std::vector<std::string> out;
    for (int i = 0; i < answer.Count(); ++i) out.push_back(idx::ToUtf8(answer.Get(i)));
    return out;
  }

  // Declared before source_, out_ and root_ because members are initialized in declaration order
  // and those three read dir_.Path().
  idx::test::TempDir dir_{"catalogbuild"};
  const std::string source_ = dir_.Path() + "/src";
  const std::string out_ = dir_.Path() + "/out";
  const std::string root_ = dir_.Path() + "/root";
  // Used both by the build, to read 8-bit INF text without a mark, and by LoadAll, to read the
  // written catalogs.
  const idx::CodePage gbk_{"GBK"};
  std::vector<std::string> findings_;
};

TEST_F(CatalogBuilderTest, BuildsCatalogsThatAnswerAsTheInfFilesSay) {
  // An answer line reads name=matched ID~package path with Drivers\Files replaced by the platform
  // key~description~device name~archive size. A query with nothing to offer is answered by the
  // single line None.
  const BuildResult r = Build();
  ASSERT_TRUE(r.written);
  EXPECT_EQ(r.errors, 0u);
  // Counts only .inf files: e1d.sys and the description .txt are not among the three.
  EXPECT_EQ(r.infFiles, 3u);
  // 7x64: the 2019 release wins PCI\VEN_8086&DEV_15B8; 15B7 only the 2018 one has.
  EXPECT_EQ(
      Answer("7x64", {"NIC=2018/01/01", "PCI\\VEN_8086&DEV_15B8&SUBSYS_1", "PCI\\VEN_8086&DEV_15B8", "",
                      "LM=2018/01/01", "PCI\\VEN_8086&DEV_15B7"}),
      (std::vector<std::string>{
          "NIC=PCI\\VEN_8086&DEV_15B8~Drivers\\7x64\\Net\\Intel\\2019\\e1d.inf~Intel(R) Ethernet I219-V~"
          "Intel(R) Ethernet I219-V~-1",
          "LM=PCI\\VEN_8086&DEV_15B7~Drivers\\7x64\\Net\\Intel\\2018\\e1d.inf~Intel(R) Ethernet I219-V "
          "(old)~Intel(R) Ethernet I219-LM~-1"}));
  // 8x64: the 2019 release has an empty section for 6.2, so the 2018 one answers.
  EXPECT_EQ(
      Answer("8x64", {"NIC=2018/01/01", "PCI\\VEN_8086&DEV_15B8"}),
      std::vector<std::string>{"NIC=PCI\\VEN_8086&DEV_15B8~Drivers\\8x64\\Net\\Intel\\2018\\e1d.inf~Intel(R) "
                               "Ethernet I219-V (old)~Intel(R) Ethernet I219-V (old)~-1"});
  // x86: the GBK text and the description file survive; a device already as new gets nothing.
  EXPECT_EQ(Answer("5x86", {"Audio=2019/01/01", "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892"}),
            std::vector<std::string>{
                "Audio=HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892~Drivers\\5x86\\Audio\\Realtek\\hdx.inf~"
                "Realtek 高清晰音频驱动~Realtek 声卡~-1"});
  // DriverVer 07/04/2019 is the same date as the device's 2019/07/04, so the driver is not newer
  // and nothing is offered.
  EXPECT_EQ(Answer("7x86", {"Audio=2019/07/04", "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892"}),
            std::vector<std::string>{"None"});
  // The audio INF's manufacturer line carries no decoration, and the tests expect that to reach
  // x86 platforms only, so 7x64 has no driver for it.
  EXPECT_EQ(Answer("7x64", {"Audio=2019/01/01", "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892"}),
            std::vector<std::string>{"None"});
  EXPECT_EQ(r.descriptionsFromFiles, 1u);
  // The expected counts match 7x64, where both NIC releases apply: two packages and one shadowed
  // ID.
  EXPECT_EQ(r.platforms[2].packages, 2u);
  EXPECT_EQ(r.platforms[2].hardwareIds, 2u);
  // The one shadowed ID is 15B8 from the 2018 release, which the 2019 release answers on 7x64.
  EXPECT_EQ(r.platforms[2].shadowed, 1u);
  ASSERT_EQ(findings_.size(), 1u);
  // The answering release's date appears as year/month/day with a two-digit month: 2019/05/21 from
  // the INF's 5/21/2019.
  EXPECT_NE(findings_[0].find("2018/e1d.inf:9: shadowed: PCI\\VEN_8086&DEV_15B8 on 7x64 is answered by "
                              "Drivers\\Files\\Net\\Intel\\2019\\e1d.inf (2019/05/21, 12.18.9.10)"),
            std::string::npos)
      << findings_[0];
}

// Whatever the builder writes must pass the checker with no finding at all, warnings included.
TEST_F(CatalogBuilderTest, TheCheckerFindsNothingInWhatWasBuilt) {
  ASSERT_TRUE(Build().written);
  struct Count : idx::CheckReport {
    void OnCatalog(const idx::CatalogSummary&) override {}
    void OnFinding(const idx::Finding& f) override { findings.push_back(idx::FormatFinding(f)); }
    std::vector<std::string> findings;
  } report;
  idx::CatalogChecker checker(gbk_, report);
  checker.CheckDirectory(out_);
  EXPECT_EQ(report.findings, std::vector<std::string>{});
}

TEST_F(CatalogBuilderTest, TheLanguageChoosesTheStrings) {
  BuildOptions options;
  // Selects the [Strings.0804] section, so D1 resolves to its localized text. The query runs on
  // 7x86 because only the 2018 release has an x86 section.
  options.read.language = u"0804";
  ASSERT_TRUE(Build(options).written);
  EXPECT_EQ(
      Answer("7x86", {"NIC=2018/01/01", "PCI\\VEN_8086&DEV_15B8"}),
      std::vector<std::string>{"NIC=PCI\\VEN_8086&DEV_15B8~Drivers\\7x86\\Net\\Intel\\2018\\e1d.inf~英特尔 "
                               "以太网 I219-V~英特尔 以太网 I219-V~-1"});
}

TEST_F(CatalogBuilderTest, AnErrorLeavesOutAsItWasUnlessKeepingGoing) {
  ASSERT_TRUE(Build().written);
  // Snapshot of one written catalog, to compare against after the failing build.
  const std::string before = ReadFile(out_ + "/IndexList_7x64.txt");
  Put("Drivers/Files/Net/Broken/b.inf",
      "[Version]\nDriverVer=31/12/2019\n[Manufacturer]\nA=M\n[M]\nd=i,PCI\\NEW\n");
  // A sound package built alongside, so keepGoing can be seen to keep it while dropping the broken
  // one.
  Put("Drivers/Files/Net/Other/o.inf",
      "[Version]\nDriverVer=12/31/2019\n[Manufacturer]\nA=M\n[M]\nd=i,PCI\\OTHER\n");
  BuildResult r = Build();
  // One error is enough to write nothing: the earlier catalogs stay byte for byte.
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.errors, 1u);
  EXPECT_EQ(ReadFile(out_ + "/IndexList_7x64.txt"), before);
  EXPECT_NE(findings_.at(0).find("Broken/b.inf:2: error: DriverVer date '31/12/2019' is not a date"),
            std::string::npos)
      << findings_.at(0);
  BuildOptions keepGoing;
  keepGoing.keepGoing = true;
  // With keepGoing the catalogs are written without the broken package, and packagesInError counts
  // it.
  r = Build(keepGoing);
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.packagesInError, 1u);
  // PCI\NEW came only from the broken package, so group X gets nothing and only Y is answered.
  EXPECT_EQ(Answer("7x86", {"X=2019/01/01", "PCI\\NEW", "", "Y=2019/01/01", "PCI\\OTHER"}),
            std::vector<std::string>{"Y=PCI\\OTHER~Drivers\\7x86\\Net\\Other\\o.inf~d~d~-1"});
}

TEST_F(CatalogBuilderTest, RefusesWhatIsNotItsToReplace) {
  fs::create_directories(out_);
  // A file in the output folder that the builder did not write makes it refuse to replace the
  // folder, and the file survives.
  dir_.Write("out/notes.txt", "mine");
  EXPECT_THROW(Build(), idx::Error);
  EXPECT_EQ(ReadFile(out_ + "/notes.txt"), "mine");
  // A source folder that does not exist is an error too.
  EXPECT_THROW(
      BuildCatalogs(dir_.Path() + "/nowhere", dir_.Path() + "/o2", gbk_, {}, [](const BuildFinding&) {}),
      idx::Error);
}

TEST_F(CatalogBuilderTest, PacksEachFolderForThePlatformsItsPackagesAreOn) {
  std::map<std::string, std::vector<std::string>> packed;
  BuildOptions options;
  options.packageRoot = root_;
  // The packer receives a source folder and the archive paths to create for it, and returns how
  // many it wrote. This fake writes each one so that Answer can size it.
  options.packer = [&](const std::string& folder, const std::vector<std::string>& archives) {
    // Keys each call by the folder path relative to the source tree.
    packed[folder.substr(source_.size())] = archives;
    for (const std::string& a : archives) {
      fs::create_directories(fs::path(a).parent_path());
      std::ofstream(a, std::ios::binary) << "7z bytes";  // 8 bytes
    }
    return archives.size();
  };
  const BuildResult r = Build(options);
  ASSERT_TRUE(r.written);
  // 5 archives for the 2018 folder, 1 for 2019 and 3 for the audio folder: 9 in all.
  EXPECT_EQ(r.archivesWritten, 9u);
  // Archives go under packageRoot/Drivers/<key>/ at the folder's path below Drivers/Files, with
  // .7z appended to the last folder name.
  auto at = [&](const char* key, const char* rel) { return root_ + "/Drivers/" + key + "/" + rel; };
  // The 2018 release has NTx86 and NTamd64 sections, so its folder is packed for all five
  // platforms.
  EXPECT_EQ(packed["/Drivers/Files/Net/Intel/2018"],
            (std::vector<std::string>{at("5x86", "Net/Intel/2018.7z"), at("7x86", "Net/Intel/2018.7z"),
                                      at("7x64", "Net/Intel/2018.7z"), at("8x86", "Net/Intel/2018.7z"),
                                      at("8x64", "Net/Intel/2018.7z")}));
  // The 2019 release answers only 7x64, since its 6.2 section is empty.
  EXPECT_EQ(packed["/Drivers/Files/Net/Intel/2019"],
            std::vector<std::string>{at("7x64", "Net/Intel/2019.7z")});
  EXPECT_EQ(packed["/Drivers/Files/Audio/Realtek"],
            (std::vector<std::string>{at("5x86", "Audio/Realtek.7z"), at("7x86", "Audio/Realtek.7z"),
                                      at("8x86", "Audio/Realtek.7z")}));
  EXPECT_EQ(Answer("7x64", {"NIC=2018/01/01", "PCI\\VEN_8086&DEV_15B8"}).at(0).substr(0, 4), "NIC=");
  // Now ends in 8, the size of the archive the fake packer wrote for the answering package.
  EXPECT_EQ(Answer("7x64", {"NIC=2018/01/01", "PCI\\VEN_8086&DEV_15B8"}).at(0).back(), '8');
}

}  // namespace
}  // namespace catalog
