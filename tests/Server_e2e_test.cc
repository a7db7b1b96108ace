// End-to-end: the real indexserver program, started headless in a fresh
// working directory on free loopback ports, driven over TCP and through the
// indexclient program.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index/CodePage.h"
#include "index/Env.h"
#include "index/TextRules.h"
#include "tools/IndexClient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Limits that only end a test that hangs; a healthy run takes a fraction.
constexpr auto kStartLimit = 60s;
constexpr auto kExitLimit = 30s;
constexpr int kSocketTimeoutSeconds = 30;

const char* const kReady = "启动侦听...\n";

// ---------------------------------------------------------------------------
// Files and directories

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "indexserver-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern).string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Lines joined, each followed by `end`.
std::string Joined(const std::vector<std::string>& lines, std::string_view end) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += end;
  }
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Gbk(const std::string& utf8) {
  static const idx::CodePage gbk("GBK");
  std::string out;
  gbk.Encode(idx::FromUtf8(utf8), out);
  return out;
}

// ---------------------------------------------------------------------------
// Child processes

struct ChildOptions {
  std::string stdinPath = "/dev/null";
  std::vector<std::string> env;  // "NAME=value": replaces or adds to the test's environment
  enum class Stdout {
    kRead,    // read into memory as it arrives
    kUnread,  // a pipe that only the test reads, through StdoutFd, if at all
    kFull,    // the same, but full before the program starts
  } out = Stdout::kRead;
};

// A child program with its standard output and error read into memory as
// they arrive. Killed and reaped on destruction if it is still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& cwd, const ChildOptions& options = {}) {
    const std::vector<std::string>& env = options.env;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view name(*e, std::strcspn(*e, "="));
      const auto replaced = [&](const std::string& entry) {
        return entry.starts_with(std::string(name) + "=");
      };
      if (std::none_of(env.begin(), env.end(), replaced)) envp.push_back(*e);
    }
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const int in = ::open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + options.stdinPath);
    if (options.out == ChildOptions::Stdout::kFull) {
      const std::string fill(4096, 'x');
      ::fcntl(out[1], F_SETFL, O_NONBLOCK);
      while (::write(out[1], fill.data(), fill.size()) > 0) {
      }
      ::fcntl(out[1], F_SETFL, 0);
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in);
    ::close(out[1]);
    ::close(err[1]);
    if (options.out == ChildOptions::Stdout::kRead) {
      readers_[0] = std::thread([this, fd = out[0]] { Drain(fd, out_); });
    } else {
      unreadStdout_ = idx::UniqueFd(out[0]);
    }
    readers_[1] = std::thread([this, fd = err[0]] { Drain(fd, err_); });
  }

  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once standard output holds `text`; false when the limit passes or
  // the output ends without it.
  bool WaitForStdout(std::string_view text, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      return out_.find(text) != std::string::npos || ended_ == 2;
    }) && out_.find(text) != std::string::npos;
  }

  // The wait status once the child has ended (its output read to the end),
  // or nothing when the limit passes first.
  std::optional<int> WaitExit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
    return status_;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  int StdoutFd() const { return unreadStdout_.Get(); }

  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(r));
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    ++ended_;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread readers_[2];
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;  // guarded by mu_
  std::string err_;  // guarded by mu_
  int ended_ = 0;    // guarded by mu_: readers that reached the end
  idx::UniqueFd unreadStdout_;
};

std::string Describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t FreePort() {
  idx::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  return ntohs(addr.sin_port);
}

bool Refused(uint16_t port) {
  try {
    client::Connect("127.0.0.1", port);
    return false;
  } catch (const idx::Error&) {
    return true;
  }
}

// A connection with a receive limit, so a test fails instead of hanging.
idx::UniqueFd Dial(uint16_t port) {
  idx::UniqueFd s = client::Connect("127.0.0.1", port);
  const timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

void SendRaw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(w, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<size_t>(w));
  }
}

// What the server sends until it closes the connection; `closed` tells
// whether it did so within the receive limit.
std::string ReadUntilClosed(int fd, bool& closed) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    closed = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return got;
  }
}

std::string BigEndian32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}

std::string Payload(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return bytes;
}

// ---------------------------------------------------------------------------
// The catalogs

