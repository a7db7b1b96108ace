#include "net/LogService.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "base/Error.h"
#include "base/FilePath.h"
#include "net/RefusalLog.h"
#include "net/TcpServer.h"

namespace net {
namespace {

namespace fs = std::filesystem;
using nettest::Be32;
using nettest::Bytes;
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
  return LogTimeStamp(nettest::HostLocalTime(seconds), millis);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 509) & 0xFF);
  return s;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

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

// The host's Env, with faults a test switches on for the files of the
// uploads (the service is its only user).
class FaultyEnv : public idx::Env {
 public:
  // Opens of temporary files fail with EEXIST this many times more.
  std::atomic<int> takenTemporaryNames{0};
  // Once this many bytes are written, writes fail with writeError.
  std::atomic<int> writeError{0};
  std::atomic<uint64_t> writeErrorAfter{0};
  std::atomic<int> openError{0};
  std::atomic<int> closeError{0};
  std::atomic<int> renameError{0};
  // Writes succeed without writing: a disk that takes gigabytes at once.
  std::atomic<bool> discardWrites{false};

  void Heal() {
    takenTemporaryNames = 0;
    writeError = openError = closeError = renameError = 0;
  }

  int Open(const char* path, int flags, mode_t mode) override {
    if (std::string_view(path).ends_with(".part") && takenTemporaryNames.fetch_sub(1) > 0) {
      errno = EEXIST;
      return -1;
    }
    if (const int err = openError.load()) {
      errno = err;
      return -1;
    }
    return SysOpen(path, flags, mode);
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (discardWrites) {
      written_ += n;
      return static_cast<ssize_t>(n);
    }
    if (const int err = writeError.load()) {
      const uint64_t done = written_.load();
      if (done >= writeErrorAfter) {
        errno = err;
        return -1;
      }
      n = std::min<uint64_t>(n, writeErrorAfter - done);
    }
    const ssize_t w = SysWrite(fd, buf, n);
    if (w > 0) written_ += static_cast<uint64_t>(w);
    return w;
  }
  int Close(int fd) override {
    const int err = closeError.load();
    const int r = SysClose(fd);  // released even when the close fails
    if (err == 0) return r;
    errno = err;
    return -1;
  }
  // The file system the log directory is on, as Statvfs reports it: `free`
  // bytes available, less what is written from now on. Until a test sets
  // one, a roomy disk, so that the tests do not depend on the host's.
  void SetFileSystem(uint64_t total, uint64_t free) {
    std::lock_guard<std::mutex> lock(mu_);
    fsTotal_ = total;
    fsFree_ = free;
    writtenBefore_ = written_;
  }
  std::atomic<int> statvfsCalls{0};
  int Statvfs(const char*, struct statvfs* st) override {
    ++statvfsCalls;
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t used = written_ - writtenBefore_;
    *st = {};
    st->f_bsize = 4096;
    st->f_frsize = 1;
    st->f_blocks = fsTotal_;
    st->f_bfree = st->f_bavail = fsFree_ > used ? fsFree_ - used : 0;
    return 0;
  }

  int RenameNoReplace(const char* from, const char* to) override {
    if (const int err = renameError.load()) {
      errno = err;
      return -1;
    }
    return SysRenameNoReplace(from, to);
  }

 private:
  std::atomic<uint64_t> written_{0};
  std::mutex mu_;
  uint64_t fsTotal_ = uint64_t{1} << 40;  // guarded by mu_
  uint64_t fsFree_ = uint64_t{1} << 39;   // guarded by mu_
  uint64_t writtenBefore_ = 0;            // guarded by mu_
};

