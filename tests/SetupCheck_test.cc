// --check: what it finds in the catalogs, Log/ and the package root of a
// working directory, and its exit status.
#include "shell/SetupCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "base/FilePath.h"
#include "index/MatchDrivers.h"
#include "index/PlatformCatalog.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// One package of 9 lines, and an index line that finds it.
constexpr const char* kPackages =
    "Drivers\\Files\\Net\\Intel\\x.inf\r\n1\r\n2\r\n3\r\nd\r\n5\r\n6\r\n7\r\nID=e\r\n";
constexpr const char* kIndex = "ID=2019/05/21,0,0\r\n";

// The cases share one directory: each case first calls WriteSoundSetUp, which writes the catalogs,
// archives and Log/ again, so a file an earlier case removed or changed is put back before the
// next case runs.
class SetupCheckTest : public ::testing::Test {
 protected:
  // Five sound catalogs, Log/, and the package root with every archive.
  void WriteSoundSetUp() {
    // Each platform key gets a package list, an index list and one archive under
    // pkg/Drivers/<key>/Net.
    for (const char* key : idx::kPlatformKeys) {
      dir_.Write(idx::PackageListFile(key), kPackages);
      dir_.Write(idx::IndexListFile(key), kIndex);
      // The archive's folder is made first, so the write below has a parent directory to write
      // into.
      fs::create_directories(idx::test::FsPath(dir_.Path("pkg/Drivers/" + std::string(key) + "/Net")));
      // The missing-archive case expects this file at ArchivePath of the package path with the key
      // in place of Files.
      dir_.Write("pkg/Drivers/" + std::string(key) + "/Net/Intel.7z", "7z");
    }
    // The no-Log/ case removes this directory and expects a warning.
    fs::create_directory(idx::test::FsPath(dir_.Path("Log")));
    options_.packageRoot = dir_.Path("pkg");
  }

  // The full path of `name` as the check names it.
  std::string Named(const std::string& name) const {
    // Expected findings are built with this helper, so they spell a catalog's path the same way
    // the check does.
    return idx::CatalogFilePath(idx::FullPath(dir_.Path()), name);
  }

  idx::test::TempDir dir_{"setupcheck"};
  // This is a base that each case copies, so a case's change to the options never reaches the next
  // case.
  Options options_;
};

TEST_F(SetupCheckTest, ReportsWhatAStartWouldMeet) {
  const idx::CodePage ansi("CP1252");
  // status is the expected return of RunSetupCheck. In the cases below, any error gives 1, while
  // warnings and missing archives alone give 0.
  const struct {
    const char* label;
    std::function<void(const idx::test::TempDir&, Options&)> change;
    int status;
    std::vector<std::string> findings;  // the lines other than the catalogs' (one per key when loaded)
    std::string summary;
  } cases[] = {
      {"all sound",
       [](const idx::test::TempDir&, Options&) {},
       0,
       {},
       "0 errors, 0 warnings, 0 missing archives"},
      {"a record past its package list",
       [](const idx::test::TempDir& d, Options&) {
         d.Write("IndexList_7x64.txt", "ID=2019/05/21,0,0\r\nJ=2019/05/21,0,1\r\n");
       },
       1,
       {Named("IndexList_7x64.txt") +
        ":2: error: entry line 9 (block start + 8 + entry offset 1) is outside the package list (9 lines)"},
       "1 error, 0 warnings, 0 missing archives"},
      {"a catalog that does not load",
       [](const idx::test::TempDir& d, Options&) {
         // With the package list gone, the open fails with ENOENT. This counts as an error and
         // gives status 1.
         fs::remove(idx::test::FsPath(d.Path("HwidsList_8x86.txt")));
       },
       1,
       {Named("HwidsList_8x86.txt") + ": error: Cannot open file \"" +
        idx::FullPath(dir_.Path("HwidsList_8x86.txt")) + "\". " + idx::SystemReason(ENOENT)},
       "1 error, 0 warnings, 0 missing archives"},
      {"a catalog over --max-catalog-bytes",
       [](const idx::test::TempDir& d, Options& o) {
         // The file is 6 bytes longer than kPackages because "more\r\n" is appended.
         d.Write("HwidsList_5x86.txt", std::string(kPackages) + "more\r\n");
         // With the limit set to exactly the size of kPackages, the file is 6 bytes over, and the
         // error quotes both sizes.
         o.maxCatalogBytes = std::string_view(kPackages).size();
       },
       1,
       {Named("HwidsList_5x86.txt") + ": error: Cannot open file \"" +
        idx::FullPath(dir_.Path("HwidsList_5x86.txt")) + "\". File too large (" +
        std::to_string(std::string_view(kPackages).size() + 6) + ", more than the limit of " +
        std::to_string(std::string_view(kPackages).size()) + " for a catalog)"},
       "1 error, 0 warnings, 0 missing archives"},
      {"no Log/",
       [](const idx::test::TempDir& d, Options&) { fs::remove(idx::test::FsPath(d.Path("Log"))); },
       0,
       {idx::FullPath(idx::CatalogFilePath(dir_.Path(), "Log")) +
        ": warning: does not exist: " + idx::SystemReason(ENOENT) + "; uploads will be refused"},
       "0 errors, 1 warning, 0 missing archives"},
      {"no package root: one warning, not one per archive",
       [](const idx::test::TempDir& d, Options& o) { o.packageRoot = d.Path("none"); },
       0,
       {idx::FullPath(dir_.Path("none")) + ": warning: the package root does not exist: " +
        idx::SystemReason(ENOENT) + "; every archive's size is answered as -1"},
       "0 errors, 1 warning, 0 missing archives"},
      {"a missing archive",
       [](const idx::test::TempDir& d, Options&) {
         fs::remove(idx::test::FsPath(d.Path("pkg/Drivers/7x64/Net/Intel.7z")));
       },
       0,
       {Named("HwidsList_7x64.txt") + ":1: missing: archive " +
        idx::ArchivePath(u"Drivers\\7x64\\Net\\Intel\\x.inf", dir_.Path("pkg")) +
        " of package \"Drivers\\Files\\Net\\Intel\\x.inf\" does not exist"},
       "0 errors, 0 warnings, 1 missing archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteSoundSetUp();
    Options options = options_;
    c.change(dir_, options);
    std::ostringstream out;
    // RunSetupCheck writes all its lines to out and returns the exit status.
    EXPECT_EQ(RunSetupCheck(options, ansi, out, dir_.Path()), c.status);
    std::vector<std::string> findings;
    std::string summary;
    std::istringstream lines(out.str());
    // Each catalog's load line, which contains " lines, " or ends in ": not loaded", is dropped.
    // What remains is compared with findings.
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("check: ")) {
        // The 7 characters of "check: " are stripped, leaving only the counts.
        summary = line.substr(7);
      } else if (line.find(" lines, ") == std::string::npos && !line.ends_with(": not loaded")) {
        findings.push_back(line);
      }
    }
    EXPECT_EQ(findings, c.findings) << out.str();
    EXPECT_EQ(summary, c.summary) << out.str();
    // The summary must be the final line and end in a newline; finding the summary earlier is not
    // enough.
    EXPECT_TRUE(out.str().ends_with("check: " + c.summary + "\n")) << "the summary comes last";
  }
}

}  // namespace
}  // namespace shell