// A 7x64 catalog of two packages (one archive present, one missing) and a
// broken record; the other platforms have empty catalogs.
const char* const kPackages7x64[] = {
    "Drivers\\Files\\Net\\Intel\\e1d.inf",  // 0
    "12.18.9.10",
    "2019/05/21",
    "Intel",
    "英特尔网卡驱动",  // 4: the descriptive field
    "Net",
    "{4d36e972-e325-11ce-bfc1-08002be10318}",
    "2",
    "PCI\\VEN_8086&DEV_15B8=Intel I219-V",  // 8
    "PCI\\VEN_8086&DEV_15B7=Intel I219-LM",
    "Drivers\\Files\\Audio\\Realtek\\hdx.inf",  // 10
    "6.0.1.8703",
    "2019/07/04",
    "Realtek",
    "Realtek Audio",  // 14
    "MEDIA",
    "{4d36e96c-e325-11ce-bfc1-08002be10318}",
    "1",
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892=Realtek ALC892",  // 18
};
const char* const kIndex7x64[] = {
    "PCI\\VEN_8086&DEV_15B8=2019/05/21,0,0",
    "PCI\\VEN_8086&DEV_15B7=2019/05/21,0,1",
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892=2019/07/04,10,0",
    "BROKEN\\ID=2099/01/01,notanumber,0",
};
constexpr size_t kIntelArchiveBytes = 1234;

const std::vector<std::string> kDevices = {
    "NIC ä=2018/01/01",                 // non-ASCII bytes arrive as U+FFFD
    "PCI\\VEN_8086&DEV_15B8&SUBSYS_1",  // not in the index
    "pci\\ven_8086&dev_15b8",           // found whatever its case
    "PCI\\VEN_8086&DEV_15B7",           // the group has its update already
    "",
    "Audio=2019/08/01",  // newer than the catalog's
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892",
    "",
    "Audio2=2019/01/01",
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892",  // its archive is missing
};
// The answer as the server's text, in UTF-8. It leaves in GBK, the code page
// of every run here, where U+FFFD has no character and becomes "?".
const std::vector<std::string> kAnswer = {
    "NIC \ufffd\ufffd=pci\\ven_8086&dev_15b8~Drivers\\7x64\\Net\\Intel\\e1d.inf~英特尔网卡驱动~Intel "
    "I219-V~1234",
    "Audio2=HDAUDIO\\FUNC_01&VEN_10EC&DEV_0892~Drivers\\7x64\\Audio\\Realtek\\hdx.inf~Realtek Audio~Realtek "
    "ALC892~-1",
};

void WriteCatalogs(const TempDir& dir) {
  for (const char* key : {"5x86", "7x86", "7x64", "8x86", "8x64"}) {
    const std::string k = key;
    std::string packages;
    std::string index;
    if (k == "7x64") {
      packages = "\xEF\xBB\xBF" +
                 Joined(std::vector<std::string>(std::begin(kPackages7x64), std::end(kPackages7x64)), "\r\n");
      index = Joined(std::vector<std::string>(std::begin(kIndex7x64), std::end(kIndex7x64)), "\r\n");
    }
    WriteFile(dir / ("HwidsList_" + k + ".txt"), packages);
    WriteFile(dir / ("IndexList_" + k + ".txt"), index);
  }
  WriteFile(dir / "pkg/Drivers/7x64/Net/Intel.7z", std::string(kIntelArchiveBytes, 'z'));
}

// ---------------------------------------------------------------------------
// The server

struct Ports {
  uint16_t query = 0;
  uint16_t log = 0;
};

std::vector<std::string> ServerArgs(const std::string& dir, Ports ports,
                                    const std::string& packageRoot = "") {
  return {INDEXSERVER_BINARY, "--headless",
          "--bind",           "127.0.0.1",
          "--query-port",     std::to_string(ports.query),
          "--log-port",       std::to_string(ports.log),
          "--package-root",   packageRoot.empty() ? dir + "/pkg" : packageRoot,
          "--codepage",       "GBK"};
}

// A running server, started on free ports (new ones again when another
// program took them in the meantime).
class Server {
 public:
  explicit Server(const std::string& dir, const std::string& packageRoot = "") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      ports_ = {FreePort(), FreePort()};
      if (ports_.query == ports_.log) continue;
      child_ = std::make_unique<Child>(ServerArgs(dir, ports_, packageRoot), dir);
      if (child_->WaitForStdout(kReady, kStartLimit)) return;
      const auto status = child_->WaitExit(kExitLimit);
      if (child_->Stderr().find("Could not bind socket") == std::string::npos) {
        throw std::runtime_error("the server did not start (" + Describe(status) + "): " + child_->Stderr());
      }
    }
    throw std::runtime_error("no free ports for the server");
  }

  Ports GetPorts() const { return ports_; }
  Child& Process() { return *child_; }

  // Stops the server by `signal` and returns its wait status.
  std::optional<int> Stop(int signal = SIGTERM) {
    child_->Signal(signal);
    return child_->WaitExit(kExitLimit);
  }

 private:
  Ports ports_;
  std::unique_ptr<Child> child_;
};

