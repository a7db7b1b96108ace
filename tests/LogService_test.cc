#include "net/LogService.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "net/TcpServer.h"

namespace net {
namespace {

namespace fs = std::filesystem;
using nettest::Be32;
using nettest::ClosedWithoutBytes;
using nettest::ConnectLoopback;
using nettest::SendAll;

TEST(LogTimeStamp, Format) {
  static const struct {
    const char* label;
    int month, day, hour, minute, second, millis;  // month 1..12
    const char* stamp;
  } cases[] = {
      {"7 May 14:03:09.042", 5, 7, 14, 3, 9, 42, "0507140309042["},
      {"first instant of the year", 1, 1, 0, 0, 0, 0, "0101000000000["},
      {"last instant of the year", 12, 31, 23, 59, 59, 999, "1231235959999["},
      {"two-digit fields", 10, 15, 10, 10, 10, 100, "1015101010100["},
  };
  for (const auto& c : cases) {
    std::tm local{};
    local.tm_year = 124;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    EXPECT_EQ(LogTimeStamp(local, c.millis), c.stamp) << c.label;
  }
}

std::string NowStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return LogTimeStamp(local, millis);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 509) & 0xFF);
  return s;
}

template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    logDir_ = fs::path(dir_.Path()) / "Log";
  }

  // Serves uploads into `logDir`.
  void Start(const fs::path& logDir) {
    service_ = std::make_unique<LogService>(logDir.string());
    server_.Start("127.0.0.1", 0, [this](Connection& c) { service_->Serve(c); });
    ASSERT_TRUE(server_.Listening());
  }

  // Every entry of the log directory, hidden ones included.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logDir_, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Sends `wire`, half-closes and waits for the server to close: the upload
  // is then stored or abandoned.
  void Upload(const std::string& wire) {
    idx::UniqueFd client = ConnectLoopback(server_.Port());
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(SendAll(client.Get(), wire));
    ::shutdown(client.Get(), SHUT_WR);
    EXPECT_TRUE(ClosedWithoutBytes(client.Get())) << "the server answers nothing and closes";
  }

  void ClearLogDir() {
    for (const std::string& name : Entries()) fs::remove(logDir_ / name);
  }

  nettest::TempDir dir_;
  fs::path logDir_;
  std::unique_ptr<LogService> service_;
  TcpServer server_;  // last: stops before the service goes
};

// MMDDhhmmsszzz[127.0.0.1].log, each time field within its range.
bool IsLogName(const std::string& name) {
  static const std::string kTail = "[127.0.0.1].log";
  if (name.size() != 13 + kTail.size() || name.compare(13, std::string::npos, kTail) != 0) return false;
  for (size_t i = 0; i < 13; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  auto field = [&](size_t at) { return (name[at] - '0') * 10 + (name[at + 1] - '0'); };
  return field(0) >= 1 && field(0) <= 12 && field(2) >= 1 && field(2) <= 31 && field(4) <= 23 &&
         field(6) <= 59 && field(8) <= 59;
}

TEST_F(LogServiceTest, StoresEachCountForm) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  Start(logDir_);
  const std::string raw = Bytes("line 1\r\n\0\xff\x80 line 2\n");
  const std::string big = Pattern(3 << 20);
  const struct {
    const char* label;
    std::string wire;
    std::string stored;
  } cases[] = {
      {"positive length", "10\r\nhello\r\nlog", "hello\r\nlog"},
      {"bytes as they are", std::to_string(raw.size()) + "\r\n" + raw, raw},
      {"zero length: empty file", "0\r\n", ""},
      {"minus one and a raw length", "-1\r\n" + Be32(5) + "abcde", "abcde"},
      {"minus one and a zero raw length", "-1\r\n" + Be32(0), ""},
      {"minus one and a negative raw length: until close", "-1\r\n" + Be32(-1) + raw, raw},
      {"minus two: until close", "-2\r\n" + raw, raw},
      {"minus five: until close", "-5\r\nall of it", "all of it"},
      {"most negative count: until close", "-2147483648\r\n" + raw, raw},
      {"until close, nothing sent", "-2\r\n", ""},
      {"large block", std::to_string(big.size()) + "\r\n" + big, big},
      {"large block until close", "-2\r\n" + big, big},
  };
  for (const auto& c : cases) {
    const std::string before = NowStamp();
    Upload(c.wire);
    const std::string after = NowStamp();
    const std::vector<std::string> names = Entries();
    ASSERT_EQ(names.size(), 1u) << c.label;
    EXPECT_TRUE(IsLogName(names[0])) << c.label << ": " << names[0];
    // Named by the local time of arrival (unless the year turned meanwhile).
    const std::string stamp = names[0].substr(0, 14);
    if (before <= after) {
      EXPECT_LE(before, stamp) << c.label;
      EXPECT_LE(stamp, after) << c.label;
    }
    EXPECT_TRUE(ReadFile(logDir_ / names[0]) == c.stored) << c.label;
    ClearLogDir();
  }
}

