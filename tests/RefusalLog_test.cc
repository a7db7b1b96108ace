#include "net/RefusalLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "NetTestSupport.h"

namespace net {
namespace {

TEST(RefusalLog, OneLinePerKindAndMinuteWithTheCountSinceTheLast) {
  // 10:42:00 today, local time; the clock moves only when told.
  std::tm local = nettest::HostLocalTime(std::time(nullptr));
  local.tm_hour = 10;
  local.tm_min = 42;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  const auto start = std::chrono::system_clock::from_time_t(std::mktime(&local));
  auto now = start;
  std::vector<std::string> lines;
  {
    RefusalLog log(
        {"too big", "disk full"}, [&] { return now; },
        [&](const std::string& line) { lines.push_back(line); });
    using std::chrono::seconds;
    log.Refused(0);
    for (int s = 1; s < 60; s += 4) {  // 15 refusals within the quiet minute
      now = start + seconds(s);
      log.Refused(0);
      if (s == 5) log.Refused(1);  // another kind has a minute of its own
    }
    EXPECT_EQ(lines.size(), 2u) << "a flood makes no more lines";
    now = start + seconds(60);
    log.Refused(0);
    now = start + seconds(61);
    log.Refused(0);
    now = start - std::chrono::hours(1);  // the clock set back
    log.Refused(1);
  }  // the rest when the log goes
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "log upload refused: too big: 1 upload since 10:42:00",
                       "log upload refused: disk full: 1 upload since 10:42:05",
                       "log upload refused: too big: 16 uploads since 10:42:01",
                       "log upload refused: disk full: 1 upload since 09:42:00",
                       "log upload refused: too big: 1 upload since 10:43:01",
                   }));
}

TEST(RefusalLog, ALineNamesTheLatestDetailOfWhatItCounts) {
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> lines;
  {
    RefusalLog log(
        {"not stored"}, [&] { return now; }, [&](const std::string& line) { lines.push_back(line); });
    log.Refused(0, "No space left on device");
    log.Refused(0, "No space left on device");
    log.Refused(0, "Input/output error");
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].starts_with("log upload refused: not stored (No space left on device): 1 upload since "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("log upload refused: not stored (Input/output error): 2 uploads since "))
      << lines[1];
}

}  // namespace
}  // namespace net