class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    logDir_ = fs::path(dir_.Path()) / "Log";
  }

  // Serves uploads into `logDir`, naming them by `clock` (empty: the
  // system's), within `limits`.
  void Start(const fs::path& logDir, LogService::Clock clock = {}, UploadLimits limits = {}) {
    service_ = std::make_unique<LogService>(logDir.string(), limits, env_, std::move(clock),
                                            [this](const std::string& line) {
                                              std::lock_guard<std::mutex> lock(linesMu_);
                                              lines_.push_back(line);
                                            });
    server_.Start("127.0.0.1", 0, [this](Connection& c) { service_->Serve(c); });
    ASSERT_TRUE(server_.Listening());
  }

  // The operator's lines about refused uploads so far.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(linesMu_);
    return lines_;
  }

  // The server closes by itself, having stored nothing.
  void Refused(const std::string& wire, const std::string& label) {
    net::UniqueSocket client = ConnectLoopback(server_.Port());
    SendAll(client.Get(), wire);  // the server may close before all is sent
    EXPECT_TRUE(ClosedWithoutBytes(client.Get())) << label;
    EXPECT_EQ(Entries(), std::vector<std::string>{}) << label << ": no log, no temporary file";
  }

  // Stored under a new name, byte for byte.
  void Stored(const std::string& wire, const std::string& bytes, const std::string& label) {
    Upload(wire);
    const std::vector<std::string> names = Entries();
    ASSERT_EQ(names.size(), 1u) << label;
    EXPECT_TRUE(IsLogName(names[0])) << label << ": " << names[0];
    EXPECT_TRUE(ReadFile(logDir_ / names[0]) == bytes) << label;
    ClearLogDir();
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
    net::UniqueSocket client = ConnectLoopback(server_.Port());
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(SendAll(client.Get(), wire));
    nettest::ShutdownSend(client.Get());
    EXPECT_TRUE(ClosedWithoutBytes(client.Get())) << "the server answers nothing and closes";
  }

  void ClearLogDir() {
    for (const std::string& name : Entries()) fs::remove(logDir_ / name);
  }

  FaultyEnv env_;  // first: outlives the service
  std::mutex linesMu_;
  std::vector<std::string> lines_;  // guarded by linesMu_
  nettest::TempDir dir_;
  fs::path logDir_;
  std::unique_ptr<LogService> service_;
  TcpServer server_;  // last: stops before the service goes
};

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
  net::UniqueSocket client = ConnectLoopback(server_.Port());
  ASSERT_TRUE(SendAll(client.Get(), "-2\r\nfirst part, "));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string lastPart = NowStamp();
  ASSERT_TRUE(SendAll(client.Get(), "last part"));
  nettest::ShutdownSend(client.Get());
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
  EXPECT_EQ(service_->RefusedUploads(), 3u) << "each counted as not stored";
  // The line names the folder and says what is wrong with it.
  const std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("log upload refused: could not be stored in " + logDir_.string() + " (" +
                                   idx::FullPath(logDir_.string()) +
                                   " does not exist: " + idx::SystemReason(ENOENT) + "): 1 upload since "))
      << lines[0];
}

TEST_F(LogServiceTest, TheLogFolderProblemSaysWhatKeepsUploadsOut) {
  const struct {
    const char* label;
    void (*make)(const fs::path& logDir);
    int openError;  // what making a file in it fails with
    std::string problem;
  } cases[] = {
      {"a writable folder", [](const fs::path& d) { fs::create_directory(d); }, 0, ""},
      {"missing", [](const fs::path&) {}, 0, "does not exist: " + idx::SystemReason(ENOENT)},
      {"a file", [](const fs::path& d) { std::ofstream(d) << "x"; }, 0, "is not a folder"},
      {"not writable", [](const fs::path& d) { fs::create_directory(d); }, EACCES,
       "is not writable: " + idx::SystemReason(EACCES)},
      {"on a read-only file system", [](const fs::path& d) { fs::create_directory(d); }, EROFS,
       "is not writable: " + idx::SystemReason(EROFS)},
  };
  for (const auto& c : cases) {
    fs::remove_all(logDir_);
    c.make(logDir_);
    env_.openError = c.openError;
    EXPECT_EQ(LogFolderProblem(logDir_.string(), env_), c.problem) << c.label;
    env_.Heal();
    if (fs::is_directory(logDir_)) {
      EXPECT_EQ(Entries(), std::vector<std::string>{}) << c.label << ": nothing left";
    }
  }

  // Uploads refused for a folder that is not writable say so too.
  fs::remove_all(logDir_);
  fs::create_directory(logDir_);
  Start(logDir_);
  env_.openError = EACCES;
  Upload("5\r\nhello");
  env_.Heal();
  server_.Stop();
  service_.reset();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("log upload refused: could not be stored in " + logDir_.string() + " (" +
                                   idx::FullPath(logDir_.string()) +
                                   " is not writable: " + idx::SystemReason(EACCES) + "): 1 upload since "))
      << lines[0];
}

