/*
 * Windows forms of the path helpers. Paths pass through std::filesystem as UTF-8, and a relative
 * one is resolved against the process's working directory with no $PWD lookup.
 */
#include "base/FilePath.h"

#include <fcntl.h>
#include <io.h>

#include <filesystem>
#include <system_error>

namespace idx {

std::string FullPath(const std::string& path) {
  std::error_code ec;
  // The path is UTF-8, never the ANSI code page.
  const std::filesystem::path abs =
      std::filesystem::absolute(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) return path;
  const std::u8string full = abs.lexically_normal().u8string();
  return std::string(full.begin(), full.end());
}

std::error_code ChangeWorkingDirectory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::current_path(std::filesystem::path(std::u8string(dir.begin(), dir.end())), ec);
  return ec;
}

std::string FileName(const std::string& path) {
  // A drive letter's colon also splits, so "C:report.txt" gives "report.txt".
  const size_t slash = path.find_last_of("/\\:");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SetBinaryMode(int fd) { ::_setmode(fd, _O_BINARY); }

void AdviseSequentialRead(int) {}

}  // namespace idx
