// Fuzzes the .inf reader and the package read from it: any text is cut into
// sections and lines, its strings and models read for every platform, and
// whatever it holds ends in findings, never a crash, a hang or an escaping
// exception. A package read without an error has a driver date of the form
// yyyy/mm/dd, and no hardware ID that would break the index or the answer.
//
// Input: byte 0's low bit turns on the compatible IDs, bit 1 takes
// [Strings.0804]; the rest is the file's text by fuzz::UnitsFromBytes.
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "tools/catalog/DriverPackage.h"
#include "tools/catalog/InfFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  catalog::PackageReadOptions options;
  options.compatibleIds = (data[0] & 1) != 0;
  if ((data[0] & 2) != 0) options.language = u"0804";
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const catalog::InfFile inf = catalog::InfFile::FromText(fuzz::UnitsFromBytes(rest));
  catalog::DriverPackage package;
  std::vector<catalog::BuildFinding> findings;
  const bool ok = catalog::ReadDriverPackage(inf, "fuzz.inf", options, package, findings);
  for (const catalog::BuildFinding& f : findings) {
    FUZZ_CHECK(!ok || f.kind != catalog::FindingKind::kError, catalog::FormatBuildFinding(f));
  }
  if (!ok) return 0;
  FUZZ_CHECK(package.date.size() == 10 && package.date[4] == u'/' && package.date[7] == u'/', "date");
  for (const catalog::DriverModel& m : package.models) {
    FUZZ_CHECK(!m.hardwareId.empty(), "an empty hardware ID");
    FUZZ_CHECK(m.hardwareId.find_first_of("=~") == std::string::npos, m.hardwareId);
  }
  for (const std::vector<uint32_t>& platform : package.platforms) {
    for (const uint32_t i : platform) FUZZ_CHECK(i < package.models.size(), "a model out of range");
  }
  return 0;
}