TEST_F(LogServiceTest, NamedByTheTimeTheBlockIsComplete) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  Start(logDir_);
  idx::UniqueFd client = ConnectLoopback(server_.Port());
  ASSERT_TRUE(SendAll(client.Get(), "-2\r\nfirst part, "));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string lastPart = NowStamp();
  ASSERT_TRUE(SendAll(client.Get(), "last part"));
  ::shutdown(client.Get(), SHUT_WR);
  EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
  const std::vector<std::string> names = Entries();
  ASSERT_EQ(names.size(), 1u);
  const std::string stamp = names[0].substr(0, 14);
  const bool yearTurned = lastPart.substr(0, 4) == "1231" && stamp.substr(0, 4) == "0101";
  EXPECT_TRUE(lastPart <= stamp || yearTurned) << "named " << stamp << ", last part sent at " << lastPart;
  EXPECT_EQ(ReadFile(logDir_ / names[0]), "first part, last part");
}

TEST_F(LogServiceTest, WithoutALogDirectoryNothingIsStored) {
  Start(logDir_);  // never created
  for (const std::string& wire :
       {std::string("5\r\nhello"), std::string("-2\r\nuntil close"), std::string("0\r\n")}) {
    Upload(wire);
  }
  EXPECT_FALSE(fs::exists(logDir_)) << "the server never creates it";
  EXPECT_TRUE(fs::is_empty(dir_.Path()));
}

TEST_F(LogServiceTest, DefaultDirectoryIsLogInTheWorkingDirectory) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.Path());
  service_ = std::make_unique<LogService>();
  server_.Start("127.0.0.1", 0, [this](Connection& c) { service_->Serve(c); });
  Upload("3\r\nabc");
  server_.Stop();
  fs::current_path(previous);
  const std::vector<std::string> names = Entries();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(IsLogName(names[0])) << names[0];
  EXPECT_EQ(ReadFile(logDir_ / names[0]), "abc");
}

TEST_F(LogServiceTest, AnUnfinishedUploadLeavesNothing) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  Start(logDir_);
  static const struct {
    const char* label;
    std::string wire;
    bool reset;  // else an orderly close of the sending side
  } cases[] = {
      {"close before all bytes", "100\r\nonly part", false},
      {"close before the raw length", "-1\r\n" + std::string(2, '\0'), false},
      {"close before all bytes of a raw length", "-1\r\n" + Be32(50) + "part", false},
      {"close before the count's LF", "12", false},
      {"count not an integer", "twelve\r\nhello", false},
      {"reset before all bytes", "100\r\nonly part", true},
      {"reset while reading until close", "-2\r\nsome bytes", true},
      {"reset while reading a raw length's bytes until close", "-1\r\n" + Be32(-1) + "some bytes", true},
  };
  for (const auto& c : cases) {
    idx::UniqueFd client = ConnectLoopback(server_.Port());
    ASSERT_TRUE(SendAll(client.Get(), c.wire));
    if (c.reset) {
      nettest::ResetClose(client);
      EXPECT_TRUE(nettest::WaitUntil([&] { return server_.LiveConnections() == 0; })) << c.label;
    } else {
      ::shutdown(client.Get(), SHUT_WR);
      EXPECT_TRUE(ClosedWithoutBytes(client.Get())) << c.label;
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{}) << c.label << ": no log, no temporary file";
    ClearLogDir();
  }
}

