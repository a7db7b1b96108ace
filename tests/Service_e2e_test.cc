// End-to-end: the daemon indexserverd as a service manager runs it: the
// notifications it sends (readiness, status, reloads, the stop), the reload
// of its catalogs on SIGHUP, the listening sockets handed over to it, and
// the graceful stop on SIGTERM and SIGINT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "ServerProcess.h"
#include "index/CodePage.h"
#include "tools/IndexClient.h"

namespace {

using namespace e2e;
using namespace std::string_literals;

// ---------------------------------------------------------------------------
// The catalogs

const char* const kKeys[] = {"5x86", "7x86", "7x64", "8x86", "8x64"};
constexpr int kPackagesPerKey = 4;

// The hardware ID of package `i` of `key`.
std::string HardwareId(const std::string& key, int i) {
  char id[64];
  std::snprintf(id, sizeof id, "PCI\\VEN_%s&DEV_%04d", key.c_str(), i);
  return id;
}

// The files of the catalogs of edition `edition`, by name: every key holds
// kPackagesPerKey packages whose fields name the edition; each edition
// stores them in another order, so an index of one edition read with the
// package list of another would point at the wrong records.
std::map<std::string, std::string> CatalogFiles(int edition) {
  std::map<std::string, std::string> files;
  for (const std::string key : kKeys) {
    std::string packages;
    std::string index;
    int line = 0;
    for (int n = 0; n < kPackagesPerKey; ++n) {
      const int i = edition % 2 == 0 ? n : kPackagesPerKey - 1 - n;
      const std::string e = std::to_string(edition);
      const std::string record[] = {"Drivers\\Files\\C\\e" + e + "\\p" + std::to_string(i) + ".inf",
                                    "1." + e,
                                    "2020/01/0" + e,
                                    "Vendor",
                                    "edition " + e + " " + key + " " + std::to_string(i),
                                    "Class",
                                    "{guid}",
                                    "1",
                                    HardwareId(key, i) + "=entry " + e};
      index += HardwareId(key, i) + "=2020/01/0" + e + "," + std::to_string(line) + ",0\r\n";
      for (const std::string& l : record) packages += l + "\r\n";
      line += static_cast<int>(std::size(record));
    }
    files["HwidsList_" + key + ".txt"] = packages;
    files["IndexList_" + key + ".txt"] = index;
  }
  return files;
}

// The catalog file loaded last.
const char* const kLastFile = "IndexList_8x64.txt";

// Index lines of devices no test asks for, appended to the last catalog file
// when padded: enough that a reload takes a while, so that what a test does
// after seeing it begin most likely happens while it runs. Tests hold either
// way; the padding only makes the overlap they exercise likely. Their
// records are empty, so the catalog check, which only looks at records a
// query could pick, has nothing to say of them: a finding per padding line
// would slow every padded load far more than the lines themselves.
constexpr int kPaddingLines = 300000;

const std::string& Padding() {
  static const std::string padding = [] {
    std::string lines;
    char line[64];
    for (int i = 0; i < kPaddingLines; ++i) {
      std::snprintf(line, sizeof line, "PCI\\VEN_PAD&DEV_%07d=\r\n", i);
      lines += line;
    }
    return lines;
  }();
  return padding;
}

// Writes the catalogs of `edition` into `dir`, the last file padded when
// `padded`, as the README's roll-out does: every file written under a
// temporary name, then all renamed into place, so that a load reading one
// meanwhile sees either the old file or the new one.
void WriteCatalogs(const TempDir& dir, int edition, bool padded = false) {
  const std::map<std::string, std::string> files = CatalogFiles(edition);
  for (const auto& [name, bytes] : files) {
    WriteFile(dir / (name + ".new"), padded && name == kLastFile ? bytes + Padding() : bytes);
  }
  for (const auto& [name, bytes] : files) fs::rename(dir / (name + ".new"), dir / name);
}

// The catalog lines WriteCatalogs writes, unpadded.
constexpr int kCatalogLines = 5 * kPackagesPerKey * (9 + 1);

// A device list that asks for every package of a key.
std::vector<std::string> Devices(const std::string& key) {
  std::vector<std::string> devices;
  for (int i = 0; i < kPackagesPerKey; ++i) {
    devices.push_back("dev" + std::to_string(i) + "=2000/01/01");
    devices.push_back(HardwareId(key, i));
    devices.push_back("");
  }
  return devices;
}

// The answer to Devices(key) from the catalogs of `edition`.
std::string Answer(const std::string& key, int edition) {
  const std::string e = std::to_string(edition);
  std::string answer;
  for (int i = 0; i < kPackagesPerKey; ++i) {
    answer += "dev" + std::to_string(i) + "=" + HardwareId(key, i) + "~Drivers\\" + key + "\\C\\e" + e +
              "\\p" + std::to_string(i) + ".inf~edition " + e + " " + key + " " + std::to_string(i) +
              "~entry " + e + "~-1\r\n";
  }
  return answer;
}

// The edition a whole answer to Devices(key) comes from, or 0 when it comes
// from none (a mixture, or no answer at all).
int EditionOf(const std::string& key, const std::string& answer) {
  for (int edition : {1, 2, 3}) {
    if (answer == Answer(key, edition)) return edition;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The service manager's side

// The datagram socket a service manager names in NOTIFY_SOCKET, and the
// notifications that arrive on it.
class NotifySocket {
 public:
  explicit NotifySocket(const TempDir& dir) : path_(dir / "notify") {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    socket_ = idx::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }

  std::string Env() const { return "NOTIFY_SOCKET=" + path_; }

  // The next notification, or nothing when none comes within `limit`.
  std::optional<std::string> Next(std::chrono::seconds limit = kStartLimit) {
    pollfd p{socket_.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t r = ::recv(socket_.Get(), buf, sizeof buf, 0);
    if (r < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(r));
  }

  // Skips notifications until one holds `text`; returns it, or nothing when
  // none does within the limit.
  std::optional<std::string> WaitFor(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto n = Next();
      if (!n) break;
      if (n->find(text) != std::string::npos) return n;
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  idx::UniqueFd socket_;
};

std::vector<std::string> DaemonArgs(const std::string& dir, Ports ports,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> args = {INDEXSERVERD_BINARY,
                                   "--bind",
                                   "127.0.0.1",
                                   "--query-port",
                                   std::to_string(ports.query),
                                   "--log-port",
                                   std::to_string(ports.log),
                                   "--package-root",
                                   dir + "/pkg",
                                   "--codepage",
                                   "GBK"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The daemon on the catalogs in `dir`, told about NOTIFY_SOCKET when given.
class Daemon : public ServerProcess {
 public:
  explicit Daemon(const std::string& dir, const std::vector<std::string>& extra = {},
                  const std::vector<std::string>& env = {})
      : ServerProcess(
            dir, [&](Ports ports) { return DaemonArgs(dir, ports, extra); }, Options(env)) {}

 private:
  static ChildOptions Options(const std::vector<std::string>& env) {
    ChildOptions options;
    options.env = env;
    return options;
  }
};

std::string Query(uint16_t port, const std::string& key) {
  client::IndexClient c(Dial(port));
  return c.Query(key, Devices(key));
}

// The edition of the catalogs each key's query is answered from, in key
// order.
std::vector<int> Editions(uint16_t port) {
  std::vector<int> editions;
  for (const std::string key : kKeys) editions.push_back(EditionOf(key, Query(port, key)));
  return editions;
}

std::vector<int> AllOf(int edition) { return std::vector<int>(std::size(kKeys), edition); }

// Waits until `text` has appeared `times` times on standard error.
bool WaitForStderrTimes(Child& child, const std::string& text, int times) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    const std::string out = child.Stderr();
    int seen = 0;
    for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size()) ++seen;
    if (seen >= times) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteCatalogs(dir_, 1);
    fs::create_directory(dir_ / "Log");
  }
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Notifications

TEST_F(ServiceE2E, TellsTheServiceManagerItIsReadyWhatItDidAndThatItStops) {
  NotifySocket manager(dir_);
  Daemon daemon(dir_.Path(), {"--max-upload-bytes", "10"}, {manager.Env()});
  const auto ready = manager.Next();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, "READY=1\nSTATUS=" + std::to_string(kCatalogLines) +
                        " catalog lines; 0 queries answered; 0 uploads stored, 0 refused");

  EXPECT_EQ(Query(daemon.GetPorts().query, "7x64"), Answer("7x64", 1));
  client::IndexClient(Dial(daemon.GetPorts().log)).Upload("a log");
  EXPECT_THROW(client::IndexClient(Dial(daemon.GetPorts().log)).Upload("more than ten bytes"),
               client::ServerClosed);
  // The status follows within its interval.
  EXPECT_TRUE(manager.WaitFor("STATUS=" + std::to_string(kCatalogLines) +
                              " catalog lines; 1 queries answered; 1 uploads stored, 1 refused"));

  daemon.Process().Signal(SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1"));
  const auto status = daemon.Process().WaitExit(kExitLimit);
  EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << daemon.Process().Stderr();
}

// ---------------------------------------------------------------------------
// Reloads

TEST_F(ServiceE2E, AReloadUnderLoadSwitchesEveryQueryWhollyToTheNewCatalogs) {
  NotifySocket manager(dir_);
  Daemon daemon(dir_.Path(), {}, {manager.Env()});
  ASSERT_TRUE(manager.WaitFor("READY=1"));
  const uint16_t port = daemon.GetPorts().query;

  // 0: before the SIGHUP; 1: it has been sent; 2: the console has shown the
  // reload done.
  std::atomic<int> phase{0};
  struct Result {
    std::string key;
    int edition;
    int phaseSent;      // as the query was sent
    int phaseAnswered;  // as its answer had arrived
  };
  std::mutex mu;
  std::vector<Result> results;        // guarded by mu
  std::vector<std::string> failures;  // guarded by mu
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (size_t n = static_cast<size_t>(c); !done.load(); ++n) {
        const std::string key = kKeys[n % std::size(kKeys)];
        const int sent = phase.load();
        try {
          const std::string answer = Query(port, key);  // a connection of its own
          const int answered = phase.load();
          std::lock_guard lock(mu);
          results.push_back({key, EditionOf(key, answer), sent, answered});
        } catch (const std::exception& e) {
          std::lock_guard lock(mu);
          failures.push_back(key + ": " + e.what());
        }
      }
    });
  }
  const auto answersGrowBy = [&](size_t more) {
    size_t target = 0;
    {
      std::lock_guard lock(mu);
      target = results.size() + more;
    }
    return nettest::WaitUntil([&] {
      std::lock_guard lock(mu);
      return results.size() >= target || !failures.empty();
    });
  };

  EXPECT_TRUE(answersGrowBy(20));
  WriteCatalogs(dir_, 2, true);
  phase = 1;
  daemon.Process().Signal(SIGHUP);
  EXPECT_TRUE(manager.WaitFor("RELOADING=1"));
  EXPECT_TRUE(daemon.Process().WaitForStderr(
      "catalogs reloaded: " + std::to_string(kCatalogLines + kPaddingLines) + " lines in ", kStartLimit))
      << daemon.Process().Stderr();
  phase = 2;
  EXPECT_TRUE(answersGrowBy(40));
  done = true;
  for (std::thread& t : clients) t.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  int during = 0;
  for (const Result& r : results) {
    SCOPED_TRACE(r.key + " sent in phase " + std::to_string(r.phaseSent) + ", answered in phase " +
                 std::to_string(r.phaseAnswered));
    if (r.phaseAnswered == 0) {
      EXPECT_EQ(r.edition, 1);  // no reload had been asked for
    } else if (r.phaseSent == 2) {
      EXPECT_EQ(r.edition, 2);  // sent after the switch
    } else {
      EXPECT_TRUE(r.edition == 1 || r.edition == 2) << r.edition;  // wholly one or the other
      if (r.phaseSent == 1 && r.phaseAnswered == 1) ++during;
    }
  }
  // How many queries ran while the reload did (or until the test saw it end).
  RecordProperty("answeredDuringTheReload", during);
  const std::optional<int> status = daemon.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << (status ? "status " + std::to_string(*status) : "no exit") << "\n"
                                     << daemon.Process().Stderr().substr(0, 4000);
}

// The packaged unit runs the daemon's --check before it sends SIGHUP, so a
// broken set fails `systemctl reload` loudly; a SIGHUP sent all the same
// leaves the old set serving.
TEST_F(ServiceE2E, AFailedReloadKeepsTheCatalogsServing) {
  static const struct {
    const char* name;
    void (*damage)(const TempDir&);
    std::string error;      // "%s": the folder
    std::string checkLine;  // what --check says of it
  } cases[] = {
      {"missing file", [](const TempDir& dir) { fs::remove(dir / "IndexList_7x64.txt"); },
       "Cannot open file \"%s/IndexList_7x64.txt\". No such file or directory",
       "%s/IndexList_7x64.txt: error: Cannot open file \"%s/IndexList_7x64.txt\". No such file or directory"},
      {"malformed UTF-8",
       [](const TempDir& dir) { WriteFile(dir / "HwidsList_8x86.txt", "\xEF\xBB\xBFok\r\n\xC3\x28\r\n"); },
       "No mapping for the Unicode character exists in the target multi-byte code page (file "
       "\"%s/HwidsList_8x86.txt\", line 2)",
       "%s/HwidsList_8x86.txt:2: error: No mapping for the Unicode character exists in the target multi-byte "
       "code "
       "page"},
      {"records that break queries",
       [](const TempDir& dir) {
         const std::string index = CatalogFiles(2).at("IndexList_8x86.txt");
         WriteFile(dir / "IndexList_8x86.txt",
                   index + "PCI\\VEN_X=2020/01/02,99,0\r\nPCI\\VEN_Y=2020/01/02,x,0\r\n");
       },
       "%s/IndexList_8x86.txt:5: error: block start 99 is outside the package list (36 lines); 1 more error",
       "%s/IndexList_8x86.txt:5: error: block start 99 is outside the package list (36 lines)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteCatalogs(dir, 1);
    NotifySocket manager(dir);
    Daemon daemon(dir.Path(), {}, {manager.Env()});
    ASSERT_TRUE(manager.WaitFor("READY=1"));
    WriteCatalogs(dir, 2);
    c.damage(dir);
    Child check(DaemonArgs(dir.Path(), Ports{}, {"--check"}), dir.Path());
    EXPECT_TRUE(ExitedWith(check.WaitExit(kExitLimit), 1));
    EXPECT_NE(check.Stdout().find(ReplaceAll(c.checkLine, "%s", dir.Path()) + "\n"), std::string::npos)
        << check.Stdout();
    daemon.Process().Signal(SIGHUP);
    const std::string error = ReplaceAll(c.error, "%s", dir.Path());
    const auto ready = manager.WaitFor("READY=1");
    ASSERT_TRUE(ready.has_value());
    EXPECT_NE(ready->find(" failed: " + error), std::string::npos) << *ready;
    EXPECT_EQ(Editions(daemon.GetPorts().query), AllOf(1));
    // Once, on standard error: under systemd standard output goes to the
    // journal too.
    const std::string line = "catalog reload failed: " + error + "\n";
    EXPECT_TRUE(daemon.Process().WaitForStderr(line, kExitLimit)) << daemon.Process().Stderr();
    EXPECT_EQ(daemon.Process().Stderr().find(line), daemon.Process().Stderr().rfind(line));
    EXPECT_EQ(daemon.Process().Stdout().find("catalog reload"), std::string::npos)
        << daemon.Process().Stdout();

    // Mended, the check passes and the next reload serves the new catalogs.
    WriteCatalogs(dir, 2);
    Child passes(DaemonArgs(dir.Path(), Ports{}, {"--check"}), dir.Path());
    EXPECT_TRUE(ExitedWith(passes.WaitExit(kExitLimit), 0)) << passes.Stdout();
    daemon.Process().Signal(SIGHUP);
    ASSERT_TRUE(manager.WaitFor("READY=1"));
    EXPECT_EQ(Editions(daemon.GetPorts().query), AllOf(2));
    EXPECT_TRUE(ExitedWith(daemon.Stop(), 0));
  }
}

TEST_F(ServiceE2E, ASighupDuringAReloadIsFollowedByAnotherReload) {
  NotifySocket manager(dir_);
  Daemon daemon(dir_.Path(), {}, {manager.Env()});
  ASSERT_TRUE(manager.WaitFor("READY=1"));
  WriteCatalogs(dir_, 2, true);
  daemon.Process().Signal(SIGHUP);
  // Signals do not queue: the second is sent only once the first reload has
  // begun, most likely while it still reads the padded file. Should it have
  // ended already, the second signal starts the second reload all the same.
  ASSERT_TRUE(manager.WaitFor("RELOADING=1"));
  WriteCatalogs(dir_, 3, true);
  daemon.Process().Signal(SIGHUP);
  // The two reloads, one after the other, each ending with READY=1.
  ASSERT_TRUE(manager.WaitFor("READY=1")) << daemon.Process().Stderr();
  ASSERT_TRUE(manager.WaitFor("RELOADING=1")) << daemon.Process().Stdout();
  ASSERT_TRUE(manager.WaitFor("READY=1")) << daemon.Process().Stderr();
  EXPECT_TRUE(WaitForStderrTimes(daemon.Process(), "catalogs reloaded: ", 2)) << daemon.Process().Stderr();
  EXPECT_EQ(Editions(daemon.GetPorts().query), AllOf(3));  // the files on disk after the last signal
  EXPECT_TRUE(ExitedWith(daemon.Stop(), 0));
}

struct Program {
  const char* name;
  bool daemon;  // indexserverd; otherwise indexserver
  bool window;  // the window on Qt's offscreen platform (headless when built without it)
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class ReloadInEveryRun : public ServiceE2E, public ::testing::WithParamInterface<Program> {};

TEST_P(ReloadInEveryRun, SighupServesTheCatalogsNowOnDisk) {
  const Program run = GetParam();
  NotifySocket manager(dir_);
  const Ports ports{FreePort(), FreePort()};
  std::vector<std::string> args = DaemonArgs(dir_.Path(), ports, {});
  ChildOptions options;
  options.env = {manager.Env()};
  if (!run.daemon) {
    args[0] = INDEXSERVER_BINARY;
    if (!run.window) args.push_back("--headless");
  }
  if (run.window) {
    const char* tsan = std::getenv("TSAN_OPTIONS");
    options.env.insert(options.env.end(),
                       {"QT_QPA_PLATFORM=offscreen", "DISPLAY=", "WAYLAND_DISPLAY=",
                        "TSAN_OPTIONS="s + (tsan ? tsan + ":"s : "") + "ignore_noninstrumented_modules=1"});
  }
  Child server(args, dir_.Path(), options);
  ASSERT_TRUE(manager.WaitFor("READY=1")) << server.Stderr();
  EXPECT_EQ(Editions(ports.query), AllOf(1));
  WriteCatalogs(dir_, 2);
  server.Signal(SIGHUP);
  ASSERT_TRUE(manager.WaitFor("READY=1")) << server.Stderr();
  EXPECT_EQ(Editions(ports.query), AllOf(2));
  server.Signal(SIGTERM);
  const auto status = server.WaitExit(kExitLimit);
  EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << server.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Runs, ReloadInEveryRun,
                         ::testing::Values(Program{"Daemon", true, false}, Program{"Headless", false, false},
                                           Program{"Window", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Sockets handed over by the service manager

// A TCP socket listening on a free loopback port, as a socket unit makes one.
net::UniqueSocket ListeningSocket(uint16_t& port) {
  net::UniqueSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s.Get(), SOMAXCONN) != 0 ||
      ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on a free port");
  }
  port = ntohs(addr.sin_port);
  return s;
}

// Options that name an address no service could bind: the daemon serves
// only if it ignores them for the sockets it is handed.
const std::vector<std::string> kUnusableBind = {"--bind", "192.0.2.1"};

TEST_F(ServiceE2E, ServesOnTheSocketsSystemdSocketActivateHandsOver) {
  const std::string activate = SOCKET_ACTIVATE_BINARY;
  if (activate.empty()) GTEST_SKIP() << "systemd-socket-activate is not installed";
  const Ports ports{FreePort(), FreePort()};
  std::vector<std::string> args = {activate,
                                   "-l",
                                   "127.0.0.1:" + std::to_string(ports.query),
                                   "-l",
                                   "127.0.0.1:" + std::to_string(ports.log),
                                   "--fdname=query:log"};
  const std::vector<std::string> daemon = DaemonArgs(dir_.Path(), Ports{1, 1}, kUnusableBind);
  args.insert(args.end(), daemon.begin(), daemon.end());
  Child server(args, dir_.Path());
  // It execs the daemon at the first connection; until then it only listens.
  const std::string listening = "Listening on 127.0.0.1:" + std::to_string(ports.log);
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (server.Stderr().find(listening) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.Stderr();
    ASSERT_FALSE(server.WaitExit(0s).has_value()) << server.Stderr();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Query(ports.query, "7x64"), Answer("7x64", 1));
  client::IndexClient(Dial(ports.log)).Upload("a log");
  EXPECT_EQ(FileNames(dir_ / "Log").size(), 1u);
  server.Signal(SIGTERM);
  const auto status = server.WaitExit(kExitLimit);
  EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << server.Stderr();
}

TEST_F(ServiceE2E, ARestartOnHandedOverSocketsRefusesNoClient) {
  Ports ports;
  const net::UniqueSocket query = ListeningSocket(ports.query);
  const net::UniqueSocket log = ListeningSocket(ports.log);
  ChildOptions options;
  options.listenFds = {{query.Get(), "query"}, {log.Get(), "log"}};
  const std::vector<std::string> args = DaemonArgs(dir_.Path(), Ports{1, 1}, kUnusableBind);
  {
    Child first(args, dir_.Path(), options);
    ASSERT_TRUE(first.WaitForStdout(kReady, kStartLimit)) << first.Stderr();
    EXPECT_EQ(Query(ports.query, "7x64"), Answer("7x64", 1));
    first.Signal(SIGTERM);
    const auto status = first.WaitExit(kExitLimit);
    ASSERT_TRUE(ExitedWith(status, 0)) << Describe(status) << first.Stderr();
  }
  // Between the two, clients connect and send: the kernel keeps them queued.
  std::vector<net::UniqueSocket> waiting;
  for (const std::string key : kKeys) {
    waiting.push_back(Dial(ports.query));
    SendRaw(waiting.back().Get(), client::QueryRequest(key, Devices(key)));
  }
  net::UniqueSocket upload = Dial(ports.log);
  SendRaw(upload.Get(), "5\r\nhello");
  ::shutdown(upload.Get(), SHUT_WR);

  Child second(args, dir_.Path(), options);
  for (size_t i = 0; i < waiting.size(); ++i) {
    client::IndexClient c(std::move(waiting[i]));
    EXPECT_EQ(c.ReadReply(), Answer(kKeys[i], 1)) << kKeys[i];
  }
  bool closed = false;
  ReadUntilClosed(upload.Get(), closed);
  EXPECT_TRUE(closed);
  const std::vector<std::string> logs = FileNames(dir_ / "Log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(ReadFile(dir_ / ("Log/" + logs[0])), "hello");
  second.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(second.WaitExit(kExitLimit), 0)) << second.Stderr();
}

TEST_F(ServiceE2E, ASocketOfAnotherNameStopsTheStartUp) {
  Ports ports;
  const net::UniqueSocket query = ListeningSocket(ports.query);
  const net::UniqueSocket other = ListeningSocket(ports.log);
  ChildOptions options;
  options.listenFds = {{query.Get(), "query"}, {other.Get(), "metrics"}};
  Child server(DaemonArgs(dir_.Path(), Ports{0, 0}, {}), dir_.Path(), options);
  const auto status = server.WaitExit(kExitLimit);
  EXPECT_TRUE(ExitedWith(status, 1)) << Describe(status);
  EXPECT_EQ(
      server.Stderr(),
      "The service manager handed over a socket named \"metrics\"; only \"query\" and \"log\" are served\n");
  EXPECT_EQ(server.Stdout(), "");
}

// ---------------------------------------------------------------------------
// The graceful stop

// The two programs, headless.
std::vector<std::string> HeadlessArgs(bool daemon, const std::string& dir, Ports ports,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> args = DaemonArgs(dir, ports, extra);
  if (!daemon) {
    args[0] = INDEXSERVER_BINARY;
    args.push_back("--headless");
  }
  return args;
}

class GracefulStop : public ServiceE2E, public ::testing::WithParamInterface<bool> {
 protected:
  // The program, told about `manager`, with `extra` options.
  std::unique_ptr<ServerProcess> Start(const NotifySocket& manager, const std::vector<std::string>& extra) {
    ChildOptions options;
    options.env = {manager.Env()};
    const bool daemon = GetParam();
    return std::make_unique<ServerProcess>(
        dir_.Path(), [&](Ports ports) { return HeadlessArgs(daemon, dir_.Path(), ports, extra); }, options);
  }
};

TEST_P(GracefulStop, RequestsBegunBeforeTheSignalAreFinishedThenTheProgramEnds) {
  NotifySocket manager(dir_);
  auto server = Start(manager, {"--drain-seconds", "86400"});
  ASSERT_TRUE(manager.WaitFor("READY=1"));
  const Ports ports = server->GetPorts();
  const std::string query = client::QueryRequest("8x86", Devices("8x86"));
  const std::string upload = "12\r\nhello, world";
  net::UniqueSocket querying = Dial(ports.query);
  net::UniqueSocket uploading = Dial(ports.log);
  SendRaw(querying.Get(), query.substr(0, query.size() / 2));
  SendRaw(uploading.Get(), upload.substr(0, 8));
  // Both have begun once a later query is answered; its connection then
  // waits idle for the next.
  client::IndexClient idle(Dial(ports.query));
  EXPECT_EQ(idle.Query("7x64", Devices("7x64")), Answer("7x64", 1));

  server->Process().Signal(SIGTERM);
  ASSERT_TRUE(manager.WaitFor("STOPPING=1"));
  EXPECT_TRUE(Refused(ports.query));  // no longer listening
  EXPECT_TRUE(Refused(ports.log));
  EXPECT_THROW(idle.ReadReply(), client::ServerClosed);  // idle: closed at once
  bool closed = false;

  SendRaw(querying.Get(), query.substr(query.size() / 2));
  client::IndexClient answered(std::move(querying));
  EXPECT_EQ(answered.ReadReply(), Answer("8x86", 1));
  SendRaw(uploading.Get(), upload.substr(8));
  ::shutdown(uploading.Get(), SHUT_WR);
  ReadUntilClosed(uploading.Get(), closed);
  EXPECT_TRUE(closed);

  const auto status = server->Process().WaitExit(kExitLimit);
  EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << server->Process().Stderr();
  const std::vector<std::string> logs = FileNames(dir_ / "Log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(ReadFile(dir_ / ("Log/" + logs[0])), "hello, world");
}

TEST_P(GracefulStop, ASecondSignalStopsAtOnce) {
  for (const int second : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(second == SIGTERM ? "SIGTERM" : "SIGINT");
    NotifySocket manager(dir_);
    auto server = Start(manager, {"--drain-seconds", "86400"});
    ASSERT_TRUE(manager.WaitFor("READY=1"));
    net::UniqueSocket querying = Dial(server->GetPorts().query);
    net::UniqueSocket uploading = Dial(server->GetPorts().log);
    SendRaw(querying.Get(), "3\r\n7x64\r\n");
    SendRaw(uploading.Get(), "100\r\nabc");
    EXPECT_EQ(Query(server->GetPorts().query, "7x64"), Answer("7x64", 1));

    server->Process().Signal(SIGTERM);
    ASSERT_TRUE(manager.WaitFor("STOPPING=1"));
    server->Process().Signal(second);
    const auto status = server->Process().WaitExit(kExitLimit);
    EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << server->Process().Stderr();
    for (const net::UniqueSocket* s : {&querying, &uploading}) {
      bool closed = false;
      EXPECT_EQ(ReadUntilClosed(s->Get(), closed), "");
      EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(FileNames(dir_ / "Log").empty());  // nothing half-stored
    fs::remove(dir_ / "notify");
  }
}

// The body GET /healthz on `port` answers; empty when nothing answers.
std::string Health(uint16_t port) {
  try {
    net::UniqueSocket s = Dial(port);
    SendRaw(s.Get(), "GET /healthz HTTP/1.0\r\n\r\n");
    bool closed = false;
    const std::string reply = ReadUntilClosed(s.Get(), closed);
    const size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
  } catch (const idx::Error&) {
    return "";
  }
}

// --drain-listen-ms: once /healthz says 503, a balancer still sends
// connections until its checks have seen it; they are served as before,
// new ones and those already open, and a second signal still stops at once.
TEST_P(GracefulStop, WhileItGoesOnListeningForTheBalancerEveryConnectionIsServed) {
  NotifySocket manager(dir_);
  const uint16_t metrics = FreePort();
  auto server = Start(manager, {"--drain-seconds", "86400", "--drain-listen-ms", "86400000", "--metrics",
                                "127.0.0.1:" + std::to_string(metrics)});
  ASSERT_TRUE(manager.WaitFor("READY=1"));
  const Ports ports = server->GetPorts();
  client::IndexClient open(Dial(ports.query));
  EXPECT_EQ(open.Query("7x64", Devices("7x64")), Answer("7x64", 1));

  server->Process().Signal(SIGTERM);
  ASSERT_TRUE(nettest::WaitUntil([&] { return Health(metrics) == "draining\n"; }));
  EXPECT_EQ(Query(ports.query, "8x86"), Answer("8x86", 1));  // a new connection
  EXPECT_EQ(open.Query("5x86", Devices("5x86")), Answer("5x86", 1));
  net::UniqueSocket uploading = Dial(ports.log);
  SendRaw(uploading.Get(), "5\r\nhello");
  ::shutdown(uploading.Get(), SHUT_WR);
  bool closed = false;
  ReadUntilClosed(uploading.Get(), closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(FileNames(dir_ / "Log").size(), 1u);

  server->Process().Signal(SIGTERM);
  const auto status = server->Process().WaitExit(kExitLimit);
  EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << server->Process().Stderr();
}

// Once the time to go on listening is over, the drain goes on as without it.
TEST_P(GracefulStop, AfterGoingOnListeningItStopsListeningAndDrains) {
  NotifySocket manager(dir_);
  auto server = Start(manager, {"--drain-seconds", "86400", "--drain-listen-ms", "1"});
  ASSERT_TRUE(manager.WaitFor("READY=1"));
  const Ports ports = server->GetPorts();
  client::IndexClient idle(Dial(ports.query));
  EXPECT_EQ(idle.Query("7x64", Devices("7x64")), Answer("7x64", 1));

  server->Process().Signal(SIGTERM);
  ASSERT_TRUE(manager.WaitFor("STOPPING=1"));
  EXPECT_TRUE(Refused(ports.query));
  EXPECT_TRUE(Refused(ports.log));
  EXPECT_THROW(idle.ReadReply(), client::ServerClosed);
  const auto status = server->Process().WaitExit(kExitLimit);
  EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << server->Process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Programs, GracefulStop, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Daemon" : "HeadlessIndexserver"; });

}  // namespace
