// Helpers shared by the driver index's tests. What differs between hosts
// is in IndexTestSupportPosix.cc and IndexTestSupportWin.cc, one of which
// the build picks (library testsupport).
// Thread safety: for one test thread at a time.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace idx::test {

// The message of the idx::Error that `f` throws, or "(no error)".
inline std::string ErrorMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The file system path of `path`, UTF-8 on every host.
std::filesystem::path FsPath(const std::string& path);

// A fresh directory under the system's temporary folder (/tmp), removed
// with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FsPath(path_), ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` in the directory, with the host's own separator, as
  // a full path of it reads.
  std::string Path(const std::string& name) const;
  // Writes `bytes` to the file `name` in the directory; returns its path.
  std::string Write(const std::string& name, std::string_view bytes) const {
    const std::string path = Path(name);
    std::ofstream(FsPath(path), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

 private:
  std::string path_;
};

}  // namespace idx::test
