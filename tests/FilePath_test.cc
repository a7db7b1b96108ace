// Paths as messages show them: the working directory by the name the
// operator gave it, not where its links lead.
#include "base/FilePath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

namespace {

#ifndef _WIN32
namespace fs = std::filesystem;

// Restores the working directory and $PWD a test changes.
class FilePathTest : public ::testing::Test {
 protected:
  FilePathTest() : home_(fs::current_path()) {
    const char* pwd = std::getenv("PWD");
    if (pwd != nullptr) pwd_ = pwd;
    dir_ = fs::temp_directory_path() / ("filepath_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "private" / "state");
    fs::create_directory_symlink(dir_ / "private" / "state", dir_ / "state");
  }
  ~FilePathTest() override {
    fs::current_path(home_);
    if (pwd_.empty()) {
      ::unsetenv("PWD");
    } else {
      ::setenv("PWD", pwd_.c_str(), 1);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path home_;
  std::string pwd_;
  fs::path dir_;
};

// As systemd's DynamicUser= lays it out: the service reaches its folder
// through /var/lib/<name>, a link to /var/lib/private/<name>.
TEST_F(FilePathTest, RelativeNamesKeepTheWorkingDirectoryAsNamed) {
  const std::string named = (dir_ / "state").string();
  const std::string real = (dir_ / "private" / "state").string();
  ASSERT_FALSE(idx::ChangeWorkingDirectory(named));
  EXPECT_EQ(idx::FullPath("Log"), named + "/Log");
  EXPECT_EQ(idx::FullPath("./catalogs/../Log"), named + "/Log");
  // Absolute names are kept as given, only normalized.
  EXPECT_EQ(idx::FullPath(named + "/./catalogs//current"), named + "/catalogs/current");

  // A $PWD that names another folder is not believed.
  ::setenv("PWD", dir_.c_str(), 1);
  EXPECT_EQ(idx::FullPath("Log"), real + "/Log");
  // Set by a service manager (WorkingDirectory= with PWD=), it is.
  ::setenv("PWD", named.c_str(), 1);
  EXPECT_EQ(idx::FullPath("Log"), named + "/Log");
  ::unsetenv("PWD");
  EXPECT_EQ(idx::FullPath("Log"), real + "/Log");

  const std::error_code missing = idx::ChangeWorkingDirectory((dir_ / "none").string());
  EXPECT_TRUE(missing);
  EXPECT_EQ(fs::current_path(), fs::path(real));
}
#endif

}  // namespace
