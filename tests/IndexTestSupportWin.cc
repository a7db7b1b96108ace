// IndexTestSupport.h's host parts on Windows: paths are read as UTF-8
// explicitly, and the temporary folder gets a random name, as there is no
// mkdtemp.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "IndexTestSupport.h"

namespace idx::test {

std::filesystem::path FsPath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

TempDir::TempDir(const std::string& prefix) {
  // Try names until one is new. create_directory fails on an existing one,
  // so two tests never share a folder.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path dir = base / (prefix + "-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) {
      const std::u8string utf8 = dir.u8string();
      path_.assign(utf8.begin(), utf8.end());
      break;
    }
    if (attempt == 100) throw std::runtime_error("cannot create a temporary folder");
  }
}

std::string TempDir::Path(const std::string& name) const { return path_ + "\\" + name; }

}  // namespace idx::test
