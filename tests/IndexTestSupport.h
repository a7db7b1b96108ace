// Helpers shared by the driver index's tests. What differs between hosts
// is in IndexTestSupportPosix.cc and IndexTestSupportWin.cc, one of which
// the build picks (library testsupport).
// Thread safety: for one test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "base/Env.h"
#include "base/Error.h"
#include "base/Unicode.h"
#include "index/HardwareIndex.h"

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

// A copy of a looked-up or stored line, whatever view type the store hands out.
template <class View>
std::u16string Text(const View& view) {
  std::u16string out;
  for (size_t i = 0; i < view.size(); ++i) out += view[i];
  return out;
}

// The value `index` holds for `name`; the lookup with the hash given, as the
// matcher makes it, must agree.
inline std::u16string Find(const HardwareIndex& index, std::u16string_view name) {
  const std::u16string found = Text(index.Lookup(name));
  EXPECT_EQ(Text(index.Lookup(name, HardwareIndex::HashOf(name))), found) << ToUtf8(name);
  return found;
}

// `text` as UTF-16 bytes, big-endian or little-endian, without a mark.
inline std::string Utf16(std::u16string_view text, bool bigEndian) {
  std::string out;
  for (char16_t c : text) {
    const char hi = static_cast<char>(c >> 8);
    const char lo = static_cast<char>(c & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

// The host's file system, handing out reads of at most `piece` bytes (as a
// slow or network file system may), so that small pieces put their
// boundaries everywhere in the text.
class ShortReadEnv final : public Env {
 public:
  explicit ShortReadEnv(size_t piece) : piece_(piece) {}
  ssize_t Read(int fd, void* buf, size_t n) override { return SysRead(fd, buf, n < piece_ ? n : piece_); }

 private:
  size_t piece_;
};

}  // namespace idx::test
