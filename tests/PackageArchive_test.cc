// Tests of tools/archive/PackageArchive.h with libarchive's writer: each
// archive is read back with libarchive's 7-Zip reader, contents included.
#include "tools/archive/PackageArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Env.h"
#include "base/FilePath.h"

namespace catalog {
namespace {

using idx::test::ErrorMessage;
using idx::test::TempDir;
namespace fs = std::filesystem;

// A file of the driver folder, or an entry of an archive: contents and
// modification time.
struct File {
  std::string bytes;
  int64_t sec = 1700000000;
  long nsec = 123456789;  // finer than the archive's 100 ns: it keeps 123456700

  friend bool operator==(const File&, const File&) = default;
  friend std::ostream& operator<<(std::ostream& out, const File& f) {
    return out << f.bytes.size() << " bytes at " << f.sec << "." << f.nsec;
  }
};
// A folder's regular files by their names relative to it, '/' separated.
using Files = std::map<std::string, File>;

// Bytes that are not all alike, `n` of them.
std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return out;
}

// libarchive reads names through the thread's locale; the tests read them
// in UTF-8 whatever the environment's locale is.
class Utf8Locale {
 public:
  Utf8Locale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    previous_ = ::uselocale(locale_);
  }
  ~Utf8Locale() {
    ::uselocale(previous_);
    ::freelocale(locale_);
  }

 private:
  locale_t locale_;
  locale_t previous_;
};

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Every entry of the 7-Zip archive at `path`, its data read back, with the
// time as the archive keeps it. Fails the test when the archive cannot be
// read to its end.
Files ReadBack(const std::string& path) {
  Utf8Locale utf8;
  std::unique_ptr<archive, ReadFree> a(archive_read_new());
  archive_read_support_format_7zip(a.get());
  Files files;
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    ADD_FAILURE() << path << ": " << archive_error_string(a.get());
    return files;
  }
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    EXPECT_EQ(archive_entry_filetype(e), AE_IFREG) << archive_entry_pathname_utf8(e);
    File& f = files[archive_entry_pathname_utf8(e)];
    f.sec = archive_entry_mtime(e);
    f.nsec = archive_entry_mtime_nsec(e);
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) f.bytes.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(a.get());
    EXPECT_EQ(archive_entry_size(e), static_cast<la_int64_t>(f.bytes.size()));
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a.get());
  return files;
}

// `files` with their times cut to the 100 ns an archive keeps.
Files AsArchived(Files files) {
  for (auto& [name, f] : files) f.nsec = f.nsec / 100 * 100;
  return files;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Which file is at `path`, and since when: a rewrite renames a new file
// (another inode) into place.
std::string Stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "(none)";
  std::ostringstream out;
  out << "inode " << st.st_ino << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
  return out.str();
}

// The names in the folder of `archive`: the archive alone once a call is
// over, whatever became of it, with no temporary left beside it.
std::vector<std::string> Beside(const std::string& archive) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(archive).parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class PackageArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanPackArchives()) GTEST_SKIP() << "no archive writer in this build";
  }

  // The driver folder and an archive for it under a package root.
  std::string Folder() const { return dir_.Path("Files/Net/Intel"); }
  std::string Archive(const std::string& key) const {
    return dir_.Path("root/Drivers/" + key + "/Net/Intel.7z");
  }

  // Makes the driver folder hold exactly `files`, with their times.
  void Write(const Files& files) const {
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    for (const auto& [name, f] : files) {
      const fs::path path = fs::path(Folder()) / name;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary)
          .write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
      const timespec times[2] = {{f.sec, f.nsec}, {f.sec, f.nsec}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
  }

  // A driver folder with sub-folders, a UTF-8 name, an empty file and a
  // file of several read pieces.
  static Files Driver() {
    return {{"e1d68x64.inf", {"[Version]\r\nSignature=\"$Windows NT$\"\r\n"}},
            {"e1d68x64.cat", {""}},
            {"x64/e1d68x64.sys", {Pattern(5000)}},
            {"x64/Grüße, Ünïcödé.txt", {"hello"}},
            {"x64/deep/er/big.bin", {Pattern((size_t{5} << 20) / 2 + 17), 1600000000, 5}}};
  }

  TempDir dir_{"packagearchive"};
};

TEST_F(PackageArchiveTest, PacksRegularFilesWithTheirNamesSizesAndTimes) {
  const Files driver = Driver();
  Write(driver);
  // Not packed: links, a FIFO, and a folder without a file.
  fs::create_symlink("e1d68x64.inf", fs::path(Folder()) / "link.inf");
  fs::create_directory_symlink("x64", fs::path(Folder()) / "linked");
  ASSERT_EQ(::mkfifo((Folder() + "/pipe").c_str(), 0644), 0);
  fs::create_directories(fs::path(Folder()) / "nothing/here");

  EXPECT_EQ(PackFolder(Folder(), {Archive("7x64")}), std::vector{PackOutcome::kWritten});
  EXPECT_EQ(ReadBack(Archive("7x64")), AsArchived(driver));
  EXPECT_EQ(Beside(Archive("7x64")), std::vector<std::string>{"Intel.7z"});
}

