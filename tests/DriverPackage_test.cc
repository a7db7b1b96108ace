/*
 * Tests how the catalog tool reads a driver INF: the [Manufacturer] decoration each target
 * platform takes, how DriverVer dates and versions are parsed and compared, and what reading a
 * whole package yields and reports. Picks turns SelectDecoration's choice for each platform in
 * kTargetPlatforms into one word, and Devices flattens a package's per-platform model indexes into
 * "hardwareId=deviceName" strings, so each case can state its expected result as a single literal.
 * Every table carries a label that the loop streams into a failing expectation, so the message
 * names the case.
 */
#include "tools/catalog/DriverPackage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Unicode.h"

namespace catalog {
namespace {

// Converts a UTF-16 result to UTF-8 so expectations compare against plain literals and print
// readable text on failure.
std::string Utf8(const std::u16string& s) { return idx::ToUtf8(s); }

// The decoration each platform picks from a [Manufacturer] line's list, as
// "5x86 7x86 7x64 8x86 8x64" with "-" for none; "" is the undecorated section.
std::string Picks(const std::vector<std::string>& decorations) {
  // Index 0 holds a default Decoration for the undecorated section, so each listed decoration k
  // sits at index k+1 and a result of 0 reads as "plain".
  std::vector<Decoration> candidates;
  candidates.push_back(Decoration{});
  for (const std::string& d : decorations) candidates.push_back(ParseDecoration(idx::FromUtf8(d)));
  std::string out;
  for (const TargetPlatform& p : kTargetPlatforms) {
    // A negative result means no candidate applies to `p`; for {"NTamd64"} the expected picks are
    // 1 on the amd64 platforms and 0 on the x86 ones.
    const int i = SelectDecoration(candidates, p);
    out += out.empty() ? "" : " ";
    // The word is the decoration's text as parsed, so its case is kept, as the "ntAMD64.6.1" case
    // expects.
    out += i < 0 ? "-" : (i == 0 ? "plain" : Utf8(candidates[static_cast<size_t>(i)].text));
  }
  return out;
}

// Each expected string gives one pick per platform, in kTargetPlatforms order. In "architecture
// wins at the same version", NT.6.1 and NTx86.6.1 both apply on 7x86 at the same version, and the
// decoration that names the architecture is expected; bare NT never applies to the amd64
// platforms, which therefore get "-".
TEST(DriverPackage, SelectsTheModelsSectionAsWindowsDoes) {
  static const struct {
    const char* label;
    std::vector<std::string> decorations;
    const char* picks;  // 5x86 7x86 7x64 8x86 8x64
  } cases[] = {
      {"undecorated only: x86 only", {}, "plain plain - plain -"},
      {"amd64 only", {"NTamd64"}, "plain plain NTamd64 plain NTamd64"},
      {"both architectures", {"NTx86", "NTamd64"}, "NTx86 NTx86 NTamd64 NTx86 NTamd64"},
      {"highest version not above the platform's",
       {"NTx86.5.1", "NTx86.6.1", "NTx86.6.2", "NTamd64.6.1", "NTamd64.6.3"},
       "NTx86.5.1 NTx86.6.1 NTamd64.6.1 NTx86.6.2 NTamd64.6.1"},
      {"a version above every platform's applies nowhere", {"NTamd64.10.0"}, "plain plain - plain -"},
      {"NT without an architecture is x86 only", {"NT.6.0", "NTx86.5.1"}, "NTx86.5.1 NT.6.0 - NT.6.0 -"},
      {"architecture wins at the same version", {"NT.6.1", "NTx86.6.1"}, "plain NTx86.6.1 - NTx86.6.1 -"},
      {"decoration case does not matter", {"ntAMD64.6.1"}, "plain plain ntAMD64.6.1 plain ntAMD64.6.1"},
      {"server product type never applies",
       {"NTamd64.6.1.3", "NTamd64.6.0"},
       "plain plain NTamd64.6.0 plain NTamd64.6.0"},
      {"workstation product type applies",
       {"NTamd64.6.1.1"},
       "plain plain NTamd64.6.1.1 plain NTamd64.6.1.1"},
      {"build above the platform's",
       {"NTamd64.6.2...9600", "NTamd64.6.1"},
       "plain plain NTamd64.6.1 plain NTamd64.6.1"},
      {"other architectures never", {"NTarm64", "NTia64"}, "plain plain - plain -"},
      {"not a decoration", {"Vista"}, "plain plain - plain -"},
  };
  // The label follows a failing comparison, so the failure message names the case.
  for (const auto& c : cases) EXPECT_EQ(Picks(c.decorations), c.picks) << c.label;
}

// DriverDate accepts only mm/dd/yyyy with a real calendar day and returns it as yyyy/mm/dd with
// zero padding ("5/1/2019" gives "2019/05/01"); 02/29/2019 fails because 2019 has no leap day, and
// a two-digit year, other separators or trailing text all give "".
TEST(DriverPackage, DriverDatesAndVersions) {
  static const struct {
    const char* text;
    const char* date;  // "" when not a date
  } dates[] = {
      {"05/21/2019", "2019/05/21"},
      {"5/1/2019", "2019/05/01"},
      {"02/29/2020", "2020/02/29"},
      {"02/29/2019", ""},
      {"13/01/2019", ""},
      {"00/10/2019", ""},
      {"1/2/19", ""},
      {"2019/05/21", ""},
      {"05-21-2019", ""},
      {"", ""},
      {"05/21/2019/1", ""},
  };
  for (const auto& d : dates) EXPECT_EQ(Utf8(DriverDate(idx::FromUtf8(d.text))), d.date) << d.text;
  // Versions compare as numbers field by field: 9 < 10 in the third field, although "9" sorts
  // after "10" as text.
  EXPECT_LT(CompareVersions(u"1.2.9", u"1.2.10"), 0);
  EXPECT_EQ(CompareVersions(u"1.2", u"1.2.0.0"), 0);
  // The first field decides (10 > 9), whatever the field counts.
  EXPECT_GT(CompareVersions(u"10.0.0.1", u"9.99"), 0);
}

// Names three models sections: NTx86; NTamd64, which repeats the 15B8 ID in lower case with
// another install section; and an empty NTamd64.6.2. Names come through %tokens% in [Strings], and
// the unknown %Unknown% in the install section [E15B8.ndi] must raise no finding.
const char kIntelInf[] =
    "[Version]\n"
    "Signature = \"$WINDOWS NT$\"\n"
    "Class = Net\n"
    "ClassGuid = {4d36e972-e325-11ce-bfc1-08002be10318}\n"
    "Provider = %Intel%\n"
    "DriverVer = 5/21/2019,12.18.9.10\n"
    "[Manufacturer]\n"
    "%Intel% = Intel, NTx86, NTamd64, NTamd64.6.2\n"
    "[Intel.NTx86]\n"
    "%E15B8% = E15B8.ndi, PCI\\VEN_8086&DEV_15B8, PCI\\VEN_8086&CC_0200\n"
    "[Intel.NTamd64]\n"
    "%E15B8% = E15B8.ndi, PCI\\VEN_8086&DEV_15B8, PCI\\VEN_8086&CC_0200\n"
    "%E15B7% = E15B7.ndi, PCI\\VEN_8086&DEV_15B7\n"
    "%E15B8% = Other.ndi, pci\\ven_8086&dev_15b8\n"
    "[Intel.NTamd64.6.2]\n"
    "; Windows 8 has its own driver\n"
    "[E15B8.ndi]\n"
    "AddReg = %Unknown%\n"
    "[Strings]\n"
    "Intel = \"Intel\"\n"
    "E15B8 = \"Intel(R) Ethernet Connection (2) I219-V\"\n"
    "E15B7 = \"Intel(R) Ethernet Connection (2) I219-LM\"\n";

// platforms[platform] holds indexes into models, kept in the package's order.
std::vector<std::string> Devices(const DriverPackage& p, size_t platform) {
  std::vector<std::string> out;
  for (const uint32_t m : p.platforms[platform]) {
    out.push_back(p.models[m].hardwareId + "=" + p.models[m].deviceName);
  }
  return out;
}

// Reads kIntelInf with default options; with them only the first hardware ID of each device line
// becomes a model, so PCI\VEN_8086&CC_0200 appears nowhere.
TEST(DriverPackage, ReadsVersionAndTheDevicesOfEachPlatform) {
  const InfFile inf = InfFile::FromText(idx::FromUtf8(kIntelInf));
  DriverPackage p;
  std::vector<BuildFinding> findings;
  ASSERT_TRUE(ReadDriverPackage(inf, "e1d.inf", {}, p, findings));
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty vector.
  EXPECT_TRUE(findings.empty()) << FormatBuildFinding(findings.front());
  EXPECT_EQ(Utf8(p.date), "2019/05/21");
  EXPECT_EQ(Utf8(p.version), "12.18.9.10");
  EXPECT_EQ(Utf8(p.provider), "Intel");
  EXPECT_EQ(Utf8(p.className), "Net");
  EXPECT_EQ(Utf8(p.classGuid), "{4d36e972-e325-11ce-bfc1-08002be10318}");
  // The expected description is the device name of the first model.
  EXPECT_EQ(Utf8(p.description), "Intel(R) Ethernet Connection (2) I219-V");
  const std::vector<std::string> x86{"PCI\\VEN_8086&DEV_15B8=Intel(R) Ethernet Connection (2) I219-V"};
  const std::vector<std::string> x64{"PCI\\VEN_8086&DEV_15B8=Intel(R) Ethernet Connection (2) I219-V",
                                     "PCI\\VEN_8086&DEV_15B7=Intel(R) Ethernet Connection (2) I219-LM"};
  EXPECT_EQ(Devices(p, 0), x86);                         // 5x86
  EXPECT_EQ(Devices(p, 1), x86);                         // 7x86
  EXPECT_EQ(Devices(p, 2), x64);                         // 7x64: the second 15B8 line is the same ID
  EXPECT_EQ(Devices(p, 3), x86);                         // 8x86
  EXPECT_EQ(Devices(p, 4), std::vector<std::string>{});  // 8x64: an empty section
}

// With compatibleIds set, every hardware ID on a device line becomes a model with that line's
// device name, in line order; the E15B8 line then yields both of its IDs on platform 0.
TEST(DriverPackage, CompatibleIdsOnlyWhenAsked) {
  const InfFile inf = InfFile::FromText(idx::FromUtf8(kIntelInf));
  DriverPackage p;
  std::vector<BuildFinding> findings;
  PackageReadOptions options;
  options.compatibleIds = true;
  ASSERT_TRUE(ReadDriverPackage(inf, "e1d.inf", options, p, findings));
  EXPECT_EQ(Devices(p, 0),
            (std::vector<std::string>{"PCI\\VEN_8086&DEV_15B8=Intel(R) Ethernet Connection (2) I219-V",
                                      "PCI\\VEN_8086&CC_0200=Intel(R) Ethernet Connection (2) I219-V"}));
}

TEST(DriverPackage, ReportsWhatTheOperatorMustMend) {
  static const struct {
    const char* label;
    const char* inf;
    bool ok;
    const char* finding;  // FormatBuildFinding of the first finding
  } cases[] = {
      {"no DriverVer", "[Version]\nClass=Net\n[Manufacturer]\nA=M\n[M]\nd=i,ID\n", false,
       "x.inf:1: error: no DriverVer in [Version]"},
      {"no [Version]", "[Manufacturer]\nA=M\n[M]\nd=i,ID\n", false,
       "x.inf: error: no [Version] section, so no DriverVer"},
      {"a date that is not one", "[Version]\nDriverVer=21/05/2019,1.0\n[Manufacturer]\nA=M\n[M]\nd=i,ID\n",
       false, "x.inf:2: error: DriverVer date '21/05/2019' is not a date (mm/dd/yyyy)"},
      {"unknown token in a device line",
       "[Version]\nDriverVer=05/21/2019\n[Manufacturer]\nA=M\n[M]\n%Dev%=i,ID\n", false,
       "x.inf:6: error: unknown string token %Dev% (no such key in [Strings])"},
      {"models section named but missing", "[Version]\nDriverVer=05/21/2019\n[Manufacturer]\nA=M,NTamd64\n",
       false, "x.inf:4: error: models section [M.NTamd64] is named but missing"},
      {"hardware ID with a tilde",
       "[Version]\nDriverVer=05/21/2019\n[Manufacturer]\nA=M\n[M]\nd=i,PCI\\A~B\n", false,
       "x.inf:6: error: hardware ID 'PCI\\A~B' holds a '=' or '~', which would break the index or the "
       "answer"},
      {"no hardware ID at all", "[Version]\nDriverVer=05/21/2019\n[Manufacturer]\nA=M\n[M]\n", false,
       "x.inf: error: no hardware ID: no models section lists a device"},
      {"only for platforms we do not serve",
       "[Version]\nDriverVer=05/21/2019\n[Manufacturer]\nA=M,NTamd64.10.0\n"
       "[M.NTamd64.10.0]\nd=i,ID\n",
       true,
       "x.inf: warning: supports none of the platforms 5x86, 7x86, 7x64, 8x86, 8x64 (no models section "
       "applies to them)"},
      {"unknown token in an install section is not ours",
       "[Version]\nDriverVer=05/21/2019\n[Manufacturer]\nA=M\n"
       "[M]\nd=i,ID\n[i]\nCopyFiles=%Nope%\n",
       true, ""},
  };
  for (const auto& c : cases) {
    const InfFile inf = InfFile::FromText(idx::FromUtf8(c.inf));
    DriverPackage p;
    std::vector<BuildFinding> findings;
    // A fresh package and findings list for each case, so nothing carries over from one case to
    // the next.
    EXPECT_EQ(ReadDriverPackage(inf, "x.inf", {}, p, findings), c.ok) << c.label;
    EXPECT_EQ(findings.empty() ? "" : FormatBuildFinding(findings.front()), c.finding) << c.label;
  }
}

}  // namespace
}  // namespace catalog
