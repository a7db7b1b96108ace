#include "base/FilePath.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace idx {

namespace {

// The working directory by the name in $PWD when that names it (the same
// folder, whatever links lead there), else as the system names it; empty
// when neither can be had.
std::filesystem::path WorkingDirectory() {
  if (const char* named = std::getenv("PWD"); named != nullptr && named[0] == '/') {
    struct stat there {};
    struct stat here {};
    if (::stat(named, &there) == 0 && ::stat(".", &here) == 0 && there.st_dev == here.st_dev &&
        there.st_ino == here.st_ino) {
      return named;
    }
  }
  std::error_code ec;
  std::filesystem::path current = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : current;
}

}  // namespace

std::string FullPath(const std::string& path) {
  const std::filesystem::path given(path);
  if (given.is_absolute()) return given.lexically_normal().string();
  const std::filesystem::path base = WorkingDirectory();
  if (base.empty()) return path;
  return (base / given).lexically_normal().string();
}

std::error_code ChangeWorkingDirectory(const std::string& dir) {
  const std::string named = FullPath(dir);
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  // As a shell's cd does: later names are taken from the folder's name as
  // given, not from where its links lead.
  if (!ec && !named.empty() && named[0] == '/') ::setenv("PWD", named.c_str(), 1);
  return ec;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SetBinaryMode(int) {}

void AdviseSequentialRead(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace idx
