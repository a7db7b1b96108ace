#include "shell/CaptureLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Gate.h"
#include "IndexTestSupport.h"
#include "base/Unicode.h"
#include "index/QueryCaptureReader.h"
#include "shell/OperatorLog.h"

namespace shell {
namespace {

using idx::test::TempDir;

// A query with key `key` and `devices` device lines of `width` characters.
idx::TextList Request(const std::string& key, int devices = 1, size_t width = 10) {
  idx::TextList request{idx::FromUtf8(key)};
  for (int i = 0; i < devices; ++i) request.Add(std::u16string(width, u'd'));
  return request;
}

// The keys of the queries in `paths`, read in that order; a warning fails
// the test.
std::vector<std::string> Keys(const std::vector<std::string>& paths) {
  std::vector<std::string> existing;
  for (const std::string& p : paths) {
    if (std::filesystem::exists(p)) existing.push_back(p);
  }
  idx::QueryCaptureReader reader(existing);
  std::vector<std::string> keys;
  idx::CapturedQuery q;
  while (reader.Next(q)) keys.push_back(idx::ToUtf8(q.key));
  EXPECT_EQ(reader.Warnings(), std::vector<std::string>{});
  return keys;
}

uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// The operator's lines while it lives.
class OperatorLines {
 public:
  OperatorLines()
      : scope_([this](OperatorSeverity, const std::string& line) {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
        }) {}
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  OperatorSinkScope scope_;
};

TEST(CaptureLog, KeepsOneQueryInNWithItsUtcHour) {
  TempDir dir("capture");
  const std::string path = dir.Path("capture.txt");
  const std::string hourBefore = idx::CaptureHour(std::time(nullptr));
  {
    CaptureLog capture(path, 3, CaptureLog::kDefaultMaxBytes);
    for (int i = 0; i < 8; ++i) {
      capture.Query(Request("k" + std::to_string(i)));
      capture.Query(idx::TextList());  // no key: neither kept nor counted
    }
  }  // the destructor writes what is queued
  const std::string hourAfter = idx::CaptureHour(std::time(nullptr));
  EXPECT_EQ(Keys({path}), (std::vector<std::string>{"k0", "k3", "k6"}));
  idx::QueryCaptureReader reader({path});
  idx::CapturedQuery q;
  ASSERT_TRUE(reader.Next(q));
  EXPECT_TRUE(q.hour == hourBefore || q.hour == hourAfter) << q.hour;
}

TEST(CaptureLog, RotatesAtHalfTheSizeSoTheTwoFilesHoldAtMostIt) {
  TempDir dir("capture");
  const std::string path = dir.Path("capture.txt");
  const std::string older = path + ".1";
  // A file of the last run fills most of the first half already.
  dir.Write("capture.txt", "@ 2026-03-01T10 old 1\n" + std::string(400, 'o') + "\n");
  dir.Write("capture.txt.1", "@ 2026-03-01T09 oldest 0\n");
  constexpr uint64_t kMax = 1000;  // a query below is 34 bytes
  std::vector<std::string> sent;
  OperatorLines told;
  {
    CaptureLog capture(path, 1, kMax);
    for (int i = 0; i < 60; ++i) {
      sent.push_back("q" + std::to_string(100 + i));
      capture.Query(Request(sent.back()));
      if (i % 7 == 0) capture.Flush();  // rotations within batches and between them
      EXPECT_LE(SizeOf(path), kMax / 2);
      EXPECT_LE(SizeOf(older), kMax / 2);
    }
    // A query that cannot fit in half is dropped and said.
    capture.Query(Request("huge", 1, kMax));
    capture.Flush();
    EXPECT_EQ(capture.Dropped(), 1u);
  }
  EXPECT_LE(SizeOf(path), kMax / 2);
  EXPECT_LE(SizeOf(older), kMax / 2);
  // The newest queries, whole and in order, none split between the files.
  const std::vector<std::string> kept = Keys({older, path});
  ASSERT_GE(kept.size(), 14u);  // a full half: 14 queries of 34 bytes
  EXPECT_EQ(kept, std::vector<std::string>(sent.end() - static_cast<ptrdiff_t>(kept.size()), sent.end()));
  const std::vector<std::string> lines = told.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "query capture fell behind: 1 queries dropped"),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST(CaptureLog, ReopenWritesToTheFileNowAtThePath) {
  // As logrotate does it: the file is renamed, then SIGUSR1.
  TempDir dir("capture");
  const std::string path = dir.Path("capture.txt");
  const std::string rotated = dir.Path("capture.txt-20260301");
  CaptureLog capture(path, 1, CaptureLog::kDefaultMaxBytes);
  capture.Query(Request("a"));
  capture.Flush();
  std::filesystem::rename(path, rotated);
  capture.Query(Request("b"));
  capture.Flush();  // still the open file, now renamed
  capture.Reopen();
  capture.Query(Request("c"));
  capture.Flush();
  EXPECT_EQ(Keys({rotated}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Keys({path}), (std::vector<std::string>{"c"}));
}

// Writes wait at a gate the test opens.
class StalledDisk : public idx::Env {
 public:
  ssize_t Write(int fd, const void* buf, size_t n) override {
    gate.Wait();
    return SysWrite(fd, buf, n);
  }
  testing_support::Gate gate;
};

TEST(CaptureLog, AStalledDiskDropsQueriesInsteadOfHoldingTheirThreads) {
  TempDir dir("capture");
  const std::string path = dir.Path("capture.txt");
  StalledDisk disk;
  OperatorLines told;
  constexpr size_t kWidth = 1 << 20;  // a query of about 1 MB
  const size_t fit = CaptureLog::kMaxQueuedBytes / (kWidth + 1);
  {
    CaptureLog capture(path, 1, uint64_t{1} << 30, disk);
    capture.Query(Request("first", 1, kWidth));
    disk.gate.AwaitArrivals(1);  // the writer holds the first query
    for (size_t i = 0; i < fit + 3; ++i) capture.Query(Request("q", 1, kWidth));  // returns at once
    EXPECT_EQ(capture.Dropped(), 3u);
    disk.gate.Open();
  }
  EXPECT_EQ(Keys({path}).size(), 1 + fit);
  const std::vector<std::string> lines = told.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "query capture fell behind: 3 queries dropped"),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST(CaptureLog, AFileThatCannotBeOpenedFailsWithItsPath) {
  TempDir dir("capture");
  const std::string path = dir.Path("missing/capture.txt");
  EXPECT_EQ(idx::test::ErrorMessage([&] { CaptureLog capture(path, 1, CaptureLog::kDefaultMaxBytes); }),
            "Cannot open the query capture \"" + path + "\": No such file or directory");
}

}  // namespace
}  // namespace shell
