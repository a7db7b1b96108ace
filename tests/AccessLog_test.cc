/*
 * Checks AccessLog's line format against a regex over the whole file, including how client text is
 * made safe and when a failed query is written. Further checks: Reopen switches to a new file at
 * the path after a rename, and an unopenable path throws naming the path and the system's reason.
 */
#include "shell/AccessLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "IndexTestSupport.h"

namespace shell {
namespace {

using idx::test::TempDir;

// Binary mode, so the bytes are compared as written, with no line-end translation.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AccessLog, OneLineARequestWithWhatTheClientSentMadeSafe) {
  TempDir dir("accesslog");
  const std::string path = dir.Path("access.log");
  {
    AccessLog log(path);
    log.Query({"10.0.0.7", u"7x64", 3, 1, 120, 85, false, {}, {}});
    // A key is the client's text: blanks, quotes and what is not ASCII
    // cannot break the line into fields.
    log.Query({"2001-db8--7", u"7x\"64 x=1\u00e9", 0, 0, 3, 1, false, {}, {}});
    log.Upload({"10.0.0.8", "0301104201456[10.0.0.8].log", "", 5120, 900, ""});
    // Expected: the double quotes in the refusal become single quotes, so the refused="..." field
    // stays closed.
    log.Upload({"10.0.0.9", "", "Upload of 9 bytes refused: the limit is \"8\"", 0, 12, "too_big"});
    // A failed query is written only when a broken record abandoned it.
    net::QueryRecord failed{"10.0.0.7", u"8x64", 0, 0, 0, 40, false, {}, {}};
    // No abandoned reason yet, so no line; the expected text holds only the second call's line,
    // with devices=2.
    log.QueryFailed(failed);
    failed.devices = 2;
    failed.abandoned = "not_an_integer";
    failed.error = "'ten' is not a valid integer value";
    log.QueryFailed(failed);
  }  // the destructor writes what is queued
  // regex_match needs the whole file to match, so an extra or missing line fails. Each line starts
  // with a time stamp to the millisecond and a numeric offset.
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})";
  const std::regex expected(
      stamp + R"( query 10\.0\.0\.7 key=7x64 devices=3 answers=1 bytes=120 us=85\n)" + stamp +
      R"( query 2001-db8--7 key=7x\?64\?x=1\? devices=0 answers=0 bytes=3 us=1\n)" + stamp +
      R"( upload 10\.0\.0\.8 stored=0301104201456\[10\.0\.0\.8\]\.log bytes=5120 us=900\n)" + stamp +
      R"( upload 10\.0\.0\.9 refused="Upload of 9 bytes refused: the limit is '8'" bytes=0 us=12\n)" + stamp +
      R"( query 10\.0\.0\.7 key=8x64 devices=2 answers=0 bytes=0 us=40 abandoned=not_an_integer )"
      R"(error="'ten' is not a valid integer value"\n)");
  const std::string text = ReadAll(path);
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(AccessLog, ReopenWritesToTheFileNowAtThePath) {
  // As a rotation does it: the file is renamed, then the log reopened.
  TempDir dir("accesslog");
  const std::string path = dir.Path("access.log");
  AccessLog log(path);
  log.Query({"a", u"5x86", 0, 0, 3, 1, false, {}, {}});
  log.Flush();
  std::filesystem::rename(path, path + ".1");
  log.Query({"b", u"5x86", 0, 0, 3, 1, false, {}, {}});
  log.Flush();  // still the open file, now named access.log.1
  log.Reopen();
  log.Query({"c", u"5x86", 0, 0, 3, 1, false, {}, {}});
  log.Flush();
  const std::string rotated = ReadAll(path + ".1");
  const std::string fresh = ReadAll(path);
  EXPECT_NE(rotated.find(" query a "), std::string::npos) << rotated;
  EXPECT_NE(rotated.find(" query b "), std::string::npos) << rotated;
  // b was flushed before Reopen, so it is only in the renamed file.
  EXPECT_EQ(fresh.find(" query b "), std::string::npos) << fresh;
  EXPECT_NE(fresh.find(" query c "), std::string::npos) << fresh;
}

TEST(AccessLog, AFileThatCannotBeOpenedFailsWithItsPath) {
  TempDir dir("accesslog");
  // The folder "missing" is never made, so the open fails.
  const std::string path = dir.Path("missing/access.log");
  try {
    AccessLog log(path);
    FAIL() << "opened " << path;
  } catch (const idx::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open the access log \"" + path + "\": No such file or directory");
  }
}

}  // namespace
}  // namespace shell