TEST_F(LogServiceTest, AFailingFileSystemStoresNothingAndServesOthersAfter) {
  if (nettest::UnderWine()) {
    // The client's blocking send of a megabyte the server stops reading is
    // at times never woken by the server's close under Wine (a real host
    // fails it); each such send then waits out the hang guard.
    GTEST_SKIP() << "Wine does not always end a send blocked on a closed peer";
  }
  ASSERT_TRUE(fs::create_directory(logDir_));
  Start(logDir_);
  const std::string big = Pattern(1 << 20);
  const struct {
    const char* label;
    std::atomic<int> FaultyEnv::*fault;
    int err;
    uint64_t after;  // bytes written before a write fails
  } cases[] = {
      {"no space on the first write", &FaultyEnv::writeError, ENOSPC, 0},
      {"no space midway", &FaultyEnv::writeError, ENOSPC, 300000},
      {"I/O error midway", &FaultyEnv::writeError, EIO, 300000},
      {"no space on close", &FaultyEnv::closeError, ENOSPC, 0},
      {"I/O error on close", &FaultyEnv::closeError, EIO, 0},
      {"no descriptors left", &FaultyEnv::openError, EMFILE, 0},
      {"I/O error on rename", &FaultyEnv::renameError, EIO, 0},
  };
  uint64_t refusals = 0;
  for (const auto& c : cases) {
    for (const std::string& wire : {std::to_string(big.size()) + "\r\n" + big, "-2\r\n" + big}) {
      net::UniqueSocket waiting = ConnectLoopback(server_.Port());  // connected before the fault
      env_.writeErrorAfter = c.after;
      env_.*c.fault = c.err;
      net::UniqueSocket client = ConnectLoopback(server_.Port());
      SendAll(client.Get(), wire);  // the server may close before all is sent
      nettest::ShutdownSend(client.Get());
      EXPECT_TRUE(ClosedWithoutBytes(client.Get())) << c.label;
      EXPECT_EQ(Entries(), std::vector<std::string>{}) << c.label << ": no log, no temporary file";
      EXPECT_EQ(service_->RefusedUploads(), ++refusals) << c.label << ": counted";
      env_.Heal();

      ASSERT_TRUE(SendAll(waiting.Get(), "7\r\nwaiting"));
      nettest::ShutdownSend(waiting.Get());
      EXPECT_TRUE(ClosedWithoutBytes(waiting.Get())) << c.label;
      Upload("5\r\nafter");
      std::multiset<std::string> stored;
      for (const std::string& n : Entries()) stored.insert(ReadFile(logDir_ / n));
      EXPECT_EQ(stored, (std::multiset<std::string>{"after", "waiting"})) << c.label;
      ClearLogDir();
    }
  }
  // Reported as refusals of their own kind, the first at once with its
  // reason, every one of them by the time the service goes.
  server_.Stop();
  service_.reset();
  const std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  const std::string head = "log upload refused: could not be stored in " + logDir_.string() + " (";
  EXPECT_TRUE(lines[0].starts_with(head + idx::SystemReason(ENOSPC) + "): 1 upload since ")) << lines[0];
  uint64_t reported = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with(head)) << line;
    const size_t count = line.rfind("): ") + 3;
    reported += std::stoull(line.substr(count, line.find(' ', count) - count));
  }
  EXPECT_EQ(reported, refusals);
}

TEST_F(LogServiceTest, TakenTemporaryNamesArePassedOver) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  Start(logDir_);
  env_.takenTemporaryNames = 3;
  Upload("5\r\nfresh");
  const std::vector<std::string> names = Entries();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(ReadFile(logDir_ / names[0]), "fresh");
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
    // Wine at times closes a socket whose linger time is zero with an
    // orderly close, not a reset: there an upload read until the close is
    // then complete. Only the cases where a reset must differ from a close
    // are left out there.
    if (nettest::UnderWine() && c.reset && c.wire.starts_with("-")) continue;
    net::UniqueSocket client = ConnectLoopback(server_.Port());
    ASSERT_TRUE(SendAll(client.Get(), c.wire));
    if (c.reset) {
      nettest::ResetClose(client);
      EXPECT_TRUE(nettest::WaitUntil([&] { return server_.LiveConnections() == 0; })) << c.label;
    } else {
      nettest::ShutdownSend(client.Get());
      EXPECT_TRUE(ClosedWithoutBytes(client.Get())) << c.label;
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{}) << c.label << ": no log, no temporary file";
    ClearLogDir();
  }
  EXPECT_EQ(service_->RefusedUploads(), 0u) << "a client's failure is no refusal";
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

