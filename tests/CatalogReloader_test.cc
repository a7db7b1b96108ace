// Reloading the catalogs while serving: the query service's swap of one
// catalog set for another, and the reloader that runs one reload at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Gate.h"
#include "NetTestSupport.h"
#include "index/CodePage.h"
#include "index/PlatformCatalog.h"
#include "net/QueryService.h"
#include "net/TcpServer.h"
#include "shell/CatalogReloader.h"
#include "shell/IndexServer.h"
#include "shell/Options.h"

#ifndef _WIN32
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "index/TextRules.h"
#endif

namespace {

using namespace std::chrono_literals;

using testing_support::Gate;

// ---------------------------------------------------------------------------
// The query service's catalog swap

TEST(CatalogReloader, RequestsDuringAReloadMakeOneMoreAfterIt) {
  Gate gate;
  std::atomic<int> runs{0};
  shell::CatalogReloader reloader([&](const std::atomic<bool>&) {
    if (runs.fetch_add(1) == 0) gate.Wait();
  });
  reloader.Request();
  gate.AwaitArrivals(1);
  for (int i = 0; i < 3; ++i) reloader.Request();
  gate.Open();
  ASSERT_TRUE(nettest::WaitUntil([&] { return runs.load() == 2; }));
  reloader.Stop();
  EXPECT_EQ(runs.load(), 2);
  reloader.Request();  // stopped: nothing runs any more
  EXPECT_EQ(runs.load(), 2);
}

TEST(CatalogReloader, StopAbandonsTheReloadInProgressAndDropsTheNextOne) {
  Gate gate;
  std::atomic<int> runs{0};
  std::atomic<bool> abandonedWhenReleased{false};
  shell::CatalogReloader reloader([&](const std::atomic<bool>& abandon) {
    runs.fetch_add(1);
    gate.Wait();
    abandonedWhenReleased = abandon.load();
  });
  reloader.Request();
  gate.AwaitArrivals(1);
  reloader.Request();
  int calls = 0;
  reloader.Stop([&] {
    if (++calls == 1) gate.Open();  // the reload in progress ends only now
  });
  EXPECT_GE(calls, 1);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(abandonedWhenReleased.load());
}

TEST(CatalogReloader, AbandonTellsTheReloadAtOnceAndStartsNoOther) {
  Gate gate;
  std::atomic<int> runs{0};
  std::atomic<bool> abandonedWhenReleased{false};
  shell::CatalogReloader reloader([&](const std::atomic<bool>& abandon) {
    runs.fetch_add(1);
    gate.Wait();
    abandonedWhenReleased = abandon.load();
  });
  reloader.Request();
  gate.AwaitArrivals(1);
  reloader.Abandon();  // returns while the reload still waits
  reloader.Request();
  gate.Open();
  reloader.Stop();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(abandonedWhenReleased.load());
}

TEST(CatalogReloader, NothingRunsWithoutARequest) {
  std::atomic<int> runs{0};
  {
    shell::CatalogReloader reloader([&](const std::atomic<bool>&) { runs.fetch_add(1); });
  }
  EXPECT_EQ(runs.load(), 0);
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// A stop during a reload (Linux: the service manager's notifications)

// The datagram socket a service manager names in NOTIFY_SOCKET, set for
// this process while the object lives.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }

  // The next notification, or nothing when none comes within `waitMs`.
  std::optional<std::string> Next(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(r));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The host's file system, except that once armed, the first read of the
// last catalog file waits at the gate.
class GatedCatalogEnv final : public idx::Env {
 public:
  explicit GatedCatalogEnv(Gate& gate) : gate_(gate) {}
  void Arm() { armed_ = true; }

  int Open(const char* path, int flags, mode_t mode) override {
    const int fd = SysOpen(path, flags, mode);
    if (armed_ && std::string(path).ends_with("IndexList_8x64.txt")) gated_ = fd;
    return fd;
  }
  ssize_t Read(int fd, void* buf, size_t n) override {
    if (fd == gated_ && !waited_.exchange(true)) gate_.Wait();
    return SysRead(fd, buf, n);
  }

 private:
  Gate& gate_;
  std::atomic<bool> armed_{false};
  std::atomic<int> gated_{-1};
  std::atomic<bool> waited_{false};
};

class RecordingView final : public shell::ConsoleView {
 public:
  void ShowBlock(const idx::TextList& lines) override {
    std::lock_guard lock(mu_);
    for (const auto& line : lines.Lines()) lines_ += idx::ToUtf8(line) + "\n";
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

TEST(StopDuringAReload, AbandonsItAndTheStopIsTheServiceManagersLastNews) {
  nettest::TempDir dir;
  // The last file is loaded in many pieces, so that a reload held in its
  // first read has most of it still to read.
  std::string padding;
  for (int i = 0; i < 60000; ++i)
    padding += "PCI\\VEN_PAD&DEV_" + std::to_string(1000000 + i) + "=2020/01/01,0,0\r\n";
  for (const char* key : idx::kPlatformKeys) {
    std::ofstream(dir.Path() + "/" + idx::PackageListFile(key), std::ios::binary) << "x.inf\r\n";
    std::ofstream(dir.Path() + "/" + idx::IndexListFile(key), std::ios::binary)
        << (std::string(key) == "8x64" ? padding : "");
  }
  const std::string lines = std::to_string(5 + 60000) + " catalog lines";
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());  // the server loads from its working directory
  NotifySocket manager(dir.Path() + "/notify");
  Gate gate;
  GatedCatalogEnv env(gate);
  RecordingView view;
  shell::Options options;
  options.bind = "127.0.0.1";
  options.queryPort = 0;
  options.logPort = 0;
  const idx::CodePage ansi("GBK");
  std::vector<std::string> notices;
  {
    shell::IndexServer server(options, ansi, view, false, env);
    server.Start();
    // The reload would serve one more line.
    std::ofstream(dir.Path() + "/" + idx::PackageListFile("5x86"), std::ios::binary) << "x.inf\r\ny\r\n";
    env.Arm();
    server.RequestReload();
    gate.AwaitArrivals(1);  // the reload reads the last file
    // The reload goes on only once the service manager has heard of the
    // stop.
    std::thread serviceManager([&] {
      for (;;) {
        const auto notice = manager.Next(30000);
        if (notice) notices.push_back(*notice);
        if (!notice || *notice == "STOPPING=1") break;
      }
      gate.Open();
    });
    server.Drain(std::chrono::steady_clock::now() + 1h, [] { return true; });  // two stop signals
    serviceManager.join();
    while (const auto notice = manager.Next(0)) notices.push_back(*notice);
    EXPECT_TRUE(server.StatusText().starts_with(lines + ";")) << server.StatusText();  // nothing swapped
  }
  std::filesystem::current_path(home);
  ASSERT_FALSE(notices.empty());
  EXPECT_TRUE(notices.front().starts_with("READY=1\nSTATUS=" + lines)) << notices.front();
  EXPECT_EQ(notices.back(), "STOPPING=1");
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "STOPPING=1"), 1);
  const std::string console = view.Text();
  EXPECT_NE(console.find("catalog reload abandoned: the server stops\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("catalogs reloaded"), std::string::npos) << console;
}
#endif

}  // namespace