struct ClientRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

ClientRun IndexClientRun(const std::vector<std::string>& args, const std::string& cwd,
                         const std::string& stdinPath = "/dev/null") {
  std::vector<std::string> argv = {INDEXCLIENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.stdinPath = stdinPath;
  Child c(argv, cwd, options);
  ClientRun r;
  r.status = c.WaitExit(kExitLimit);
  r.out = c.Stdout();
  r.err = c.Stderr();
  return r;
}

bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// ---------------------------------------------------------------------------

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override { WriteCatalogs(dir_); }
  TempDir dir_;
};

TEST_F(ServerE2E, QueriesAreAnsweredAndShownOnTheConsole) {
  Server server(dir_.Path());
  client::IndexClient c(Dial(server.GetPorts().query));

  // Several queries on one connection, each with its own reply.
  const std::string answer = c.Query("7x64", kDevices);
  EXPECT_EQ(answer, Gbk(Joined(kAnswer, "\r\n")));
  EXPECT_TRUE(answer.starts_with("NIC ?\?=pci\\ven_8086&dev_15b8~")) << answer;
  EXPECT_EQ(c.Query("8x64", {}), "None\r\n");
  EXPECT_EQ(c.Query("7x6", {"dev=1", "PCI\\VEN_8086&DEV_15B8"}),
            Gbk("dev=PCI\\VEN_8086&DEV_15B8~Drivers\\7x64\\Net\\Intel\\e1d.inf~英特尔网卡驱动~Intel "
                "I219-V~1234\r\n"));
  EXPECT_EQ(c.Query("zz", kDevices), "");

  // A count line and its lines in separate packets, then two queries in one.
  c.Send("2\r\n");
  c.Send("5x86\r\n");
  c.Send("x\r\n");
  EXPECT_EQ(c.ReadReply(), "None\r\n");
  c.Send("1\r\n8x86\r\n-1\r\n" + BigEndian32(1) + "7x64\r\n");
  EXPECT_EQ(c.ReadReply(), "None\r\n");
  EXPECT_EQ(c.ReadReply(), "None\r\n");

  // The console shows each query block followed by its answer block. The
  // answer is sent after the console has it, but the pipe may lag behind.
  std::vector<std::string> shownDevices = kDevices;
  shownDevices[0] = "NIC \ufffd\ufffd=2018/01/01";
  for (const std::string& blocks : {"\n7x64\n" + Joined(shownDevices, "\n") + Joined(kAnswer, "\n"),
                                    "\n8x64\nNone\n"s, "\n8x86\nNone\n7x64\nNone\n"s}) {
    EXPECT_TRUE(server.Process().WaitForStdout(blocks, kExitLimit)) << server.Process().Stdout();
  }
  EXPECT_TRUE(server.Process().Stdout().starts_with(kReady));
  EXPECT_TRUE(ExitedWith(server.Stop(), 0));
}

TEST_F(ServerE2E, ABrokenRecordClosesTheConnectionWithoutAnAnswer) {
  Server server(dir_.Path());
  idx::UniqueFd s = Dial(server.GetPorts().query);
  SendRaw(s.Get(), "3\r\n7x64\r\ndev=1\r\nBROKEN\\ID\r\n");
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(s.Get(), closed), "");
  EXPECT_TRUE(closed);
  // The server goes on serving others.
  client::IndexClient c(Dial(server.GetPorts().query));
  EXPECT_EQ(c.Query("7x64", {}), "None\r\n");
}

