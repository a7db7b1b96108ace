// Where the catalog files are, and loading the five catalogs when the file
// system misbehaves: calls that fail midway through a load, also on the
// loader's second thread, and no second thread at all. Every case must end in the start-up error
// that names the file, never in a hang, a crash or a catalog that is
// silently short.
#include "index/PlatformCatalog.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "IndexTestSupport.h"
#include "base/Error.h"

namespace idx {
namespace {

using test::ErrorMessage;

TEST(CatalogFilePath, OneSeparatorBetweenFolderAndFile) {
  static const struct {
    const char* dir;
    const char* path;
  } cases[] = {
      {"", "IndexList_7x64.txt"},
      {".", "IndexList_7x64.txt"},
      {"/srv/idx", "/srv/idx/IndexList_7x64.txt"},
      {"/srv/idx/", "/srv/idx/IndexList_7x64.txt"},
#ifdef _WIN32
      {"C:\\srv\\", "C:\\srv\\IndexList_7x64.txt"},  // a full path as Windows gives it
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(CatalogFilePath(c.dir, "IndexList_7x64.txt"), c.path) << c.dir;
}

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

// The host's file system, except that one call on one file fails with a
// chosen error: the `failOn`-th call (counting from 1) of that kind made
// for the file whose name ends in `file`. Safe to call from the loader's
// two threads.
class FaultyEnv final : public Env {
 public:
  enum class Call { kOpen, kFstat, kRead };
  FaultyEnv(std::string file, Call call, int failOn, int err)
      : file_(std::move(file)), call_(call), failOn_(failOn), err_(err) {}

  int Open(const char* path, int flags, mode_t mode) override {
    const bool target = std::string(path).ends_with(file_);
    if (target && Fails(Call::kOpen)) return -1;
    const int fd = SysOpen(path, flags, mode);
    const std::lock_guard<std::mutex> lock(mu_);
    if (fd >= 0) target_[fd] = target;
    return fd;
  }
  int Fstat(int fd, struct stat* st) override {
    if (IsTarget(fd) && Fails(Call::kFstat)) return -1;
    return SysFstat(fd, st);
  }
  ssize_t Read(int fd, void* buf, size_t n) override {
    if (IsTarget(fd) && Fails(Call::kRead)) return -1;
    return SysRead(fd, buf, n);
  }

 private:
  bool IsTarget(int fd) {
    const std::lock_guard<std::mutex> lock(mu_);
    return target_[fd];
  }
  bool Fails(Call call) {
    const std::lock_guard<std::mutex> lock(mu_);
    if (call != call_ || ++calls_ != failOn_) return false;
    errno = err_;
    return true;
  }

  const std::string file_;
  const Call call_;
  const int failOn_;
  const int err_;
  std::mutex mu_;
  int calls_ = 0;               // guarded by mu_
  std::map<int, bool> target_;  // guarded by mu_: descriptor -> opened for the failing file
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

// Two files that cannot be opened, the later one (in load order) failing
// first: `early` waits until `late` has failed (at most a few seconds, so
// that a loader on one thread is only slowed down).
class TwoFailuresEnv final : public Env {
 public:
  TwoFailuresEnv(std::string early, std::string late) : early_(std::move(early)), late_(std::move(late)) {}

  int Open(const char* path, int flags, mode_t mode) override {
    const std::string name(path);
    if (name.ends_with(late_)) {
      {
        const std::lock_guard<std::mutex> lock(mu_);
        lateFailed_ = true;
      }
      cv_.notify_all();
      errno = EMFILE;
      return -1;
    }
    if (name.ends_with(early_)) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [this] { return lateFailed_; });
      errno = EACCES;
      return -1;
    }
    return SysOpen(path, flags, mode);
  }

 private:
  const std::string early_;
  const std::string late_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool lateFailed_ = false;  // guarded by mu_
};

TEST_F(CatalogFaultsTest, TheFirstFileInLoadOrderDecidesTheError) {
  // Files load on two threads, so a later file may fail first; the error
  // and the catalogs kept are still those of loading one file after
  // another.
  WriteCatalogs();
  const CodePage ansi("CP1252");
  for (int run = 0; run < 5; ++run) {
    TwoFailuresEnv env("HwidsList_7x86.txt", "IndexList_8x86.txt");
    Catalogs catalogs;
    EXPECT_EQ(ErrorMessage([&] { catalogs.LoadAll(dir_, ansi, env); }),
              "Cannot open file \"" + Path("HwidsList_7x86.txt") + "\". Permission denied");
    EXPECT_EQ(catalogs.At(0).packages.Count(), 2);
    EXPECT_EQ(catalogs.At(0).index.Lookup(u"ID5x86"), u"1,0,0");
    for (int i = 1; i < 5; ++i) {
      EXPECT_EQ(catalogs.At(i).packages.Count(), 0) << i;
      EXPECT_EQ(catalogs.At(i).index.Count(), 0) << i;
    }
  }
}

// The host's file system, except that the file whose name ends in `file`
// reports `size` bytes (opened and by name) and counts its reads.
class SizedEnv final : public Env {
 public:
  SizedEnv(std::string file, off_t size) : file_(std::move(file)), size_(size) {}

