// End-to-end: the daemon indexserverd as a service manager runs it: the
// notifications it sends (readiness, status, reloads, the stop), the reload
// of its catalogs on SIGHUP, the listening sockets handed over to it, and
// the graceful stop on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// Catalogs of edition `edition`: every key holds kPackagesPerKey packages
// whose fields name the edition; each edition stores them in another order,
// so an index of one edition read with the package list of another would
// point at the wrong records.
void WriteCatalogs(const TempDir& dir, int edition) {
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
    WriteFile(dir / ("HwidsList_" + key + ".txt"), packages);
    WriteFile(dir / ("IndexList_" + key + ".txt"), index);
  }
}

// The catalog lines WriteCatalogs writes.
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

}  // namespace