TEST_F(ServerE2E, BundledExamplesAnswerWithTheirArchiveSizes) {
  const std::string examples = INDEXSERVER_EXAMPLES_DIR;
  if (!fs::exists(examples + "/devices_7x64.txt")) GTEST_SKIP() << "no bundled examples";
  TempDir dir;
  for (const char* key : {"5x86", "7x86", "7x64", "8x86", "8x64"}) {
    for (const std::string kind : {"HwidsList_", "IndexList_"}) {
      fs::copy_file(examples + "/" + kind + key + ".txt", dir / (kind + key + ".txt"));
    }
  }
  const std::string root = examples + "/packages";
  Server server(dir.Path(), root);
  const ClientRun r = IndexClientRun({"--query-port", std::to_string(server.GetPorts().query), "--codepage",
                                      "GBK", "query", "7x64", examples + "/devices_7x64.txt"},
                                     dir.Path());
  ASSERT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  int present = 0;
  int missing = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_NE(line, "None");
    // name=ID~rel~description~entry~size
    const size_t first = line.find('~');
    const size_t second = line.find('~', first + 1);
    const size_t last = line.rfind('~');
    ASSERT_TRUE(first != std::string::npos && second != std::string::npos && last > second) << line;
    std::string rel = line.substr(first + 1, second - first - 1);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const std::string archive = root + "/" + rel.substr(0, rel.rfind('/')) + ".7z";
    const long long expected = fs::exists(archive) ? static_cast<long long>(fs::file_size(archive)) : -1;
    EXPECT_EQ(line.substr(last + 1), std::to_string(expected)) << line;
    ++(expected < 0 ? missing : present);
  }
  EXPECT_GT(present, 0) << r.out;
}

// An upload is sent, the sending side closed, and the server's close awaited.
struct UploadCase {
  const char* name;
  std::string wire;      // everything the client sends
  bool stored;           // whether a log must appear
  std::string contents;  // what it must hold
};

std::vector<UploadCase> UploadCases() {
  const std::string big = Payload(100000, 1);  // every byte value, CR and LF among them
  const std::string mid = Payload(70000, 2);
  const std::string small = Payload(5000, 3);
  return {
      {"positive count", "100000\r\n" + big, true, big},
      {"zero count", "0\r\n", true, ""},
      {"count -1 with a length", "-1\r\n" + BigEndian32(5000) + small, true, small},
      {"count -1 with length 0", "-1\r\n" + BigEndian32(0), true, ""},
      {"count -1 with a negative length", "-1\r\n" + BigEndian32(-1) + mid, true, mid},
      {"count -2 until close", "-2\r\n" + mid, true, mid},
      {"count -7 until close", "-7\n" + small, true, small},
      {"count -2 and nothing", "-2\r\n", true, ""},
      {"fewer bytes than counted", "100\r\n" + small.substr(0, 99), false, ""},
      {"length prefix cut short", "-1\r\n\0\0"s, false, ""},
      {"count that does not parse", "12a\r\n" + small, false, ""},
  };
}

TEST_F(ServerE2E, UploadsOfEveryCountFormLandInTheLogDirectory) {
  fs::create_directory(dir_ / "Log");
  Server server(dir_.Path());
  const std::regex name(R"((\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d\d)\[127\.0\.0\.1\]\.log)");
  for (const UploadCase& u : UploadCases()) {
    SCOPED_TRACE(u.name);
    idx::UniqueFd s = Dial(server.GetPorts().log);
    SendRaw(s.Get(), u.wire);
    ::shutdown(s.Get(), SHUT_WR);
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(s.Get(), closed), "");  // the service never answers
    EXPECT_TRUE(closed);
    const std::vector<std::string> names = FileNames(dir_ / "Log");
    if (!u.stored) {
      EXPECT_TRUE(names.empty()) << names.front();
      continue;
    }
    ASSERT_EQ(names.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[0], m, name)) << names[0];
    EXPECT_TRUE(std::stoi(m[1]) >= 1 && std::stoi(m[1]) <= 12 && std::stoi(m[2]) >= 1 &&
                std::stoi(m[2]) <= 31 && std::stoi(m[3]) <= 23 && std::stoi(m[4]) <= 59 &&
                std::stoi(m[5]) <= 60)
        << names[0];
    const std::string path = dir_ / ("Log/" + names[0]);
    EXPECT_TRUE(ReadFile(path) == u.contents) << "stored " << fs::file_size(path) << " bytes";
    fs::remove(path);
  }
}

