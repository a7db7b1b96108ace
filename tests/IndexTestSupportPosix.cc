// IndexTestSupport.h's host parts on POSIX: paths are UTF-8 as they are,
// and mkdtemp makes the temporary folder.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "IndexTestSupport.h"

namespace idx::test {

std::filesystem::path FsPath(const std::string& path) { return std::filesystem::path(path); }

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

std::string TempDir::Path(const std::string& name) const { return path_ + "/" + name; }

}  // namespace idx::test
