// The host Env's file calls that the server's promises rest on.
#include "index/Env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("env_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(EnvTest, RenameNoReplaceNeverReplacesAFile) {
  const fs::path from = Write("a.part", "new");
  const fs::path to = Write("a.log", "old");
  idx::Env& env = idx::Env::Default();
  errno = 0;
  EXPECT_EQ(env.RenameNoReplace(from.c_str(), to.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Slurp(to), "old");
  EXPECT_TRUE(fs::exists(from));

  const fs::path free = dir_ / "b.log";
  EXPECT_EQ(env.RenameNoReplace(from.c_str(), free.c_str()), 0);
  EXPECT_EQ(Slurp(free), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST_F(EnvTest, UniqueFdOwnsOneDescriptor) {
  const fs::path p = Write("f", "x");
  idx::UniqueFd fd(idx::Env::Default().Open(p.c_str(), O_RDONLY));
  ASSERT_TRUE(fd.Valid());
  const int raw = fd.Get();
  idx::UniqueFd moved(std::move(fd));
  EXPECT_FALSE(fd.Valid());
  EXPECT_EQ(moved.Get(), raw);
  EXPECT_EQ(moved.Close(), 0);
  EXPECT_FALSE(moved.Valid());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed exactly once
}

TEST(PosixError, NamesTheContextAndTheReasonWithoutFullStop) {
  const std::string text = idx::PosixError("Cannot write file \"x\"", ENOSPC).what();
  EXPECT_EQ(text, "Cannot write file \"x\": No space left on device");
}

}  // namespace