  int Open(const char* path, int flags, mode_t mode) override {
    const int fd = SysOpen(path, flags, mode);
    if (fd < 0) return fd;
    if (std::string(path).ends_with(file_)) {
      target_ = fd;
    } else if (fd == target_) {
      target_ = -1;  // the number of the target, closed since
    }
    return fd;
  }
  int Fstat(int fd, struct stat* st) override {
    const int rc = SysFstat(fd, st);
    if (rc == 0 && fd == target_) st->st_size = size_;
    return rc;
  }
  int Stat(const char* path, struct stat* st) override {
    const int rc = SysStat(path, st);
    if (rc == 0 && std::string(path).ends_with(file_)) st->st_size = size_;
    return rc;
  }
  ssize_t Read(int fd, void* buf, size_t n) override {
    if (fd == target_) ++targetReads_;
    return SysRead(fd, buf, n);
  }
  int targetReads() const { return targetReads_; }

 private:
  const std::string file_;
  const off_t size_;
  std::atomic<int> target_{-1};
  std::atomic<int> targetReads_{0};
};

TEST_F(CatalogFaultsTest, AFileLargerThanTheLimitIsRefusedBeforeItIsRead) {
  WriteCatalogs();
  const CodePage ansi("CP1252");
  static const struct {
    off_t size;
    uint64_t limit;
    const char* reason;  // "" when it loads
  } cases[] = {
      {100, 100, ""},
      {101, 100, "File too large (101, more than the limit of 100 for a catalog)"},
      {off_t{64} << 30, uint64_t{16} << 30,
       "File too large (64GiB, more than the limit of 16GiB for a catalog)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    SizedEnv env("HwidsList_7x64.txt", c.size);
    LoadControl control;
    control.maxFileBytes = c.limit;
    Catalogs catalogs;
    const std::string message = ErrorMessage([&] { catalogs.LoadAll(dir_, ansi, env, control); });
    if (*c.reason == '\0') {
      EXPECT_EQ(message, "(no error)");
      EXPECT_EQ(catalogs.At(2).packages.Count(), 2);
    } else {
      EXPECT_EQ(message, "Cannot open file \"" + Path("HwidsList_7x64.txt") + "\". " + c.reason);
      EXPECT_EQ(env.targetReads(), 0);
    }
  }
}

TEST_F(CatalogFaultsTest, NoMemoryForAFileNamesTheFile) {
  // A file far larger than the memory, loaded without a limit: its buffer
  // cannot be had.
  WriteCatalogs();
  const CodePage ansi("CP1252");
  for (const char* file : {"HwidsList_7x86.txt", "IndexList_7x86.txt"}) {
    SCOPED_TRACE(file);
    SizedEnv env(file, off_t{1} << 60);
    Catalogs catalogs;
    EXPECT_EQ(ErrorMessage([&] { catalogs.LoadAll(dir_, ansi, env); }),
              "Cannot open file \"" + Path(file) + "\". " + SystemReason(ENOMEM));
  }
}

// The host's file system, except that the first read of the file whose
// name ends in `file` sets `cancel`; reads of any file from then on are
// counted.
class CancellingEnv final : public Env {
 public:
  CancellingEnv(std::string file, std::atomic<bool>& cancel) : file_(std::move(file)), cancel_(cancel) {}

  int Open(const char* path, int flags, mode_t mode) override {
    const int fd = SysOpen(path, flags, mode);
    if (fd >= 0 && std::string(path).ends_with(file_)) target_ = fd;
    return fd;
  }
  ssize_t Read(int fd, void* buf, size_t n) override {
    if (fd == target_) cancel_ = true;
    if (cancel_) ++readsSinceCancel_;
    return SysRead(fd, buf, n);
  }
  int readsSinceCancel() const { return readsSinceCancel_; }

 private:
  const std::string file_;
  std::atomic<bool>& cancel_;
  std::atomic<int> target_{-1};
  std::atomic<int> readsSinceCancel_{0};
};

TEST_F(CatalogFaultsTest, AnAbandonedLoadGivesUpWithinAPieceAndKeepsNothing) {
  WriteCatalogs();
  // Eight pieces of 512 KiB and more.
  std::string big;
  while (big.size() < (size_t{9} << 19))
    big += "PCI\\VEN_0000&DEV_" + std::to_string(big.size()) + "=1,0,0\r\n";
  tmp_.Write("IndexList_7x86.txt", big);
  std::atomic<bool> cancel{false};
  CancellingEnv env("IndexList_7x86.txt", cancel);
  LoadControl control;
  control.cancel = &cancel;
  Catalogs catalogs;
  EXPECT_THROW(catalogs.LoadAll(dir_, CodePage("CP1252"), env, control), LoadCancelled);
  // The read that saw the cancel, and at most one the other thread had
  // begun; no file after it is read.
  EXPECT_LE(env.readsSinceCancel(), 2);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(catalogs.At(i).packages.Count(), 0) << i;
    EXPECT_EQ(catalogs.At(i).index.Count(), 0) << i;
  }
}

// The host's file system, without threads to be had.
class NoThreadEnv final : public Env {
 public:
  int CreateThread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) override { return EAGAIN; }
};

TEST_F(CatalogFaultsTest, WithoutASecondThreadOneLoadsThemAll) {
  WriteCatalogs();
  NoThreadEnv env;
  Catalogs catalogs;
  catalogs.LoadAll(dir_, CodePage("CP1252"), env);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(catalogs.At(i).packages.Count(), 2) << i;
    EXPECT_EQ(catalogs.At(i).index.Lookup(u"ID" + catalogs.At(i).key), u"1,0,0") << i;
  }
}

