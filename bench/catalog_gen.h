// Synthetic catalogs of realistic shape for the benchmarks: a hardware-ID
// index, its package list, a device list made of query-like groups and a
// small package tree with some of the archives present.
//
// Hardware IDs take real vendor, device and subsystem numbers from
// /usr/share/misc/pci.ids when it is there and made-up ones otherwise.
// Files use CR LF line ends: the index is plain ASCII, the package list is in
// the chosen one-byte code page without a mark, the UTF-8 variant of the
// index carries the EF BB BF mark.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct CatalogFiles {
  std::string index;        // IndexList, ASCII
  std::string indexUtf8;    // the same lines after a UTF-8 mark
  std::string packages;     // HwidsList, in the code page
  std::string devices;      // device groups, ASCII
  std::string packageRoot;  // archives live under <packageRoot>/Drivers/<key>/...
};

// The file names GenerateCatalog writes inside `dir`.
CatalogFiles CatalogFilesIn(const std::string& dir);

struct GenerateOptions {
  std::string dir;                 // existing, empty directory
  int64_t indexLines = 100000;     // lines of the index
  int64_t deviceGroups = 60000;    // groups in the device list
  std::string codePage = "CP936";  // iconv name: CP936 (GBK) or CP1252
  std::string key = "7x64";        // platform key the archive tree is laid out for
  bool writeUtf8Index = true;
  uint64_t seed = 20190521;
};

struct GenerateStats {
  int64_t indexLines = 0;
  int64_t packageLines = 0;
  int64_t blocks = 0;
  int64_t deviceLines = 0;
  int64_t deviceGroups = 0;
  int64_t archivesPresent = 0;
  int64_t archivesMissing = 0;
  bool realIds = false;  // vendor and device numbers came from pci.ids
};

// Writes the files of CatalogFilesIn(options.dir). Throws std::runtime_error
// when a file cannot be written.
GenerateStats GenerateCatalog(const GenerateOptions& options);

}  // namespace bench