TEST_F(LogServiceTest, LeftoverFilesDoNotBlockUploads) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  // What a killed server with this process id leaves behind mid-upload.
  for (int n = 0; n < 3; ++n) {
    std::ofstream(logDir_ / (".upload-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".part"))
        << "stale";
  }
  Start(logDir_);
  Upload("5\r\nfresh");
  std::vector<std::string> logs;
  for (const std::string& n : Entries()) {
    if (IsLogName(n)) logs.push_back(n);
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(ReadFile(logDir_ / logs[0]), "fresh");
}

TEST_F(LogServiceTest, TwoUploadsOnOneConnection) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  Start(logDir_);
  {
    // The second starts after the first is stored: two files.
    idx::UniqueFd client = ConnectLoopback(server_.Port());
    ASSERT_TRUE(SendAll(client.Get(), "5\r\nfirst"));
    // (The next run's temporary file may be there too.)
    ASSERT_TRUE(nettest::WaitUntil([&] {
      const auto names = Entries();
      return std::any_of(names.begin(), names.end(),
                         [](const std::string& n) { return n.ends_with(".log"); });
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(SendAll(client.Get(), "-1\r\n" + Be32(6) + "second"));
    ::shutdown(client.Get(), SHUT_WR);
    EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
    const std::vector<std::string> names = Entries();
    ASSERT_EQ(names.size(), 2u);
    std::set<std::string> contents;
    for (const std::string& n : names) {
      EXPECT_TRUE(IsLogName(n)) << n;
      contents.insert(ReadFile(logDir_ / n));
    }
    EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
    ClearLogDir();
  }
  {
    // Both in one packet: two files, or one holding the second when both
    // completed within the same millisecond.
    idx::UniqueFd client = ConnectLoopback(server_.Port());
    ASSERT_TRUE(SendAll(client.Get(), "5\r\nfirst6\r\nsecond"));
    ::shutdown(client.Get(), SHUT_WR);
    EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
    const std::vector<std::string> names = Entries();
    std::set<std::string> contents;
    for (const std::string& n : names) contents.insert(ReadFile(logDir_ / n));
    if (names.size() == 1) {
      EXPECT_EQ(contents, std::set<std::string>{"second"});
    } else {
      EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
    }
  }
}

TEST_F(LogServiceTest, ConcurrentUploadsStayWhole) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  Start(logDir_);
  constexpr int kClients = 10;
  std::vector<std::string> uploads;
  for (int i = 0; i < kClients; ++i)
    uploads.push_back(std::string(1, static_cast<char>('A' + i)) + Pattern(200000));
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      idx::UniqueFd client = ConnectLoopback(server_.Port());
      SendAll(client.Get(), "-2\r\n" + uploads[i]);
      ::shutdown(client.Get(), SHUT_WR);
      ClosedWithoutBytes(client.Get());
    });
  }
  for (auto& t : threads) t.join();
  // Uploads completing within one millisecond share a name; the later one
  // wins. Whatever is stored is one upload, whole.
  const std::vector<std::string> names = Entries();
  EXPECT_GE(names.size(), 1u);
  for (const std::string& n : names) {
    EXPECT_TRUE(IsLogName(n)) << n;
    EXPECT_NE(std::find(uploads.begin(), uploads.end(), ReadFile(logDir_ / n)), uploads.end()) << n;
  }
}

}  // namespace
}  // namespace net