// Each key's content hash is SHA-256 of its package list's bytes and then
// its index's, as `cat ... | sha256sum` gives it (a mark included), however
// the two threads shared the files.
TEST_F(CatalogFaultsTest, EachKeyHashesItsTwoFilesBytesInOrder) {
  WriteCatalogs();
  const std::string marked = "\xEF\xBB\xBFIDx=1,0,0\r\n" + std::string(300000, 'x') + "=1,0,0\r\n";
  tmp_.Write("IndexList_8x64.txt", marked);
  const auto expected = [&](const std::string& key) {
    Sha256 sha;
    for (const std::string& file : {PackageListFile(key), IndexListFile(key)}) {
      std::ifstream in(Path(file), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      sha.Update(bytes.data(), bytes.size());
    }
    return sha.FinalHex();
  };
  Env helped;
  NoThreadEnv alone;
  for (Env* env : {&helped, static_cast<Env*>(&alone)}) {
    for (int round = 0; round < 20; ++round) {  // the threads meet the files in other orders
      Catalogs catalogs;
      catalogs.LoadAll(dir_, CodePage("CP1252"), *env);
      for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(catalogs.At(i).sha256, expected(kPlatformKeys[static_cast<size_t>(i)]))
            << kPlatformKeys[static_cast<size_t>(i)] << (env == &alone ? ", one thread" : ", two threads");
      }
    }
  }
  EXPECT_EQ(Catalogs().At(0).sha256, "") << "nothing loaded, nothing hashed";
}

// A roll-out as the operator does it: the two new files of a key written
// beside the old ones, then renamed into place, here while the load has
// read the old package list and is about to open the index. Without a
// second thread, so that the files load one after another.
class RollOutEnv final : public Env {
 public:
  explicit RollOutEnv(const test::TempDir& dir) : dir_(dir) {}

