// The operator's lines: every installed sink gets each line in order, and
// the error log file keeps them, appended, with time and severity.
#include "shell/OperatorLog.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Error.h"
#include "shell/ErrorLog.h"

namespace shell {
namespace {

// Reads the whole file in binary mode, so the bytes come back exactly as the log wrote them.
std::string ReadAll(const std::string& path) {
  std::ifstream in(idx::test::FsPath(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sinks nest by scope: while both live each gets "a", the first installed before the second; once
// the inner scope ends only the first gets "b"; after both are gone "c" reaches no sink and leaves
// no trace.
TEST(OperatorLog, SinksGetEachLineInTheOrderInstalledWhileTheyLive) {
  std::vector<std::string> seen;
  {
    OperatorSinkScope first([&](OperatorSeverity, const std::string& line) { seen.push_back("1 " + line); });
    {
      OperatorSinkScope second([&](OperatorSeverity severity, const std::string& line) {
        seen.push_back("2 " + line + (severity == OperatorSeverity::kWarning ? " (warning)" : ""));
      });
      TellOperator(OperatorSeverity::kWarning, "a");
    }
    TellOperator(OperatorSeverity::kInfo, "b");
  }
  TellOperator(OperatorSeverity::kError, "c");
  EXPECT_EQ(seen, (std::vector<std::string>{"1 a", "2 a (warning)", "1 b"}));
}

// tm_year counts from 1900 and tm_mon from 0, so these fields are 2026-03-01; the milliseconds are
// zero-padded to three digits, so 7 shows as ".007".
TEST(ErrorLog, FormatsTimeMillisecondsAndSeverity) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 10;
  t.tm_min = 42;
  t.tm_sec = 5;
  static const struct {
    int millis;
    OperatorSeverity severity;
    const char* want;
  } cases[] = {
      {7, OperatorSeverity::kInfo, "2026-03-01 10:42:05.007 info started"},
      {999, OperatorSeverity::kWarning, "2026-03-01 10:42:05.999 warning started"},
      {0, OperatorSeverity::kError, "2026-03-01 10:42:05.000 error started"},
  };
  // Format takes the time and the milliseconds as arguments, so every case is fixed without
  // reading a clock.
  for (const auto& c : cases) EXPECT_EQ(ErrorLog::Format(t, c.millis, c.severity, "started"), c.want);
}

TEST(ErrorLog, AppendsToWhatTheFileHeldThroughTheOperatorSink) {
  idx::test::TempDir dir("errorlog");
  // The file already holds a line, so the test shows that the log appends rather than truncates.
  const std::string path = dir.Write("error.log", "from before\n");
  {
    ErrorLog log(path);
    // The sink holds the log by reference; being declared after it, the sink is destroyed first,
    // and the file is complete when the scope closes.
    OperatorSinkScope sink([&](OperatorSeverity s, const std::string& line) { log.Write(s, line); });
    TellOperator(OperatorSeverity::kError, "catalog reload failed: gone");
    TellOperator(OperatorSeverity::kInfo, "stopping: 0 connections");
  }
  std::istringstream lines(ReadAll(path));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "from before");
  std::getline(lines, line);
  EXPECT_NE(line.find(" error catalog reload failed: gone"), std::string::npos) << line;
  // The time stamp comes from the real clock, so only the line's length is compared with a sample
  // of the same fixed-width layout.
  EXPECT_EQ(line.size(), std::string("2026-03-01 10:42:05.000 error catalog reload failed: gone").size())
      << line;
  std::getline(lines, line);
  EXPECT_NE(line.find(" info stopping: 0 connections"), std::string::npos) << line;
  // Exactly the two lines were appended, and nothing else.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(ErrorLog, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  idx::test::TempDir dir("errorlog");
  // The parent folder does not exist, so the log file cannot be opened.
  const std::string path = dir.Path("no-such-folder") + "/error.log";
  try {
    ErrorLog log(path);
    // Reached only when the constructor did not throw.
    FAIL() << "opened " << path;
  } catch (const idx::Error& e) {
    // The host's reason after ": " differs between systems, so only the part naming the path is
    // checked.
    EXPECT_NE(std::string(e.what()).find("Cannot open the error log \"" + path + "\": "), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace shell