TEST_F(ServerE2E, WithoutALogDirectoryNothingIsStored) {
  Server server(dir_.Path());
  const std::vector<std::string> before = FileNames(dir_.Path());
  for (const std::string& wire : {"5\r\nhello"s, "-2\r\nhello"s, "0\r\n"s}) {
    idx::UniqueFd s = Dial(server.GetPorts().log);
    SendRaw(s.Get(), wire);
    ::shutdown(s.Get(), SHUT_WR);
    bool closed = false;
    ReadUntilClosed(s.Get(), closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(FileNames(dir_.Path()), before);
}

TEST_F(ServerE2E, AMissingIndexFileStopsTheStartUp) {
  fs::remove(dir_ / "IndexList_7x64.txt");
  const Ports ports{FreePort(), FreePort()};
  Child server(ServerArgs(dir_.Path(), ports), dir_.Path());
  const auto status = server.WaitExit(kExitLimit);
  EXPECT_TRUE(ExitedWith(status, 1)) << Describe(status);
  EXPECT_NE(server.Stderr().find("Cannot open file \"" + (dir_ / "IndexList_7x64.txt") +
                                 "\". No such file or directory"),
            std::string::npos)
      << server.Stderr();
  EXPECT_EQ(server.Stdout().find("启动侦听"), std::string::npos);
  EXPECT_TRUE(Refused(ports.query));
  EXPECT_TRUE(Refused(ports.log));
}

TEST_F(ServerE2E, ASecondInstanceOnTheSamePortsFailsToBind) {
  Server first(dir_.Path());
  TempDir other;
  WriteCatalogs(other);
  // Both ports taken; then only the log port, so the second instance's query
  // server starts and must be stopped again.
  const Ports taken = first.GetPorts();
  for (const Ports ports : {taken, Ports{FreePort(), taken.log}}) {
    Child second(ServerArgs(other.Path(), ports), other.Path());
    const auto status = second.WaitExit(kExitLimit);
    EXPECT_TRUE(ExitedWith(status, 1)) << Describe(status);
    EXPECT_NE(second.Stderr().find("Could not bind socket. Address and port are already in use."),
              std::string::npos)
        << second.Stderr();
    EXPECT_EQ(second.Stdout().find("启动侦听"), std::string::npos);
    if (ports.query != taken.query) {
      EXPECT_TRUE(Refused(ports.query));
    }
  }
  // The first instance still serves.
  client::IndexClient c(Dial(taken.query));
  EXPECT_EQ(c.Query("7x64", {}), "None\r\n");
}

class StopSignal : public ServerE2E, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsTheServerWithClientsConnected) {
  fs::create_directory(dir_ / "Log");
  Server server(dir_.Path());
  const Ports ports = server.GetPorts();
  std::vector<idx::UniqueFd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Dial(ports.query));  // idle
  clients.push_back(Dial(ports.log));                                // idle
  clients.push_back(Dial(ports.query));
  SendRaw(clients.back().Get(), "5\r\n7x64\r\ndev=1\r\n");  // in the middle of a query
  clients.push_back(Dial(ports.log));
  SendRaw(clients.back().Get(), "1000\r\n0123456789");  // in the middle of an upload
  // A query answered on a later connection shows the earlier ones accepted.
  client::IndexClient answered(Dial(ports.query));
  EXPECT_EQ(answered.Query("7x64", {}), "None\r\n");

  const auto status = server.Stop(GetParam());
  EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << server.Process().Stderr();
  for (const idx::UniqueFd& s : clients) {
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(s.Get(), closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(FileNames(dir_ / "Log").empty());  // the unfinished upload is not stored
  EXPECT_TRUE(Refused(ports.query));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// The catalogs of WriteCatalogs, but with a 5x86 index of about 24 MB, so
// that loading it takes a good while (a second or more).
void WriteSlowCatalogs(const TempDir& dir) {
  WriteCatalogs(dir);
  std::string index;
  char line[80];
  for (uint32_t i = 0; i < 450000; ++i) {
    std::snprintf(line, sizeof line, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X=2019/05/21,0,0\r\n", i & 0xFFFF,
                  i >> 16, i * 2654435761u);
    index += line;
  }
  WriteFile(dir / "IndexList_5x86.txt", index);
}

// Whether process `pid` has `path` open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

struct LoadStop {
  int signal;
  bool window;  // the window run on Qt's offscreen platform (headless when built without it)
};

void PrintTo(const LoadStop& p, std::ostream* os) {
  *os << (p.window ? "window, " : "headless, ") << (p.signal == SIGTERM ? "SIGTERM" : "SIGINT");
}

class StopWhileLoading : public ServerE2E, public ::testing::WithParamInterface<LoadStop> {};

TEST_P(StopWhileLoading, EndsTheProgramAtOnceWithoutStartingTheServices) {
  const LoadStop param = GetParam();
  WriteSlowCatalogs(dir_);
  const Ports ports{FreePort(), FreePort()};
  std::vector<std::string> args = ServerArgs(dir_.Path(), ports);
  std::vector<std::string> env;
  if (param.window) {
    args.erase(std::find(args.begin(), args.end(), "--headless"));
    const char* tsan = std::getenv("TSAN_OPTIONS");
    env = {"QT_QPA_PLATFORM=offscreen", "DISPLAY=", "WAYLAND_DISPLAY=",
           "TSAN_OPTIONS="s + (tsan ? tsan + ":"s : "") + "ignore_noninstrumented_modules=1"};
  }
  ChildOptions options;
  options.env = env;
  Child server(args, dir_.Path(), options);
  // The signal comes while the big index is being read.
  const std::string big = dir_ / "IndexList_5x86.txt";
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!HasOpen(server.Pid(), big)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never opened " << big;
    ASSERT_FALSE(server.WaitExit(0s).has_value())
        << "the server ended before loading " << big << ": " << server.Stderr();
    std::this_thread::sleep_for(1ms);
  }
  server.Signal(param.signal);
  const auto status = server.WaitExit(kExitLimit);
  // 128 + the signal: ended by the signal while loading, not stopped after
  // starting the services (which gives 0).
  EXPECT_TRUE(ExitedWith(status, 128 + param.signal)) << Describe(status) << server.Stderr();
  EXPECT_EQ(server.Stdout().find("启动侦听"), std::string::npos);
  EXPECT_TRUE(Refused(ports.query));
  EXPECT_TRUE(Refused(ports.log));
}

INSTANTIATE_TEST_SUITE_P(Runs, StopWhileLoading,
                         ::testing::Values(LoadStop{SIGTERM, false}, LoadStop{SIGINT, false},
                                           LoadStop{SIGTERM, true}, LoadStop{SIGINT, true}),
                         [](const auto& info) {
                           return std::string(info.param.window ? "Window" : "Headless") +
                                  (info.param.signal == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// Reads `fd` until what was read holds `text`; false when the limit passes
// or the output ends first.
bool ReadUntil(int fd, std::string_view text, std::string& read, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (read.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    read.append(buf, static_cast<size_t>(r));
  }
  return true;
}

TEST_F(ServerE2E, StopEndsTheServerWhileNobodyReadsTheConsole) {
  const Ports ports{FreePort(), FreePort()};
  ChildOptions options;
  options.out = ChildOptions::Stdout::kUnread;
  Child server(ServerArgs(dir_.Path(), ports), dir_.Path(), options);
  const int console = server.StdoutFd();
  std::string shown;
  ASSERT_TRUE(ReadUntil(console, kReady, shown, kStartLimit)) << shown << server.Stderr();
  ASSERT_EQ(shown, kReady);

  // From here on nobody reads the console. A query whose block is bigger
  // than the pipe holds stalls in the middle of it ...
  std::vector<std::string> query = {"7x64"};
  for (int i = 0; query.size() < 4000; ++i) query.push_back("Device " + std::to_string(i) + "=2000/01/01");
  idx::UniqueFd big = Dial(ports.query);
  SendRaw(big.Get(), std::to_string(query.size()) + "\r\n" + Joined(query, "\r\n"));
  const int capacity = ::fcntl(console, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (int queued = 0; queued < capacity - 4096;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the console holds only " << queued << " bytes";
    std::this_thread::sleep_for(1ms);
    ASSERT_EQ(::ioctl(console, FIONREAD, &queued), 0);
  }
  // ... and other queries wait for the console behind it.
  std::vector<idx::UniqueFd> behind;
  for (int i = 0; i < 3; ++i) {
    behind.push_back(Dial(ports.query));
    SendRaw(behind.back().Get(), "2\r\n8x64\r\nROOT\\" + std::to_string(i) + "\r\n");
  }

  server.Signal(SIGTERM);
  const auto status = server.WaitExit(kExitLimit);
  ASSERT_TRUE(ExitedWith(status, 0)) << Describe(status) << server.Stderr();
  // The console holds the start of the big query's block, unbroken.
  std::string rest;
  char buf[4096];
  for (ssize_t r; (r = ::read(console, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(r));
  EXPECT_GE(rest.size(), static_cast<size_t>(capacity - 4096));
  EXPECT_TRUE(Joined(query, "\n").starts_with(rest));
}

TEST_F(ServerE2E, StopEndsTheServerWhoseStartLineCannotBeWritten) {
  const Ports ports{FreePort(), FreePort()};
  ChildOptions options;
  options.out = ChildOptions::Stdout::kFull;
  Child server(ServerArgs(dir_.Path(), ports), dir_.Path(), options);
  // The services are up; the start line waits for room in the console.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (Refused(ports.log)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.Stderr();
    ASSERT_FALSE(server.WaitExit(0s).has_value()) << server.Stderr();
    std::this_thread::sleep_for(1ms);
  }
  server.Signal(SIGTERM);
  const auto status = server.WaitExit(kExitLimit);
  // The start-up sequence did not end: a start-up error.
  EXPECT_TRUE(ExitedWith(status, 1)) << Describe(status) << server.Stderr();
  EXPECT_NE(server.Stderr().find("Console output abandoned"), std::string::npos) << server.Stderr();
}

TEST_F(ServerE2E, IndexClientQueriesAndUploads) {
  fs::create_directory(dir_ / "Log");
  Server server(dir_.Path());
  const std::string query = std::to_string(server.GetPorts().query);
  const std::string log = std::to_string(server.GetPorts().log);
  const std::string devices = dir_ / "devices.txt";
  WriteFile(devices, "\xEF\xBB\xBF" + Joined(kDevices, "\r\n"));  // a mark and no final line end
  const std::string expected = ReplaceAll(Joined(kAnswer, "\n"), "\ufffd", "?");

  ClientRun r =
      IndexClientRun({"--query-port", query, "--codepage", "GBK", "query", "7x64", devices}, dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");

  r = IndexClientRun({"query", "--query-port=" + query, "--codepage=GBK", "7x64"}, dir_.Path(), devices);
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  EXPECT_EQ(r.out, expected);

  r = IndexClientRun({"--query-port", query, "query", "no-such-key", devices}, dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  EXPECT_EQ(r.out, "");

  WriteFile(dir_ / "broken.txt", "dev=1\nBROKEN\\ID\n");
  r = IndexClientRun({"--query-port", query, "query", "7x64", dir_ / "broken.txt"}, dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 1)) << Describe(r.status);
  EXPECT_EQ(r.err, "indexclient: the server closed the connection without an answer\n");
  EXPECT_EQ(r.out, "");

  const std::string logBytes = Payload(300000, 7);
  WriteFile(dir_ / "client.log", logBytes);
  r = IndexClientRun({"--log-port", log, "upload", dir_ / "client.log"}, dir_.Path());
  EXPECT_TRUE(ExitedWith(r.status, 0)) << Describe(r.status) << r.err;
  const std::vector<std::string> stored = FileNames(dir_ / "Log");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(ReadFile(dir_ / ("Log/" + stored[0])) == logBytes);
  EXPECT_TRUE(ExitedWith(server.Stop(), 0));
}

TEST(IndexClientProgram, FailsClearlyWithoutAServer) {
  TempDir dir;
  const uint16_t port = FreePort();
  WriteFile(dir / "x.txt", "x\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--query-port", std::to_string(port), "query", "7x64", dir / "x.txt"},
        std::vector<std::string>{"--log-port", std::to_string(port), "upload", dir / "x.txt"}}) {
    const ClientRun r = IndexClientRun(args, dir.Path());
    EXPECT_TRUE(ExitedWith(r.status, 1)) << Describe(r.status);
    EXPECT_TRUE(r.err.starts_with("indexclient: cannot connect to 127.0.0.1:" + std::to_string(port) + ": "))
        << r.err;
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"query"},
                                               {"upload"},
                                               {"fetch", "x"},
                                               {"--query-port", "0", "query", "7x64"},
                                               {"--bogus", "query", "7x64"},
                                               {"query", "7x64", "a", "b"}}) {
    const ClientRun r = IndexClientRun(args, dir.Path());
    EXPECT_TRUE(ExitedWith(r.status, 2)) << Describe(r.status) << r.err;
  }
  const ClientRun missing = IndexClientRun({"upload", dir / "no-such-file"}, dir.Path());
  EXPECT_TRUE(ExitedWith(missing.status, 1)) << Describe(missing.status);
  EXPECT_NE(missing.err.find("no-such-file"), std::string::npos) << missing.err;
}

}  // namespace