std::string HostName() {
  net::StartSockets();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

std::string TemporaryName(const std::string& host, uint64_t pid, const std::string& n) {
  return ".upload-" + host + "-" + std::to_string(pid) + "-" + n + ".part";
}

#ifdef _WIN32
uint64_t ThisProcess() { return ::GetCurrentProcessId(); }

// A child process that never runs a line (it is created suspended): running
// until End, ended but not yet forgotten after (its handle keeps its id from
// being given to another process), and gone with the object.
class ChildProcess {
 public:
  ChildProcess() {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    if (!::CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &start,
                          &info_)) {
      info_ = {};
    }
  }
  ~ChildProcess() {
    if (info_.hProcess == nullptr) return;
    End();
    ::CloseHandle(info_.hThread);
    ::CloseHandle(info_.hProcess);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  uint64_t Pid() const { return info_.dwProcessId; }
  void End() {
    ::TerminateProcess(info_.hProcess, 0);
    ::WaitForSingleObject(info_.hProcess, INFINITE);
  }

 private:
  PROCESS_INFORMATION info_{};
};
#else
uint64_t ThisProcess() { return static_cast<uint64_t>(::getpid()); }

// A process id that was in use and is free now.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}
#endif

TEST_F(LogServiceTest, TemporaryFileNamedByHostAndProcess) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  Start(logDir_);
  net::UniqueSocket client = ConnectLoopback(server_.Port());
  ASSERT_TRUE(SendAll(client.Get(), "-2\r\nstill arriving"));
  ASSERT_TRUE(nettest::WaitUntil([&] { return !Entries().empty(); }));
  const std::string name = Entries().at(0);
  const std::string head = ".upload-" + HostName() + "-" + std::to_string(ThisProcess()) + "-";
  ASSERT_TRUE(name.starts_with(head) && name.ends_with(".part")) << name;
  const std::string n = name.substr(head.size(), name.size() - head.size() - 5);
  EXPECT_TRUE(!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) << name;
  nettest::ShutdownSend(client.Get());
  EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_TRUE(IsLogName(Entries()[0])) << Entries()[0];
}

TEST_F(LogServiceTest, StartRemovesTemporaryFilesOfThisHostsDeadProcesses) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  const std::string host = HostName();
#ifdef _WIN32
  ChildProcess ended, running;
  ASSERT_NE(ended.Pid(), 0u);
  ASSERT_NE(running.Pid(), 0u);
  ended.End();
  const uint64_t dead = ended.Pid();
  const uint64_t live = running.Pid();
#else
  const uint64_t dead = static_cast<uint64_t>(DeadPid());
  const uint64_t live = static_cast<uint64_t>(::getppid());
  ASSERT_TRUE(::kill(static_cast<pid_t>(live), 0) == 0 || errno == EPERM) << "the parent process is alive";
#endif
  static const char* const kLog = "0507140309042[127.0.0.1].log";
  const struct {
    std::string name;
    bool removed;
  } files[] = {
      {TemporaryName(host, dead, "0"), true},
      {TemporaryName(host, dead, "17"), true},
      // This process's own number that no upload of it holds: left by an
      // earlier process that had the same id (a restarted container).
      {TemporaryName(host, ThisProcess(), "987654321"), true},
      {TemporaryName(host, live, "0"), false},
      {TemporaryName("other-host", dead, "0"), false},
      {TemporaryName(host + "-1", dead, "0"), false},  // a host whose name starts like ours
      {".upload-" + std::to_string(dead) + "-0.part", false},
      {TemporaryName(host, dead, "x"), false},
      {TemporaryName(host, dead, ""), false},
      {TemporaryName(host, 0, "0"), false},
      {TemporaryName(host, dead, "0") + "ial", false},
      {kLog, false},
  };
  for (const auto& f : files) std::ofstream(logDir_ / f.name) << "left";
  Start(logDir_);
  for (const auto& f : files) EXPECT_EQ(fs::exists(logDir_ / f.name), !f.removed) << f.name;
  // Uploads go on as before.
  fs::remove(logDir_ / kLog);
  const std::vector<std::string> before = Entries();
  Upload("5\r\nfresh");
  std::vector<std::string> logs;
  for (const std::string& n : Entries()) {
    if (IsLogName(n)) logs.push_back(n);
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(ReadFile(logDir_ / logs[0]), "fresh");
  EXPECT_EQ(Entries().size(), before.size() + 1);
}

