// query_bench: throughput and latency of the query service over loopback
// TCP, and throughput and memory of the log upload service.
//
// The query service runs in this process (net::TcpServer with
// net::QueryService on 127.0.0.1, a free port) over a generated 7x64
// catalog, once with a console that shows nothing and once with the headless
// console (shell::StdoutView) writing to /dev/null, which adds the console
// lock and the text conversion to every query. Each setting runs 1, 50 and
// 500 connections at once; every connection sends queries of a ten-line
// device list one after another and waits for each answer.
//
// Each upload size runs in a child process forked before any thread exists,
// so that its peak resident memory (VmHWM) starts from a small process and
// shows whether memory grows with the size of an upload.
//
// Usage: query_bench [--seconds S] [--dir BASE]
//   --seconds S  length of each query setting (default 3)
//   --dir BASE   where the temporary folder is made (default $TMPDIR or /tmp)
// Prints figures only; checks nothing but that answers and logs arrive.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "index/CodePage.h"
#include "index/FileSizer.h"
#include "index/PlatformCatalog.h"
#include "net/ConsoleSink.h"
#include "net/LogService.h"
#include "net/QueryService.h"
#include "net/TcpServer.h"
#include "shell/ConsoleLog.h"
#include "shell/StdoutView.h"
#include "tools/IndexClient.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPackages = 2000;     // package blocks in the catalog
constexpr int kIdsPerPackage = 10;  // hardware IDs per block
constexpr int kMaxQueriesPerSetting = 2000000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A /proc/self/status field in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Starts the peak resident memory afresh; false when the kernel refuses.
bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

void RaiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string HardwareId(int package, int k) {
  char id[64];
  std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X", 0x1000 + package % 3000,
                0x2000 + package * kIdsPerPackage + k);
  return id;
}

const char* const kClasses[] = {"Net", "Audio", "Display", "CardReader"};

// The five catalogs, 7x64 filled, the others empty; archives of every
// second package present under <dir>/pkg.
void GenerateCatalogs(const std::string& dir) {
  std::string packages = "\xEF\xBB\xBF";
  std::string index;
  int64_t line = 0;
  for (int p = 0; p < kPackages; ++p) {
    const std::string cls = kClasses[p % 4];
    const std::string vendor = "Vendor" + std::to_string(p);
    const int64_t b = line;
    std::string block = "Drivers\\Files\\" + cls + "\\" + vendor + "\\drv" + std::to_string(p) + ".inf\r\n" +
                        "10.0." + std::to_string(p) + "\r\n2019/05/21\r\n" + vendor + "\r\n" + vendor +
                        " 网卡驱动程序\r\n" + cls + "\r\n{4d36e972-e325-11ce-bfc1-08002be10318}\r\n" +
                        std::to_string(kIdsPerPackage) + "\r\n";
    for (int k = 0; k < kIdsPerPackage; ++k) {
      block += HardwareId(p, k) + "=" + vendor + " device " + std::to_string(k) + "\r\n";
      index += HardwareId(p, k) + "=2019/05/21," + std::to_string(b) + "," + std::to_string(k) + "\r\n";
    }
    block += "\r\n";
    line += 8 + kIdsPerPackage + 1;
    packages += block;
    if (p % 2 == 0)
      WriteFile(dir + "/pkg/Drivers/7x64/" + cls + "/" + vendor + ".7z", std::string(4096 + p, 'z'));
  }
  for (const char* key : idx::kPlatformKeys) {
    const bool full = std::string(key) == "7x64";
    WriteFile(dir + "/" + idx::PackageListFile(key), full ? packages : "");
    WriteFile(dir + "/" + idx::IndexListFile(key), full ? index : "");
  }
}

// Ten lines, three groups: an update with its archive present (after a
// miss), a device whose driver is newer than the catalog's, and an update
// whose archive is missing (after a miss).
std::vector<std::string> DeviceList(int n) {
  const int present = (n * 2) % kPackages;
  const int missing = (n * 2 + 1) % kPackages;
  const int newer = (n * 7 + 3) % kPackages;
  return {
      "Ethernet Controller=2018/03/01",
      HardwareId(present, 1) + "&SUBSYS_00008086&REV_10",
      HardwareId(present, 1),
      "",
      "Audio Device=2020/01/01",
      HardwareId(newer, 0),
      "",
      "Display Adapter=2017/10/19",
      "USB\\VID_DEAD&PID_BEEF",
      HardwareId(missing, 3),
  };
}

class NullConsole final : public net::ConsoleSink {
 public:
  void Append(const idx::TextList&) override {}
};

struct Figures {
  int64_t queries = 0;
  double seconds = 0;
  double p50us = 0;
  double p99us = 0;
  int64_t failures = 0;
};

