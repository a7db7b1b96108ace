// PackageArchive.h in a build without an archive writer (the Windows build,
// and a Linux host without libarchive): packing says it is not available.
#include "base/Error.h"
#include "tools/archive/PackageArchive.h"

namespace catalog {

std::vector<PackOutcome> PackFolder(const std::string&, const std::vector<std::string>&, idx::Env&) {
  throw idx::Error("packing archives is not available in this build");
}

bool CanPackArchives() { return false; }

}  // namespace catalog