TEST_F(LogServiceTest, TwoUploadsOnOneConnection) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  Start(logDir_);
  {
    // The second starts after the first is stored: two files.
    net::UniqueSocket client = ConnectLoopback(server_.Port());
    ASSERT_TRUE(SendAll(client.Get(), "5\r\nfirst"));
    // (The next run's temporary file may be there too.)
    ASSERT_TRUE(nettest::WaitUntil([&] {
      const auto names = Entries();
      return std::any_of(names.begin(), names.end(),
                         [](const std::string& n) { return n.ends_with(".log"); });
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(SendAll(client.Get(), "-1\r\n" + Be32(6) + "second"));
    nettest::ShutdownSend(client.Get());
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
    // Both in one packet: two files, though both may complete within one
    // millisecond. Again and again, so that some do.
    for (int round = 0; round < 20; ++round) {
      net::UniqueSocket client = ConnectLoopback(server_.Port());
      ASSERT_TRUE(SendAll(client.Get(), "5\r\nfirst6\r\nsecond"));
      nettest::ShutdownSend(client.Get());
      EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
      const std::vector<std::string> names = Entries();
      ASSERT_EQ(names.size(), 2u) << "round " << round;
      std::set<std::string> contents;
      for (const std::string& n : names) {
        EXPECT_TRUE(IsLogName(n)) << n;
        contents.insert(ReadFile(logDir_ / n));
      }
      EXPECT_EQ(contents, (std::set<std::string>{"first", "second"})) << "round " << round;
      ClearLogDir();
    }
  }
}

TEST_F(LogServiceTest, ConcurrentUploadsStayWhole) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  Start(logDir_);
  constexpr int kClients = 10;
  std::vector<std::string> uploads;
  for (int i = 0; i < kClients; ++i)
    uploads.push_back(Pattern(200000).insert(0, 1, static_cast<char>('A' + i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      net::UniqueSocket client = ConnectLoopback(server_.Port());
      SendAll(client.Get(), "-2\r\n" + uploads[i]);
      nettest::ShutdownSend(client.Get());
      ClosedWithoutBytes(client.Get());
    });
  }
  for (auto& t : threads) t.join();
  // Every upload is kept, whole, under a name of its own.
  std::multiset<size_t> stored;  // indices into `uploads`
  for (const std::string& n : Entries()) {
    EXPECT_TRUE(IsLogName(n)) << n;
    stored.insert(std::find(uploads.begin(), uploads.end(), ReadFile(logDir_ / n)) - uploads.begin());
  }
  std::multiset<size_t> all;
  for (size_t i = 0; i < uploads.size(); ++i) all.insert(i);
  EXPECT_EQ(stored, all) << "index " << uploads.size() << ": bytes of no upload";
}

TEST_F(LogServiceTest, ManyUploadsFromOneAddressAtOnceAreAllKeptAndWaitAsleep) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  // The system's clock, counting how often it is asked.
  auto clockCalls = std::make_shared<std::atomic<int>>(0);
  Start(logDir_, [clockCalls] {
    ++*clockCalls;
    return std::chrono::system_clock::now();
  });
  constexpr int kClients = 500;
  // All connected first, then all sent at once: most complete within a few
  // milliseconds of each other.
  std::vector<net::UniqueSocket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectLoopback(server_.Port()));
    ASSERT_TRUE(clients.back().Valid());
  }
  std::set<std::string> uploads;
  for (int i = 0; i < kClients; ++i) {
    const std::string body = "upload " + std::to_string(i);
    uploads.insert(body);
    ASSERT_TRUE(SendAll(clients[i].Get(), std::to_string(body.size()) + "\r\n" + body));
    nettest::ShutdownSend(clients[i].Get());
  }
  for (net::UniqueSocket& c : clients) EXPECT_TRUE(ClosedWithoutBytes(c.Get()));
  std::set<std::string> stored;
  const std::vector<std::string> names = Entries();
  for (const std::string& n : names) {
    EXPECT_TRUE(IsLogName(n)) << n;
    stored.insert(ReadFile(logDir_ / n));
  }
  EXPECT_EQ(names.size(), uploads.size());
  EXPECT_EQ(stored, uploads);
  // One name a millisecond: the last upload waits at least half a second.
  // Those waiting for their turn sleep; the one whose turn it is asks the
  // clock once or twice, then sleeps until its next millisecond.
  EXPECT_LE(clockCalls->load(), 5 * kClients) << "the clock was watched";
}

// A session driven as an event loop drives it: a complete upload is
// answered later, and the session's resume function counts its calls.
class LaterSession {
 public:
  LaterSession(LogService& service, const std::string& address) : session_(service.NewSession(address)) {
    session_->AllowLaterAnswers([n = resumed] { ++*n; });
  }
  // Feeds one whole upload (never a block read until the close).
  ParseStatus Upload(const std::string& body) {
    Buffer input;
    input.Append(std::to_string(body.size()) + "\r\n" + body);
    std::string reply;
    return session_->Feed(input, reply);
  }
  // The outcome once resumed: kDone, or the refusal's text.
  std::string Resume() {
    std::string reply;
    try {
      return session_->Resume(reply) == ParseStatus::kDone && reply.empty() ? "stored" : "not done";
    } catch (const idx::Error& e) {
      return e.what();
    }
  }
  // The connection closes: the session goes.
  void Close() { session_.reset(); }

  const std::shared_ptr<std::atomic<int>> resumed = std::make_shared<std::atomic<int>>(0);

 private:
  std::unique_ptr<RequestSession> session_;
};

