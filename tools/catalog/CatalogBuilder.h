// CatalogBuilder: the five platform catalogs built from a tree of vendors'
// driver folders, SOURCE/Drivers/Files/<folders>/<name>.inf with each
// driver's files beside its .inf. Every .inf becomes a package on each
// platform some models section of it applies to (DriverPackage.h); its
// block lists the devices it installs there, and each hardware ID gets one
// index line, pointing at the best package that names it: the newest driver
// date, then the highest version, then the first path. The others are
// reported as shadowed.
//
// The ten files are written in UTF-8 with a byte-order mark (every
// character of a vendor's text survives, whatever --codepage the server
// runs with) into a fresh folder that then replaces OUT whole, and only when
// nothing was in error (or the caller keeps going without the packages in
// error). With a packer, the folders of the packages are packed under the
// package root before the catalogs are published, so no catalog names an
// archive that is not there yet.
//
// Memory holds the packages' catalog text, never a whole tree: the .inf
// files are read one at a time by each of a few threads.
// Thread safety: BuildCatalogs may run on any thread; it calls `report` and
// the packer on the calling thread only.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "index/CodePage.h"
#include "tools/catalog/DriverPackage.h"

namespace catalog {

// Packs `folder` into each of `archives`; returns how many it wrote (the
// rest were up to date). Throws idx::Error.
using FolderPacker =
    std::function<size_t(const std::string& folder, const std::vector<std::string>& archives)>;

struct BuildOptions {
  PackageReadOptions read;
  bool keepGoing = false;   // write the catalogs without the packages in error
  std::string packageRoot;  // where archives go; empty: none are packed
  FolderPacker packer;      // required when packageRoot is set
  unsigned threads = 0;     // readers; 0: one per processor
};

struct PlatformSummary {
  size_t packages = 0;
  size_t hardwareIds = 0;  // index lines
  size_t shadowed = 0;     // a package's hardware IDs answered by another package
};

struct BuildResult {
  size_t infFiles = 0;
  size_t errors = 0;
  size_t warnings = 0;
  size_t packagesInError = 0;
  size_t descriptionsFromFiles = 0;
  size_t descriptionsFromModels = 0;
  size_t archivesWritten = 0;
  size_t archivesKept = 0;
  bool written = false;  // OUT holds the new catalogs
  std::array<PlatformSummary, kPlatformCount> platforms{};
};

// The file beside `<name>.inf` whose first line, when present, is the
// package's description: `<name>.description.txt`.
std::string DescriptionFileFor(const std::string& infPath);

// Builds the catalogs of `source` into `out`. Findings go to `report` in
// the order of the files' paths. Throws idx::Error for what stops the whole
// build (SOURCE has no Drivers/Files folder, OUT holds other files than
// catalogs, a file cannot be written, an archive cannot be packed); OUT is
// then as it was.
BuildResult BuildCatalogs(const std::string& source, const std::string& out, const idx::CodePage& ansi,
                          const BuildOptions& options,
                          const std::function<void(const BuildFinding&)>& report);

}  // namespace catalog