// Drives `port` with `connections` clients at once for `seconds`.
Figures Drive(uint16_t port, int connections, double seconds) {
  const int perConnection = std::max(1, kMaxQueriesPerSetting / connections);
  std::vector<std::vector<float>> latencies(static_cast<size_t>(connections));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> failures{0};
  std::atomic<int> finished{0};
  std::latch connected(connections + 1);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(connections));
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      std::vector<std::string> requests;
      for (int v = 0; v < 4; ++v) requests.push_back(client::QueryRequest("7x64", DeviceList(c * 4 + v)));
      std::unique_ptr<client::IndexClient> cl;
      try {
        cl = std::make_unique<client::IndexClient>(client::Connect("127.0.0.1", port));
      } catch (const std::exception&) {
        ++failures;
      }
      connected.arrive_and_wait();
      struct Finish {
        std::atomic<int>& n;
        ~Finish() { ++n; }
      } finish{finished};
      if (!cl) return;
      auto& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(4096);
      try {
        for (int q = 0; q < perConnection && !stop.load(std::memory_order_relaxed); ++q) {
          const auto t0 = Clock::now();
          cl->Send(requests[static_cast<size_t>(q) % requests.size()]);
          const std::string answer = cl->ReadReply();
          mine.push_back(static_cast<float>(Seconds(Clock::now() - t0) * 1e6));
          if (answer.empty() || answer.starts_with("None")) ++failures;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  connected.arrive_and_wait();
  const auto t0 = Clock::now();
  while (Seconds(Clock::now() - t0) < seconds && finished.load() < connections) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = Seconds(Clock::now() - t0);
  std::vector<float> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  f.queries = static_cast<int64_t>(all.size());
  f.failures = failures;
  if (!all.empty()) {
    auto at = [&](double q) {
      const size_t i = std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())));
      std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(i), all.end());
      return static_cast<double>(all[i]);
    };
    f.p50us = at(0.50);
    f.p99us = at(0.99);
  }
  return f;
}

void QueryBench(const std::string& dir, double seconds) {
  GenerateCatalogs(dir);
  const idx::CodePage ansi("GBK");
  idx::Catalogs catalogs;
  catalogs.LoadAll(dir, ansi);
  const idx::StatFileSizer sizer;

  NullConsole nullConsole;
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  shell::StdoutView devnullView(devnull);
  shell::ConsoleLog devnullConsole(devnullView);
  struct Setting {
    const char* name;
    net::ConsoleSink* console;
  } settings[] = {{"none", &nullConsole}, {"stdout>/dev/null", &devnullConsole}};

  std::printf("queries: 7x64 catalog of %d index lines in %d packages (every second archive present),\n",
              kPackages * kIdsPerPackage, kPackages);
  std::printf(
      "ten-line device lists (3 groups, 2 updates, 2 misses); %.0f s per row, one query in flight per "
      "connection\n",
      seconds);
  std::printf("%-18s %6s %10s %8s %11s %9s %9s %8s\n", "console", "conns", "queries", "seconds", "queries/s",
              "p50 us", "p99 us", "failed");
  for (const Setting& s : settings) {
    net::QueryService service(catalogs, *s.console, ansi, dir + "/pkg", sizer);
    for (const int connections : {1, 50, 500}) {
      net::TcpServer server;
      server.Start("127.0.0.1", 0, [&service](net::Connection& c) { service.Serve(c); });
      const Figures f = Drive(server.Port(), connections, seconds);
      server.Stop();
      std::printf("%-18s %6d %10lld %8.2f %11.0f %9.1f %9.1f %8lld\n", s.name, connections,
                  static_cast<long long>(f.queries), f.seconds, static_cast<double>(f.queries) / f.seconds,
                  f.p50us, f.p99us, static_cast<long long>(f.failures));
      std::fflush(stdout);
    }
  }
  ::close(devnull);
  std::printf("process peak RSS after the query runs: %.1f MiB\n",
              static_cast<double>(StatusKiB("VmHWM")) / 1024);
}

// One upload of `bytes` bytes to a log service in this process; runs in a
// forked child. Prints one line.
void UploadOnce(const std::string& dir, uint64_t bytes, const char* label) {
  const std::string logDir = dir + "/Log";
  fs::create_directories(logDir);
  const bool reset = ResetPeakRss();
  const long hwmBefore = StatusKiB("VmHWM");
  net::LogService service(logDir);
  net::TcpServer server;
  server.Start("127.0.0.1", 0, [&service](net::Connection& c) { service.Serve(c); });

  std::string chunk(1u << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) & 0xFF);
  client::IndexClient cl(client::Connect("127.0.0.1", server.Port()));
  const auto t0 = Clock::now();
  cl.Send(std::to_string(bytes) + "\r\n");
  for (uint64_t left = bytes; left > 0;) {
    const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
    cl.Send(std::string_view(chunk.data(), n));
    left -= n;
  }
  cl.FinishAndWait();  // the server closes once the log is stored
  const double secs = Seconds(Clock::now() - t0);
  server.Stop();
  const long hwmAfter = StatusKiB("VmHWM");

  uint64_t stored = 0;
  int files = 0;
  for (const auto& e : fs::directory_iterator(logDir)) {
    stored = e.file_size();
    ++files;
  }
  fs::remove_all(logDir);
  std::printf(
      "upload %-6s %11llu bytes in %6.3f s: %8.1f MiB/s; peak RSS %s%.1f MiB before, %.1f MiB after%s\n",
      label, static_cast<unsigned long long>(bytes), secs, static_cast<double>(bytes) / (1 << 20) / secs,
      reset ? "" : "(not reset) ", static_cast<double>(hwmBefore) / 1024,
      static_cast<double>(hwmAfter) / 1024,
      files == 1 && stored == bytes ? "" : "  [LOG NOT STORED AS SENT]");
  std::fflush(stdout);
}

void UploadBench(const std::string& dir) {
  const struct {
    uint64_t bytes;
    const char* label;
  } sizes[] = {{1u << 20, "1 MiB"}, {1u << 30, "1 GiB"}};
  for (const auto& s : sizes) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      int status = 0;
      try {
        UploadOnce(dir, s.bytes, s.label);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "upload %s failed: %s\n", s.label, e.what());
        status = 1;
      }
      std::fflush(stdout);
      ::_exit(status);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      std::fprintf(stderr, "usage: query_bench [--seconds S] [--dir BASE]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  std::string dir = base + "/query-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int status = 0;
  try {
    UploadBench(dir);  // first: the children fork from a process without threads
    QueryBench(dir, seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "query_bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(dir);
  return status;
}