TEST_F(LogServiceTest, UploadsAnsweredLaterWaitForTheirNamesWithoutHoldingUpOtherAddresses) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  // The clock stands still until released: one name for each address.
  nettest::HeldClock clock;
  Start(logDir_, clock.Reading());
  constexpr int kUploads = 50;
  std::vector<std::unique_ptr<LaterSession>> waiting;
  for (int i = 0; i < kUploads; ++i) {
    waiting.push_back(std::make_unique<LaterSession>(*service_, "10.0.0.3"));
    ASSERT_EQ(waiting.back()->Upload("upload " + std::to_string(100 + i)), ParseStatus::kPending);
  }
  ASSERT_TRUE(nettest::WaitUntil([&] { return *waiting[0]->resumed == 1; }));
  EXPECT_EQ(waiting[0]->Resume(), "stored");

  LaterSession other(*service_, "10.0.0.2");
  ASSERT_EQ(other.Upload("other"), ParseStatus::kPending);
  ASSERT_TRUE(nettest::WaitUntil([&] { return *other.resumed == 1; }));
  EXPECT_EQ(other.Resume(), "stored");
  const auto logs = [this] {
    std::vector<std::string> names = Entries();
    std::erase_if(names, [](const std::string& n) { return !n.ends_with(".log"); });
    return names;
  };
  std::vector<std::string> names = logs();
  ASSERT_EQ(names.size(), 2u) << "the other address's upload is stored, the first one's still wait";
  for (int i = 1; i < kUploads; ++i) EXPECT_EQ(*waiting[i]->resumed, 0) << i;

  // Then each in the order it completed, each resumed once.
  clock.Release();
  for (auto& s : waiting) {
    ASSERT_TRUE(nettest::WaitUntil([&] { return *s->resumed == 1; }));
    EXPECT_EQ(s->Resume(), "stored");
  }
  names = logs();
  std::erase_if(names, [](const std::string& n) { return !n.ends_with("[10.0.0.3].log"); });
  ASSERT_EQ(names.size(), size_t{kUploads});
  for (int i = 0; i < kUploads; ++i)
    EXPECT_EQ(ReadFile(logDir_ / names[i]), "upload " + std::to_string(100 + i));
}

TEST_F(LogServiceTest, AnUploadWhoseSessionHasGoneIsDroppedAndNeverAnswered) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  nettest::HeldClock clock;
  Start(logDir_, clock.Reading());
  LaterSession first(*service_, "10.0.0.3");
  ASSERT_EQ(first.Upload("first"), ParseStatus::kPending);
  ASSERT_TRUE(nettest::WaitUntil([&] { return *first.resumed == 1; }));
  first.Close();  // gone once answered, its outcome never taken: stored all the same

  // Gone while it waits for its name: dropped, its temporary file removed,
  // and the next upload of its address goes on.
  LaterSession gone(*service_, "10.0.0.3");
  ASSERT_EQ(gone.Upload("gone"), ParseStatus::kPending);
  gone.Close();
  LaterSession next(*service_, "10.0.0.3");
  ASSERT_EQ(next.Upload("next"), ParseStatus::kPending);
  clock.Release();
  ASSERT_TRUE(nettest::WaitUntil([&] { return *next.resumed == 1; }));
  EXPECT_EQ(next.Resume(), "stored");
  EXPECT_EQ(*gone.resumed, 0);
  std::multiset<std::string> stored;
  for (const std::string& n : Entries()) stored.insert(ReadFile(logDir_ / n));
  EXPECT_EQ(stored, (std::multiset<std::string>{"first", "next"})) << "no temporary file either";

  // Refused where it is named: the resumed session throws the refusal, and
  // nothing is left behind.
  ClearLogDir();
  env_.closeError = EIO;
  LaterSession refused(*service_, "10.0.0.3");
  ASSERT_EQ(refused.Upload("refused"), ParseStatus::kPending);
  ASSERT_TRUE(nettest::WaitUntil([&] { return *refused.resumed == 1; }));
  EXPECT_TRUE(refused.Resume().starts_with("Cannot write file")) << "the refusal";
  EXPECT_EQ(Entries(), std::vector<std::string>{});
  env_.Heal();
}

// A clock that stands at `start` for `repeats` calls, then moves on one
// millisecond, and so on: names collide, and the clock must be asked again.
LogService::Clock SteppingClock(std::chrono::system_clock::time_point start, int repeats) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [=] { return start + std::chrono::milliseconds(calls->fetch_add(1) / repeats); };
}

// 7 May 14:03:09.042 this year, local time.
std::chrono::system_clock::time_point May7() {
  std::tm local = nettest::HostLocalTime(std::time(nullptr));
  local.tm_mon = 4;
  local.tm_mday = 7;
  local.tm_hour = 14;
  local.tm_min = 3;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(42);
}

