#include "index/PlatformCatalog.h"

#include "index/TextRules.h"

namespace idx {

std::string PackageListFile(const std::string& key) { return "HwidsList_" + key + ".txt"; }
std::string IndexListFile(const std::string& key) { return "IndexList_" + key + ".txt"; }

Catalogs::Catalogs() {
  for (size_t i = 0; i < catalogs_.size(); ++i) catalogs_[i].key = FromUtf8(kPlatformKeys[i]);
}

std::string CatalogFilePath(const std::string& dir, const std::string& file) {
  if (dir.empty() || dir == ".") return file;
  return dir + (dir.back() == '/' ? "" : "/") + file;
}

void Catalogs::LoadAll(const std::string& dir, const CodePage& ansi, Env& env) {
  auto inDir = [&](const std::string& file) { return CatalogFilePath(dir, file); };
  for (size_t i = 0; i < catalogs_.size(); ++i) {
    const std::string key = kPlatformKeys[i];
    catalogs_[i].packages = LineStore::Load(inDir(PackageListFile(key)), ansi, env);
    catalogs_[i].index = HardwareIndex::Load(inDir(IndexListFile(key)), ansi, env);
  }
}

}  // namespace idx
