// MatchDrivers: turns a query's device list into update lines against one
// platform catalog.
// Thread safety: reads the catalog and the file system only; safe to run on
// many connection threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/Error.h"
#include "index/FileSizer.h"
#include "index/PlatformCatalog.h"
#include "index/TextList.h"

namespace idx {

// The host path of the archive of package path `rel` (backslashes, as in the
// package list): the Windows form E:\HalvexFTP\<rel> cut after its last "\"
// or ":" (a last "\" dropped unless it follows ":" or "\"), ".7z" appended;
// then E:\HalvexFTP becomes `packageRoot` (no trailing slash) and every
// other "\" becomes "/".
std::string ArchivePath(std::u16string_view rel, const std::string& packageRoot);

// The package path as a query for platform `key` reports it: every
// `Drivers\Files`, left to right, without overlap and case-sensitive,
// becomes `Drivers\<key>`.
std::u16string RewritePackagePath(std::u16string_view path, std::u16string_view key);

// What is wrong with the catalog record that abandoned a query, in a few
// fixed kinds an operator can count and alert on.
enum class RecordFault {
  kBadRecord,           // an index record with fewer than three fields
  kNotAnInteger,        // a block start or entry offset that is no integer
  kOutsidePackageList,  // a package line it points to is past the list's end
};
// "bad_record", "not_an_integer", "outside_package_list".
const char* RecordFaultName(RecordFault fault);

// The error a broken catalog record abandons a query with: what() is the
// message it has always had ("List index out of bounds (%d)", "'%s' is not
// a valid integer value"); Fault() its kind, HardwareId() the device line
// whose index record it is (in UTF-8).
class RecordError : public Error {
 public:
  RecordError(RecordFault fault, const std::string& message, std::string hardwareId)
      : Error(message), fault_(fault), hardwareId_(std::move(hardwareId)) {}
  RecordFault Fault() const { return fault_; }
  const std::string& HardwareId() const { return hardwareId_; }

 private:
  RecordFault fault_;
  std::string hardwareId_;
};

// One update line per device group with a newer package, or the single line
// "None". `key` is the catalog's own key. Throws RecordError for a broken
// record or an out-of-range package line, abandoning the whole query.
TextList MatchDrivers(const TextList& devices, const LineStore& packages, const HardwareIndex& index,
                      std::u16string_view key, const std::string& packageRoot, const FileSizer& sizer);

}  // namespace idx