TEST_F(LogServiceTest, AnExistingLogIsNeverReplaced) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  // Logs of that name and of the next millisecond's, written earlier by this
  // or another server sharing the folder.
  std::ofstream(logDir_ / "0507140309042[127.0.0.1].log") << "earlier";
  std::ofstream(logDir_ / "0507140309043[127.0.0.1].log") << "earlier too";
  Start(logDir_, SteppingClock(May7(), 3));
  Upload("3\r\nnew");
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{"0507140309042[127.0.0.1].log", "0507140309043[127.0.0.1].log",
                                      "0507140309044[127.0.0.1].log"}));
  EXPECT_EQ(ReadFile(logDir_ / "0507140309042[127.0.0.1].log"), "earlier");
  EXPECT_EQ(ReadFile(logDir_ / "0507140309043[127.0.0.1].log"), "earlier too");
  EXPECT_EQ(ReadFile(logDir_ / "0507140309044[127.0.0.1].log"), "new");
}

TEST_F(LogServiceTest, UploadsOverTheSizeLimitAreRefused) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  UploadLimits limits;
  limits.maxUploadBytes = 1000;
  Start(logDir_, SteppingClock(May7(), 1), limits);
  const std::string most = Pattern(1000), over = Pattern(1001);
  Stored("1000\r\n" + most, most, "announced at the limit");
  Stored("-1\r\n" + Be32(1000) + most, most, "raw length at the limit");
  Stored("-2\r\n" + most, most, "until close, at the limit");
  // The client does not close: the refusal must come when the limit is
  // crossed, before the rest of the bytes.
  Refused("1001\r\n", "announced one over, refused before its bytes");
  Refused("-1\r\n" + Be32(1001), "raw length one over, refused before its bytes");
  Refused("2147483647\r\n", "largest count");
  Refused("-2\r\n" + over, "until close, one byte over");
  Refused("-1\r\n" + Be32(-1) + over, "negative raw length, one byte over");
  EXPECT_EQ(service_->StoredUploads(), 3u);
  EXPECT_EQ(service_->RefusedUploads(), 5u);
  // All within one second of the clock: a line for the first refusal, the
  // rest when the service goes.
  const std::string line = "log upload refused: over --max-upload-bytes (1000 bytes): ";
  EXPECT_EQ(Lines(), std::vector<std::string>{line + "1 upload since 14:03:09"});
  server_.Stop();
  service_.reset();
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{line + "1 upload since 14:03:09", line + "4 uploads since 14:03:09"}));
}

// A client that sends "-2\r\n" and then bytes without end, as fast as the
// server reads them, at no socket's cost: the bytes are whatever the
// server's buffer held.
class EndlessSender final : public net::SocketEnv {
 public:
  ssize_t Recv(net::SocketFd, void* buf, size_t n, int) override {
    if (!sentCount_) {
      sentCount_ = true;
      std::memcpy(buf, "-2\r\n", 4);
      return 4;
    }
    return static_cast<ssize_t>(n);
  }

 private:
  bool sentCount_ = false;
};

TEST_F(LogServiceTest, ABlockLongerThanTheWireCarriesIsRefusedAndReported) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  UploadLimits limits;
  limits.maxUploadBytes = uint64_t{3} << 30;  // more than a block can hold: taken as the most one can
  Start(logDir_, {}, limits);
  env_.discardWrites = true;
  EndlessSender sender;
  Connection connection(nettest::SocketPair().first, "127.0.0.1", sender);
  EXPECT_THROW(service_->Serve(connection), idx::Error);
  EXPECT_EQ(service_->RefusedUploads(), 1u);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(Lines()[0].starts_with(
      "log upload refused: over --max-upload-bytes (2147483647 bytes): 1 upload since "))
      << Lines()[0];
  EXPECT_EQ(Entries(), std::vector<std::string>{}) << "no log, no temporary file";
}

