// The host Env's file calls that the server's promises rest on.
#include "base/Env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// `p` as the UTF-8 text the Env takes.
std::string U8(const fs::path& p) {
  // u8string holds char8_t; copying it byte for byte gives the UTF-8 text that Env's char* calls
  // take.
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// True while `fd` names an open descriptor.
bool IsOpen(int fd) {
#ifdef _WIN32
  // _get_osfhandle returns -1 for a descriptor that is not open.
  return ::_get_osfhandle(fd) != -1;
#else
  // F_GETFD fails with -1 on a closed descriptor and does not change one that is open.
  return ::fcntl(fd, F_GETFD) != -1;
#endif
}

// Reads in binary so nothing is translated on Windows; a file that cannot be opened reads as "".
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at once out of each other's folder;
    // TearDown removes it with everything in it.
    dir_ = fs::temp_directory_path() / ("env_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned, so later reads see the text.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(EnvTest, RenameNoReplaceNeverReplacesAFile) {
  const fs::path from = Write("a.part", "new");
  const fs::path to = Write("a.log", "old");
  idx::Env& env = idx::Env::Default();
  // errno is cleared first so that a stale EEXIST cannot satisfy the check.
  errno = 0;
  // With the target taken, the call must fail and leave both files as they were.
  EXPECT_EQ(env.RenameNoReplace(U8(from).c_str(), U8(to).c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Slurp(to), "old");
  EXPECT_TRUE(fs::exists(from));

  const fs::path free = dir_ / "b.log";
  EXPECT_EQ(env.RenameNoReplace(U8(from).c_str(), U8(free).c_str()), 0);
  EXPECT_EQ(Slurp(free), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST_F(EnvTest, UniqueFdOwnsOneDescriptor) {
  const fs::path p = Write("f", "x");
  idx::UniqueFd fd(idx::Env::Default().Open(U8(p).c_str(), O_RDONLY));
  ASSERT_TRUE(fd.Valid());
  const int raw = fd.Get();
  // After the move the source holds no descriptor, so only `moved` closes it; two owners would
  // close the number twice, and the second close could hit a descriptor reused in between.
  idx::UniqueFd moved(std::move(fd));
  EXPECT_FALSE(fd.Valid());
  EXPECT_EQ(moved.Get(), raw);
  EXPECT_EQ(moved.Close(), 0);
  EXPECT_FALSE(moved.Valid());
  EXPECT_FALSE(IsOpen(raw));  // closed exactly once
}

TEST_F(EnvTest, StatGivesTheKindAndSizeWithoutOpening) {
  Write("seven", "1234567");
  fs::create_directory(dir_ / "sub");
  static const struct {
    const char* name;
    int rc;
    bool regular;
    long long size;
  } cases[] = {
      {"seven", 0, true, 7},
      {"sub", 0, false, 0},
      {"missing", -1, false, 0},
      {"missing/deeper", -1, false, 0},
  };
  for (const auto& c : cases) {
    // Zeroed so that a field the call does not set cannot pass an expectation.
    struct stat st {};
    errno = 0;
    const int rc = idx::Env::Default().Stat(U8(dir_ / c.name).c_str(), &st);
    ASSERT_EQ(rc, c.rc) << c.name;
    if (rc != 0) {
      // A missing parent ("missing/deeper") must also give ENOENT.
      EXPECT_EQ(errno, ENOENT) << c.name;
      continue;
    }
    EXPECT_EQ(S_ISREG(st.st_mode), c.regular) << c.name;
    EXPECT_EQ(S_ISDIR(st.st_mode), !c.regular) << c.name;
    // Size is checked only for the regular file, since the size a directory reports varies between
    // systems.
    if (c.regular) {
      EXPECT_EQ(st.st_size, c.size) << c.name;
    }
  }
}

// What the catalog loader checks a file against once loaded: the file the
// name names now, by Stat, against the file it opened, by Fstat.
TEST_F(EnvTest, IdentityTellsTheSameFileFromOneReplacedOrWrittenTo) {
  idx::Env& env = idx::Env::Default();
  const fs::path path = Write("catalog.txt", "old text");
  // The identity of whatever file the name names now, as the catalog loader checks it.
  const auto byName = [&] {
    struct stat st {};
    EXPECT_EQ(env.Stat(U8(path).c_str(), &st), 0);
    return idx::IdentityOf(st);
  };
  idx::FileIdentity opened;
  {
    const idx::UniqueFd fd(env.Open(U8(path).c_str(), O_RDONLY));
    ASSERT_TRUE(fd.Valid());
    struct stat st {};
    ASSERT_EQ(env.Fstat(fd.Get(), &st), 0);
    opened = idx::IdentityOf(st);
  }
  EXPECT_EQ(byName(), opened);
  // Another file of the same size, renamed into its place.
  const fs::path next = Write("catalog.txt.new", "new text");
  // "old text" and "new text" are both 8 bytes, so the identity must tell the files apart by more
  // than their size.
  fs::rename(next, path);
  const idx::FileIdentity replaced = byName();
  EXPECT_NE(replaced, opened);
  // Appending to the same file changes its size and content, so even a file that stays in place
  // must get a new identity.
  std::ofstream(path, std::ios::binary | std::ios::app) << "more";
  EXPECT_NE(byName(), replaced);
}

TEST_F(EnvTest, CreatingNeverOpensAnExistingFile) {
  const std::string p = U8(Write("taken", "old"));
  idx::Env& env = idx::Env::Default();
  // O_CREAT with O_EXCL must fail with EEXIST and leave the existing content untouched.
  errno = 0;
  EXPECT_EQ(env.Open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Slurp(p), "old");

  const std::string fresh = U8(dir_ / "fresh");
  idx::UniqueFd fd(env.Open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
  ASSERT_TRUE(fd.Valid());
  EXPECT_EQ(env.Write(fd.Get(), "abc", 3), 3);
  // Close is checked before the read, so the 3 written bytes are known to have reached the file.
  ASSERT_EQ(fd.Close(), 0);
  EXPECT_EQ(Slurp(fresh), "abc");
}

TEST_F(EnvTest, FreeSpaceOfAFolderAndOfAnOpenFileAgree) {
  const std::string p = U8(Write("f", "x"));
  idx::Env& env = idx::Env::Default();
  // Both calls are zeroed; a path and a descriptor on the same filesystem must report the same
  // block count and fragment size, and available blocks can never exceed the total.
  struct statvfs byPath {
  }, byFd{};
  ASSERT_EQ(env.Statvfs(U8(dir_).c_str(), &byPath), 0);
  idx::UniqueFd fd(env.Open(p.c_str(), O_RDONLY));
  ASSERT_TRUE(fd.Valid());
  ASSERT_EQ(env.Fstatvfs(fd.Get(), &byFd), 0);
  EXPECT_GT(byPath.f_blocks, 0u);
  EXPECT_LE(byPath.f_bavail, byPath.f_blocks);
  EXPECT_EQ(byPath.f_blocks, byFd.f_blocks);
  EXPECT_EQ(byPath.f_frsize, byFd.f_frsize);
}

#ifdef _WIN32
// On Windows, any number of readers may share the file, but a writer is refused with EACCES while
// readers hold it; once both readers are reset, a lone writer in turn shuts out new readers.
TEST_F(EnvTest, ReadersShareAFileThatNoWriterHolds) {
  const std::string p = U8(Write("catalog", "x"));
  idx::Env& env = idx::Env::Default();
  idx::UniqueFd first(env.Open(p.c_str(), O_RDONLY));
  idx::UniqueFd second(env.Open(p.c_str(), O_RDONLY));
  EXPECT_TRUE(first.Valid());
  EXPECT_TRUE(second.Valid());
  // A writer cannot join readers, and a reader cannot join a writer.
  errno = 0;
  EXPECT_EQ(env.Open(p.c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EACCES);
  first.Reset();
  second.Reset();
  idx::UniqueFd writer(env.Open(p.c_str(), O_WRONLY));
  ASSERT_TRUE(writer.Valid());
  errno = 0;
  EXPECT_EQ(env.Open(p.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(EnvTest, DevicesAreNotRegularFiles) {
  // "NUL" is the Windows null device; Fstat must open it without reporting a regular file or a
  // directory.
  idx::UniqueFd fd(idx::Env::Default().Open("NUL", O_RDONLY));
  ASSERT_TRUE(fd.Valid());
  struct stat st {};
  ASSERT_EQ(idx::Env::Default().Fstat(fd.Get(), &st), 0);
  EXPECT_FALSE(S_ISREG(st.st_mode));
  EXPECT_FALSE(S_ISDIR(st.st_mode));
}
#endif

}  // namespace
