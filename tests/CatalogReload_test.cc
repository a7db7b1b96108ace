// Reloading the catalogs while serving: the query service's swap of one
// catalog set for another, and the reloader that runs one reload at a time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "NetTestSupport.h"
#include "index/CodePage.h"
#include "index/PlatformCatalog.h"
#include "net/QueryService.h"
#include "net/TcpServer.h"
#include "shell/CatalogReloader.h"

namespace {

using namespace std::chrono_literals;

// A latch the test opens; threads that wait at it before then are counted.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Returns when `n` threads in all have come to the gate.
  void AwaitArrivals(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return waiting_ >= n; }));
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

// ---------------------------------------------------------------------------
// The query service's catalog swap

class NoConsole final : public net::ConsoleSink {
 public:
  void Append(const idx::TextList&) override {}
};

// Every archive is 7 bytes; the first size query waits at the gate, so the
// query asking it is held in the middle of its answer.
class GatedSizer final : public idx::FileSizer {
 public:
  explicit GatedSizer(Gate& gate) : gate_(gate) {}
  int64_t SizeOf(const std::string&) const override {
    if (!first_.exchange(true)) gate_.Wait();
    return 7;
  }

 private:
  Gate& gate_;
  mutable std::atomic<bool> first_{false};
};

// A set whose one 7x64 package is described as `name`.
std::shared_ptr<const idx::Catalogs> CatalogSet(const std::string& name, const idx::CodePage& ansi) {
  nettest::TempDir dir;
  for (const char* key : idx::kPlatformKeys) {
    std::ofstream(dir.Path() + "/" + idx::PackageListFile(key));
    std::ofstream(dir.Path() + "/" + idx::IndexListFile(key));
  }
  // Binary, so the CRLF line ends are written as given on every host.
  std::ofstream(dir.Path() + "/HwidsList_7x64.txt", std::ios::binary)
      << "Drivers\\Files\\x.inf\r\n1\r\n2020\r\nv\r\n"
      << name << "\r\nc\r\ng\r\n1\r\nPCI\\X=" << name << " entry\r\n";
  std::ofstream(dir.Path() + "/IndexList_7x64.txt", std::ios::binary) << "PCI\\X=2020,0,0\r\n";
  auto set = std::make_shared<idx::Catalogs>();
  set->LoadAll(dir.Path(), ansi);
  return set;
}

std::string Query(uint16_t port) {
  net::UniqueSocket s = nettest::ConnectLoopback(port);
  EXPECT_TRUE(nettest::SendAll(s.Get(), "3\r\n7x64\r\ndev=2000\r\nPCI\\X\r\n"));
  return nettest::RecvExact(s.Get(), 50);
}

std::string Answer(const std::string& name) {
  const std::string body = "dev=PCI\\X~Drivers\\7x64\\x.inf~" + name + "~" + name + " entry~7\r\n";
  return std::to_string(body.size()) + "\r\n" + body;
}

TEST(CatalogSwap, AQueryFinishesOnTheSetItBeganOnWhichGoesWithItsLastQuery) {
  const idx::CodePage ansi("GBK");
  std::shared_ptr<const idx::Catalogs> old = CatalogSet("old", ansi);
  const std::weak_ptr<const idx::Catalogs> oldSet = old;
  Gate gate;
  GatedSizer sizer(gate);
  NoConsole console;
  net::QueryService service(std::move(old), console, ansi, "/srv", sizer);
  net::TcpServer server;
  server.Start("127.0.0.1", 0, [&](net::Connection& c) { service.Serve(c); });

  std::string inProgress;
  std::thread first([&] { inProgress = Query(server.Port()); });
  gate.AwaitArrivals(1);  // the first query is being answered from the old set
  service.ReplaceCatalogs(CatalogSet("new", ansi));
  EXPECT_FALSE(oldSet.expired());
  EXPECT_EQ(Query(server.Port()), Answer("new"));
  gate.Open();
  first.join();
  EXPECT_EQ(inProgress, Answer("old"));
  EXPECT_TRUE(nettest::WaitUntil([&] { return oldSet.expired(); }));
  EXPECT_EQ(Query(server.Port()), Answer("new"));
  server.Stop();
}

// ---------------------------------------------------------------------------
// The reloader

TEST(CatalogReloader, RequestsDuringAReloadMakeOneMoreAfterIt) {
  Gate gate;
  std::atomic<int> runs{0};
  shell::CatalogReloader reloader([&] {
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

TEST(CatalogReloader, StopLetsTheReloadInProgressEndAndDropsTheNextOne) {
  Gate gate;
  std::atomic<int> runs{0};
  shell::CatalogReloader reloader([&] {
    runs.fetch_add(1);
    gate.Wait();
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
}

TEST(CatalogReloader, NothingRunsWithoutARequest) {
  std::atomic<int> runs{0};
  {
    shell::CatalogReloader reloader([&] { runs.fetch_add(1); });
  }
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