TEST_F(LogServiceTest, UploadsThatWouldFillTheDiskAreRefused) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  constexpr uint64_t MiB = 1 << 20;
  const std::string big = Pattern(12 * MiB);
  const struct {
    const char* label;
    uint64_t minFree, total, free;
    std::string wire;
    bool stored;
  } cases[] = {
      {"announced, leaves the minimum", MiB, 10 * MiB, MiB + 1000, "1000\r\n" + big.substr(0, 1000), true},
      {"announced, one byte short: refused before its bytes", MiB, 10 * MiB, MiB + 1000, "1001\r\n", false},
      {"5 % of the disk above the minimum, leaves it", 0, 100 * MiB, 5 * MiB + 10,
       "10\r\n" + big.substr(0, 10), true},
      {"5 % of the disk above the minimum, one byte short", 0, 100 * MiB, 5 * MiB + 10, "11\r\n", false},
      {"until close, starting under the minimum", MiB, 10 * MiB, MiB - 1, "-2\r\n", false},
      {"until close, grows within the free space", MiB, 10 * MiB, 7 * MiB, "-2\r\n" + big.substr(0, 5 * MiB),
       true},
      {"until close, grows past the free space", MiB, 10 * MiB, 7 * MiB, "-2\r\n" + big, false},
      {"announced, fills the free space to the minimum", MiB, 10 * MiB, 13 * MiB,
       std::to_string(big.size()) + "\r\n" + big, true},
  };
  int refused = 0;
  for (const auto& c : cases) {
    UploadLimits limits;
    limits.minFreeBytes = c.minFree;
    Start(logDir_, {}, limits);
    env_.SetFileSystem(c.total, c.free);
    env_.statvfsCalls = 0;
    if (c.stored) {
      Stored(c.wire, c.wire.substr(c.wire.find('\n') + 1), c.label);
      // Measured when the upload starts and every few MiB, not on every
      // write (hundreds here).
      EXPECT_LE(env_.statvfsCalls, 4) << c.label;
    } else {
      Refused(c.wire, c.label);
      ++refused;
    }
    EXPECT_EQ(service_->RefusedUploads(), c.stored ? 0u : 1u) << c.label;
    server_.Stop();
  }
  // One kind of refusal: its first line names the limit.
  ASSERT_FALSE(Lines().empty());
  EXPECT_TRUE(
      Lines()[0].starts_with("log upload refused: would leave less than --min-free-bytes (1 MiB) or 5 % of "
                             "the disk free in " +
                             logDir_.string() + ": 1 upload since "))
      << Lines()[0];
  EXPECT_EQ(Lines().size(), static_cast<size_t>(refused)) << "one line each: every service is new";
}

TEST_F(LogServiceTest, UploadsInFlightHoldTheSpaceTheyAnnounced) {
  ASSERT_TRUE(fs::create_directory(logDir_));
  constexpr uint64_t MiB = 1 << 20;
  UploadLimits limits;
  limits.minFreeBytes = 8 * MiB;
  Start(logDir_, {}, limits);
  // Above the minimum, room for four uploads of 3 MiB and a little more.
  env_.SetFileSystem(64 * MiB, 20 * MiB + 4096);
  const std::string body = Pattern(3 * MiB);
  const std::string count = std::to_string(body.size()) + "\r\n";
  // Four announce 3 MiB each and send their first byte: in flight together,
  // with almost nothing written yet.
  std::vector<net::UniqueSocket> clients;
  for (size_t i = 0; i < 4; ++i) {
    clients.push_back(ConnectLoopback(server_.Port()));
    ASSERT_TRUE(SendAll(clients.back().Get(), count + body.substr(0, 1)));
    ASSERT_TRUE(nettest::WaitUntil([&] { return Entries().size() == i + 1; }));  // its temporary file
  }
  // The space they will need is spoken for: a fifth is refused before its
  // bytes, though the disk still shows room for it.
  {
    net::UniqueSocket fifth = ConnectLoopback(server_.Port());
    SendAll(fifth.Get(), count);
    EXPECT_TRUE(ClosedWithoutBytes(fifth.Get()));
    EXPECT_EQ(Entries().size(), 4u);
    EXPECT_EQ(service_->RefusedUploads(), 1u);
  }
  // One gives up: what it set aside is free again.
  nettest::ShutdownSend(clients[0].Get());
  EXPECT_TRUE(ClosedWithoutBytes(clients[0].Get()));
  ASSERT_TRUE(nettest::WaitUntil([&] { return Entries().size() == 3; }));
  clients[0] = ConnectLoopback(server_.Port());
  ASSERT_TRUE(SendAll(clients[0].Get(), count + body.substr(0, 1)));
  for (net::UniqueSocket& c : clients) {
    ASSERT_TRUE(SendAll(c.Get(), body.substr(1)));
    nettest::ShutdownSend(c.Get());
    EXPECT_TRUE(ClosedWithoutBytes(c.Get()));
  }
  EXPECT_EQ(service_->StoredUploads(), 4u);
  EXPECT_EQ(service_->RefusedUploads(), 1u);
  const std::vector<std::string> names = Entries();
  ASSERT_EQ(names.size(), 4u);
  for (const std::string& n : names) EXPECT_TRUE(ReadFile(logDir_ / n) == body) << n;
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(Lines()[0].starts_with("log upload refused: would leave less than --min-free-bytes (8 MiB)"))
      << Lines()[0];
}

}  // namespace
}  // namespace net