  int Open(const char* path, int flags, mode_t mode) override {
    const std::string name(path);
    if (name.ends_with("IndexList_7x64.txt") && !rolledOut_) {
      rolledOut_ = true;
      for (const char* file : {"HwidsList_7x64.txt", "IndexList_7x64.txt"}) {
        std::filesystem::rename(test::FsPath(dir_.Path(std::string("new-") + file)),
                                test::FsPath(dir_.Path(file)));
      }
    }
    if (name.ends_with("HwidsList_7x64.txt")) ++packageOpens_;
    return SysOpen(path, flags, mode);
  }
  int CreateThread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) override { return EAGAIN; }
  int packageOpens() const { return packageOpens_; }

 private:
  const test::TempDir& dir_;
  bool rolledOut_ = false;
  int packageOpens_ = 0;
};

TEST_F(CatalogFaultsTest, ARollOutDuringTheLoadGivesEachKeyOneGeneration) {
  WriteCatalogs();
  tmp_.Write("new-HwidsList_7x64.txt", "Drivers\\Files\\b\\y.inf\r\nl1\r\nl2\r\n");
  tmp_.Write("new-IndexList_7x64.txt", "ID7x64=2,0,0\r\n");
  RollOutEnv env(tmp_);
  Catalogs catalogs;
  catalogs.LoadAll(dir_, CodePage("CP1252"), env);
  // The package list read before the rename is read again with the new
  // index.
  EXPECT_EQ(catalogs.At(2).packages.Count(), 3);
  EXPECT_EQ(catalogs.At(2).index.Lookup(u"ID7x64"), u"2,0,0");
  EXPECT_EQ(env.packageOpens(), 2);
  EXPECT_EQ(catalogs.At(4).index.Lookup(u"ID8x64"), u"1,0,0");
}

// The host's file system, except that the file whose name ends in `file`
// looks changed since it was opened (a later modification time) to the
// first `changes` looks at it by name; its opens are counted.
class ChangingEnv final : public Env {
 public:
  ChangingEnv(std::string file, int changes) : file_(std::move(file)), changes_(changes) {}

  int Open(const char* path, int flags, mode_t mode) override {
    if (std::string(path).ends_with(file_)) ++opens_;
    return SysOpen(path, flags, mode);
  }
  int Stat(const char* path, struct stat* st) override {
    const int rc = SysStat(path, st);
    if (rc == 0 && std::string(path).ends_with(file_) && changes_-- > 0) st->st_mtime += 1;
    return rc;
  }
  int opens() const { return opens_; }

 private:
  const std::string file_;
  std::atomic<int> changes_;
  std::atomic<int> opens_{0};
};

TEST_F(CatalogFaultsTest, AKeyIsLoadedAgainWhileItsFilesChangeAndFailsWhenTheyKeepChanging) {
  WriteCatalogs();
  static const struct {
    const char* file;
    int changes;
    int opens;
    bool fails;
  } cases[] = {
      {"HwidsList_7x64.txt", 1, 2, false},
      {"IndexList_8x64.txt", 3, 4, false},
      {"IndexList_8x64.txt", 4, 4, true},
  };
  const CodePage ansi("CP1252");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " changed " + std::to_string(c.changes) + " times");
    ChangingEnv env(c.file, c.changes);
    Catalogs catalogs;
    const std::string message = ErrorMessage([&] { catalogs.LoadAll(dir_, ansi, env); });
    EXPECT_EQ(env.opens(), c.opens);
    if (c.fails) {
      EXPECT_EQ(message,
                "Cannot open file \"" + Path(c.file) + "\". The file changed during each of 4 loads");
      // The files before it are loaded, as after any error.
      EXPECT_EQ(catalogs.At(4).packages.Count(), 2);
      EXPECT_EQ(catalogs.At(4).index.Count(), 0);
    } else {
      EXPECT_EQ(message, "(no error)");
      for (int i = 0; i < 5; ++i)
        EXPECT_EQ(catalogs.At(i).index.Lookup(u"ID" + catalogs.At(i).key), u"1,0,0") << i;
    }
  }
}

}  // namespace
}  // namespace idx
