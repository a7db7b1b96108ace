// MatchDrivers: turns a query's device list into update lines against one
// platform catalog.
// Thread safety: reads the catalog and the file system only; safe to run on
// many connection threads at once.
#pragma once

#include <string>
#include <string_view>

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

// One update line per device group with a newer package, or the single line
// "None". `key` is the catalog's own key. Throws Error for a broken record or
// an out-of-range package line, abandoning the whole query.
TextList MatchDrivers(const TextList& devices, const LineStore& packages, const HardwareIndex& index,
                      std::u16string_view key, const std::string& packageRoot, const FileSizer& sizer);

}  // namespace idx
