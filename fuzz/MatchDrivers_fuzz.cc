// Fuzzes the matcher on fuzzed catalogs: a package list, a hardware-ID
// index and a device list built in memory, matched for one platform key.
// idx::Error (a broken record, a package line out of range) is a defined
// failure; anything else that escapes, and any crash, is a fault. A result
// is the single line "None" or update lines, one per device line at most,
// and every archive asked about lies under the package root.
//
// Input: byte 0 picks the platform key; the rest is cut at 0xFE bytes into
// the package list, the index and the device list, each text by
// fuzz::UnitsFromBytes (lines end at CR, LF or CR LF in the catalogs, at LF
// in the device list).
#include <algorithm>
#include <string>
#include <vector>

#include "base/Error.h"
#include "fuzz/FuzzSupport.h"
#include "index/HardwareIndex.h"
#include "index/LineStore.h"
#include "index/MatchDrivers.h"
#include "index/PlatformCatalog.h"
#include "index/TextList.h"

namespace {

constexpr const char* kRoot = "/fuzz-packages";

// Checks the archive path it is asked about; no file system.
class CheckingSizer final : public idx::FileSizer {
 public:
  int64_t SizeOf(const std::string& path) const override {
    FUZZ_CHECK(path.rfind(kRoot, 0) == 0, path);
    FUZZ_CHECK(path.size() >= 3 && path.compare(path.size() - 3, 3, ".7z") == 0, path);
    return path.size() % 3 == 0 ? -1 : static_cast<int64_t>(path.size());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string key = idx::kPlatformKeys[data[0] % idx::kPlatformKeys.size()];
  std::vector<std::string_view> parts =
      fuzz::SplitBytes(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\xFE');
  parts.resize(3);
  const idx::LineStore packages = idx::LineStore::FromText(fuzz::UnitsFromBytes(parts[0]));
  const idx::HardwareIndex index =
      idx::HardwareIndex::FromLines(idx::LineStore::FromText(fuzz::UnitsFromBytes(parts[1])));
  idx::TextList devices;
  const std::u16string deviceText = fuzz::UnitsFromBytes(parts[2]);
  for (size_t start = 0; start < deviceText.size();) {
    const size_t lf = std::min(deviceText.find(u'\n', start), deviceText.size());
    devices.Add(deviceText.substr(start, lf - start));
    start = lf + 1;
  }

  static const CheckingSizer sizer;
  idx::TextList result;
  try {
    result =
        idx::MatchDrivers(devices, packages, index, std::u16string(key.begin(), key.end()), kRoot, sizer);
  } catch (const idx::Error&) {
    return 0;
  }
  FUZZ_CHECK(result.Count() >= 1, "never an empty answer");
  if (result.Count() == 1 && result.Get(0) == u"None") return 0;
  FUZZ_CHECK(result.Count() <= devices.Count(), "one update line per device line at most");
  for (const std::u16string& line : result.Lines()) {
    FUZZ_CHECK(line.find(u'=') != std::u16string::npos, "an update line has the device name and '='");
    size_t tildes = 0;
    for (char16_t c : line) tildes += c == u'~';
    FUZZ_CHECK(tildes >= 4, "an update line has its five parts");
  }
  return 0;
}