TEST_F(PackageArchiveTest, EmptyFolderMakesAnEmptyArchive) {
  Write({});
  EXPECT_EQ(PackFolder(Folder(), {Archive("7x64")}), std::vector{PackOutcome::kWritten});
  EXPECT_EQ(ReadBack(Archive("7x64")), Files{});
  EXPECT_EQ(PackFolder(Folder(), {Archive("7x64")}), std::vector{PackOutcome::kUnchanged});
}

TEST_F(PackageArchiveTest, UnchangedFolderKeepsTheArchive) {
  Write(Driver());
  PackFolder(Folder(), {Archive("7x64")});
  const std::string before = Stamp(Archive("7x64"));
  EXPECT_EQ(PackFolder(Folder(), {Archive("7x64")}), std::vector{PackOutcome::kUnchanged});
  EXPECT_EQ(Stamp(Archive("7x64")), before);
}

TEST_F(PackageArchiveTest, AnyChangeToTheListRewritesTheArchive) {
  static const struct {
    const char* label;
    std::function<void(Files&)> change;
  } cases[] = {
      {"content and time",
       [](Files& f) {
         f["e1d68x64.inf"] = {"[Version]\r\n", 1700000100};
       }},
      {"size alone", [](Files& f) { f["x64/e1d68x64.sys"].bytes += "!"; }},
      {"time alone, by 100 ns", [](Files& f) { f["x64/e1d68x64.sys"].nsec += 100; }},
      {"file added", [](Files& f) { f["x64/e1d68x64.dll"] = {"MZ"}; }},
      {"empty file added", [](Files& f) { f["x64/new.cat"] = {""}; }},
      {"file removed", [](Files& f) { f.erase("e1d68x64.cat"); }},
      {"file moved to a sub-folder",
       [](Files& f) { f["x64/e1d68x64.cat"] = f["e1d68x64.cat"], f.erase("e1d68x64.cat"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Files files = Driver();
    Write(files);
    fs::remove(Archive("7x64"));
    PackFolder(Folder(), {Archive("7x64")});
    const std::string before = Stamp(Archive("7x64"));
    c.change(files);
    Write(files);
    EXPECT_EQ(PackFolder(Folder(), {Archive("7x64")}), std::vector{PackOutcome::kWritten});
    EXPECT_NE(Stamp(Archive("7x64")), before);
    EXPECT_EQ(ReadBack(Archive("7x64")), AsArchived(files));
  }
}

// The host's files, counting the opens of the driver folder's files.
class CountingEnv final : public idx::Env {
 public:
  explicit CountingEnv(std::string folder) : folder_(std::move(folder) + "/") {}
  int Open(const char* path, int flags, mode_t mode) override {
    if (std::string(path).starts_with(folder_)) ++opens;
    return SysOpen(path, flags, mode);
  }
  int opens = 0;

 private:
  std::string folder_;
};

TEST_F(PackageArchiveTest, FurtherArchivesAreCopiesOfOneCompression) {
  const Files driver = Driver();
  Write(driver);
  CountingEnv env(Folder());
  EXPECT_EQ(PackFolder(Folder(), {Archive("7x64"), Archive("8x64")}, env),
            (std::vector{PackOutcome::kWritten, PackOutcome::kWritten}));
  EXPECT_EQ(env.opens, static_cast<int>(driver.size()));
  EXPECT_EQ(ReadBack(Archive("8x64")), AsArchived(driver));
  EXPECT_EQ(Slurp(Archive("8x64")), Slurp(Archive("7x64")));

  // An archive in place is copied without compressing at all.
  fs::remove(Archive("7x64"));
  env.opens = 0;
  EXPECT_EQ(PackFolder(Folder(), {Archive("7x64"), Archive("8x64")}, env),
            (std::vector{PackOutcome::kWritten, PackOutcome::kUnchanged}));
  EXPECT_EQ(env.opens, 0);
  EXPECT_EQ(Slurp(Archive("7x64")), Slurp(Archive("8x64")));
  EXPECT_EQ(Beside(Archive("7x64")), std::vector<std::string>{"Intel.7z"});
}

TEST_F(PackageArchiveTest, DamagedArchiveIsRewritten) {
  const Files driver = Driver();
  Write(driver);
  PackFolder(Folder(), {Archive("7x64")});
  const std::string good = Slurp(Archive("7x64"));
  std::string flipped = good;
  for (size_t i = flipped.size() - 20; i < flipped.size(); ++i) flipped[i] = static_cast<char>(~flipped[i]);
  static const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not an archive", "PK\3\4 something else entirely"},
      {"signature header alone", good.substr(0, 32)},
      {"cut short", good.substr(0, good.size() / 2)},
      {"last header bytes flipped", flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dir_.Write("root/Drivers/7x64/Net/Intel.7z", c.bytes);
    EXPECT_EQ(PackFolder(Folder(), {Archive("7x64")}), std::vector{PackOutcome::kWritten});
    EXPECT_EQ(ReadBack(Archive("7x64")), AsArchived(driver));
  }
  // Not a file to list at all: a FIFO, which must not be opened (that would
  // wait for a writer), is replaced.
  fs::remove(Archive("7x64"));
  ASSERT_EQ(::mkfifo(Archive("7x64").c_str(), 0644), 0);
  EXPECT_EQ(PackFolder(Folder(), {Archive("7x64")}), std::vector{PackOutcome::kWritten});
  EXPECT_EQ(ReadBack(Archive("7x64")), AsArchived(driver));
}

// The host's files with one fault: opening the file whose path ends in
// `name` fails, or reading it after its first piece, or it ends before the
// size it had when opened (as when it shrinks while read), or every write
// fails.
class FaultEnv final : public idx::Env {
 public:
  enum class Fault { kOpen, kRead, kShrink, kWrite };
  FaultEnv(Fault fault, std::string name, int err) : fault_(fault), name_(std::move(name)), err_(err) {}

  int Open(const char* path, int flags, mode_t mode) override {
    const bool chosen = fault_ != Fault::kWrite && std::string(path).ends_with(name_);
    if (chosen && fault_ == Fault::kOpen) return Fail();
    const int fd = SysOpen(path, flags, mode);
    if (chosen) watched_ = fd;
    return fd;
  }
  int Fstat(int fd, struct stat* st) override {
    const int r = SysFstat(fd, st);
    if (fault_ == Fault::kShrink && fd == watched_) st->st_size += 1;
    return r;
  }
  ssize_t Read(int fd, void* buf, size_t n) override {
    if (fault_ == Fault::kRead && fd == watched_ && reads_++ > 0) return Fail();
    return SysRead(fd, buf, n);
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (fault_ == Fault::kWrite) return Fail();
    return SysWrite(fd, buf, n);
  }

 private:
  int Fail() const {
    errno = err_;
    return -1;
  }
  Fault fault_;
  std::string name_;
  int err_;
  int watched_ = -1;
  int reads_ = 0;
};

TEST_F(PackageArchiveTest, FailureNamesTheFileAndKeepsTheOldArchive) {
  const std::string sys = "x64/e1d68x64.sys";
  static const struct {
    const char* label;
    FaultEnv::Fault fault;
    int err;
    const char* message;  // %s: the full path of the file or archive
  } cases[] = {
      {"file cannot be opened", FaultEnv::Fault::kOpen, EACCES, "Cannot open file \"%s\". Permission denied"},
      {"file read fails midway", FaultEnv::Fault::kRead, EIO, "Cannot read file \"%s\". Input/output error"},
      {"file shrinks while read", FaultEnv::Fault::kShrink, 0,
       "Cannot read file \"%s\". It changed while it was packed"},
      {"archive cannot be written", FaultEnv::Fault::kWrite, ENOSPC,
       "Cannot write archive \"%s\". No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Files files = Driver();
    Write(files);
    fs::remove(Archive("7x64"));
    PackFolder(Folder(), {Archive("7x64")});
    const std::string before = Stamp(Archive("7x64"));
    files["x64/e1d68x64.sys"].sec += 60;  // so that the folder is packed again
    Write(files);

    FaultEnv env(c.fault, sys, c.err);
    const std::string named =
        idx::FullPath(c.fault == FaultEnv::Fault::kWrite ? Archive("7x64") : Folder() + "/" + sys);
    std::string expected = c.message;
    expected.replace(expected.find("%s"), 2, named);
    EXPECT_EQ(ErrorMessage([&] { PackFolder(Folder(), {Archive("7x64")}, env); }), expected);
    EXPECT_EQ(Stamp(Archive("7x64")), before);
    EXPECT_EQ(Beside(Archive("7x64")), std::vector<std::string>{"Intel.7z"});
  }
}

TEST_F(PackageArchiveTest, WhatCannotBePackedIsNamed) {
  EXPECT_EQ(ErrorMessage([&] { PackFolder(Folder(), {Archive("7x64")}); }),
            "Cannot open folder \"" + idx::FullPath(Folder()) + "\". No such file or directory");

  Write(Driver());
  dir_.Write("Files/Net/Intel/bad\xFFname.inf", "x");
  EXPECT_EQ(ErrorMessage([&] { PackFolder(Folder(), {Archive("7x64")}); }),
            "Cannot pack file \"" + idx::FullPath(Folder() + "/bad\xFFname.inf") +
                "\". Its name is not valid UTF-8");
  EXPECT_EQ(Beside(Archive("7x64")), std::vector<std::string>{});

  // An archive whose folder would have to be where a file is.
  fs::remove(Folder() + "/bad\xFFname.inf");
  dir_.Write("root/Drivers/8x64", "a file");
  EXPECT_EQ(ErrorMessage([&] { PackFolder(Folder(), {Archive("8x64")}); }),
            "Cannot write archive \"" + idx::FullPath(Archive("8x64")) + "\". Not a directory");
}

}  // namespace
}  // namespace catalog
