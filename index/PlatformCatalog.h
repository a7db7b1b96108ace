// PlatformCatalog: the package list and hardware-ID index of one platform
// key; Catalogs: the five of them, loaded in their fixed order.
// Thread safety: LoadAll is called on one thread before any service starts
// (it loads on a second thread of its own as well and joins it before it
// returns); afterwards read-only and safe for any number of concurrent
// readers.
#pragma once

#include <array>
#include <string>

#include "index/CodePage.h"
#include "index/HardwareIndex.h"
#include "index/LineStore.h"

namespace idx {

struct PlatformCatalog {
  std::u16string key;   // "5x86", ...
  LineStore packages;   // the HwidsList file
  HardwareIndex index;  // the IndexList file
  // SHA-256 of the package list's bytes and then the index's, as loaded, in
  // lower-case hex: what `cat HwidsList_<key>.txt IndexList_<key>.txt |
  // sha256sum` prints for the files loaded. Empty until LoadAll.
  std::string sha256;
};

inline constexpr std::array<const char*, 5> kPlatformKeys = {"5x86", "7x86", "7x64", "8x86", "8x64"};

std::string PackageListFile(const std::string& key);  // "HwidsList_<key>.txt"
std::string IndexListFile(const std::string& key);    // "IndexList_<key>.txt"
// `file` in folder `dir` ("" or "." is the working directory itself; a
// separator that ends `dir` is not doubled).
std::string CatalogFilePath(const std::string& dir, const std::string& file);

class Catalogs {
 public:
  Catalogs();

  // Loads the five catalogs from `dir`: in key order, for each key the
  // package list and then the index. Two files are loaded at a time, on this
  // thread and one more (made through `env`; without it this thread loads
  // them all), and the results are kept as if loaded one after another:
  // throws the error of the first file in that order that cannot be opened,
  // read or decoded; the catalogs before it are loaded, the rest empty.
  // Files are read through `env`, which must be safe to call from two
  // threads; `control` applies to each file. Every error names its file.
  // Each key's package list and index are one generation of the two
  // files: a key whose file was replaced or written to while the pair
  // loaded is loaded again, up to 4 times, after which the load fails with
  // `Cannot open file "%s". The file changed during each of 4 loads`
  // naming the file that changed (see FileIdentity).
  // Each key gets its content hash (PlatformCatalog::sha256): the package
  // list is hashed as it is read; the index too when its package list was
  // loaded before it began, else it is read once more after the load (from
  // the page cache as a rule), as the same unchanged file or the key is
  // loaded again.
  // Once control.cancel reads true, the load is abandoned before the next
  // file and the next piece of a file, and ends in LoadCancelled, with
  // nothing of it kept.
  void LoadAll(const std::string& dir, const CodePage& ansi, Env& env = Env::Default(),
               const LoadControl& control = {});

  // Position in kPlatformKeys order, 0..4.
  const PlatformCatalog& At(int position) const { return catalogs_[static_cast<size_t>(position)]; }

 private:
  std::array<PlatformCatalog, 5> catalogs_;
};

}  // namespace idx
