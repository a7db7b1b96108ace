// Catalog loading when the file system misbehaves: names that are not
// regular files, and calls that fail part of the way through a load. Every
// case must end in the start-up error that names the file, never in a hang,
// a crash or a catalog that is silently short.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "IndexTestSupport.h"
#include "index/Error.h"
#include "index/PlatformCatalog.h"
#include "index/TextFile.h"

namespace idx {
namespace {

using test::ErrorMessage;

class CatalogFaultsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_.Path(name); }

  // Ten small catalog files; the index of key k names the hardware ID ID<k>.
  void WriteCatalogs() {
    for (const char* key : kPlatformKeys) {
      std::ofstream(Path(PackageListFile(key)), std::ios::binary) << "Drivers\\Files\\a\\x.inf\r\nl1\r\n";
      std::ofstream(Path(IndexListFile(key)), std::ios::binary) << "ID" << key << "=1,0,0\r\n";
    }
  }

  test::TempDir tmp_{"catalog-faults"};
  const std::string& dir_ = tmp_.Path();
};

TEST_F(CatalogFaultsTest, OnlyRegularFilesAreRead) {
  // A FIFO without a writer would block open() for ever, and /dev/zero
  // never ends: both are refused before the first read.
  ASSERT_EQ(mkfifo(Path("fifo.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", Path("zero.txt"));
  std::filesystem::create_directory(Path("dir.txt"));
  static const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"fifo.txt", "Not a regular file"},
      {"zero.txt", "Not a regular file"},
      {"dir.txt", "Is a directory"},
  };
  const CodePage ansi("CP1252");
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorMessage([&] { LoadText(Path(c.name), ansi); }),
              "Cannot open file \"" + Path(c.name) + "\". " + c.reason)
        << c.name;
  }
  // A link to a regular file is a regular file.
  std::ofstream(Path("real.txt"), std::ios::binary) << "a\r\nb\r\n";
  std::filesystem::create_symlink(Path("real.txt"), Path("link.txt"));
  EXPECT_EQ(LoadText(Path("link.txt"), ansi), u"a\r\nb\r\n");
}

// The host's file system, except that one call on one file fails with a
// chosen error: the `failOn`-th call (counting from 1) of that kind made
// for the file whose name ends in `file`.
class FaultyEnv final : public Env {
 public:
  enum class Call { kOpen, kFstat, kRead };
  FaultyEnv(std::string file, Call call, int failOn, int err)
      : file_(std::move(file)), call_(call), failOn_(failOn), err_(err) {}

  int Open(const char* path, int flags, mode_t mode) override {
    const bool target = std::string(path).ends_with(file_);
    if (target && Fails(Call::kOpen)) return -1;
    const int fd = SysOpen(path, flags, mode);
    if (fd >= 0) target_[fd] = target;
    return fd;
  }
  int Fstat(int fd, struct stat* st) override {
    if (target_[fd] && Fails(Call::kFstat)) return -1;
    return SysFstat(fd, st);
  }
  ssize_t Read(int fd, void* buf, size_t n) override {
    if (target_[fd] && Fails(Call::kRead)) return -1;
    return SysRead(fd, buf, n);
  }

 private:
  bool Fails(Call call) {
    if (call != call_ || ++calls_ != failOn_) return false;
    errno = err_;
    return true;
  }

  std::string file_;
  Call call_;
  int failOn_;
  int err_;
  int calls_ = 0;
  std::map<int, bool> target_;  // descriptor -> opened for the failing file
};

TEST_F(CatalogFaultsTest, AFailedCallStopsLoadingAtThatFile) {
  WriteCatalogs();
  using Call = FaultyEnv::Call;
  static const struct {
    const char* label;
    Call call;
    int failOn;
    int err;
    const char* reason;
  } cases[] = {
      {"open", Call::kOpen, 1, EMFILE, "Too many open files"},
      {"fstat", Call::kFstat, 1, EIO, "Input/output error"},
      {"first read", Call::kRead, 1, EIO, "Input/output error"},
      {"second read, after the whole text arrived", Call::kRead, 2, EIO, "Input/output error"},
  };
  const CodePage ansi("CP1252");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The fourth of the ten files: the 7x86 index.
    FaultyEnv env("IndexList_7x86.txt", c.call, c.failOn, c.err);
    Catalogs catalogs;
    EXPECT_EQ(ErrorMessage([&] { catalogs.LoadAll(dir_, ansi, env); }),
              "Cannot open file \"" + Path("IndexList_7x86.txt") + "\". " + c.reason);
    // The files before it are loaded; it and the rest stay empty.
    EXPECT_EQ(catalogs.At(0).packages.Count(), 2);
    EXPECT_EQ(catalogs.At(0).index.Lookup(u"ID5x86"), u"1,0,0");
    EXPECT_EQ(catalogs.At(1).packages.Count(), 2);
    EXPECT_EQ(catalogs.At(1).index.Count(), 0);
    EXPECT_EQ(catalogs.At(1).index.Lookup(u"ID7x86"), u"");
    for (int i = 2; i < 5; ++i) {
      EXPECT_EQ(catalogs.At(i).packages.Count(), 0) << i;
      EXPECT_EQ(catalogs.At(i).index.Count(), 0) << i;
    }
  }
}

}  // namespace
}  // namespace idx
