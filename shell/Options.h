// Options: the server program's command line. Every option is an extension
// whose default is the server's fixed value; the limits' defaults are the
// values the server runs with when none is given.
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/CommandLine.h"

namespace shell {

// The folder that Windows hosts know as E:\HalvexFTP, as this host reaches
// it (OptionsPosix.cc, OptionsWin.cc).
const char* DefaultPackageRoot();
// The --headless option's help: how a headless server is stopped here.
const char* HeadlessHelp();

struct Options {
  bool headless = false;
  bool help = false;
  bool version = false;
  bool check = false;  // check what a start would use and exit (see SetupCheck.h)
  std::string bind = "0.0.0.0";
  uint16_t queryPort = 6319;  // 0: any free port
  uint16_t logPort = 6318;    // 0: any free port
  std::string packageRoot = DefaultPackageRoot();
  std::string codepage;  // empty: the locale's (on Windows the system's) ANSI code page

  // Limits that keep one client or a full disk from taking the server down.
  uint64_t maxConnections = 10000;              // open connections of each service, >= 1
  uint64_t maxQueryBytes = 16 * idx::kMiB;      // bytes of one query request, >= 1
  uint64_t maxRequestMemory = 512 * idx::kMiB;  // memory the requests in progress hold together, >= 1
  uint64_t maxUploadBytes = 256 * idx::kMiB;    // bytes of one uploaded log, 1 to 2147483647
  uint64_t minFreeBytes = idx::kGiB;            // free space an upload must leave on the Log/ disk
  uint64_t drainSeconds = 10;                   // how long a headless stop lets requests finish, <= 86400
  // How long a headless stop goes on listening and serving as before once
  // /healthz says 503, within drainSeconds: a balancer's health checks take
  // the instance out before its listening sockets close. 0: none.
  uint64_t drainListenMs = 0;
  // A client's share: timeouts in seconds (0: none) and connections per
  // client address (0: no limit). See the README for why these defaults.
  uint64_t idleTimeout = 300;     // from a connection's accept or last request to its next
  uint64_t requestTimeout = 300;  // from a request's first byte to its last
  uint64_t sendTimeout = 60;      // one send of a reply that the client takes nothing of
  uint64_t maxConnectionsPerAddress = 1000;
  uint64_t maxCatalogBytes = 0;    // largest catalog file loaded, >= 1; 0: the physical memory
  uint64_t threads = 0;            // event loops of each service, <= 256; 0: one per processor
  std::string io = "auto";         // the loops' I/O on Linux: "auto", "epoll" or "io_uring"
  uint64_t consoleLines = 100000;  // lines the window's console keeps (oldest dropped); 0: all
  std::string console = "full";    // "full": every query and answer on the console; "none": not them
  std::string accessLog;           // a file for one line a request; empty: none
  std::string errorLog;            // a file for the operator's lines (see OperatorLog); empty: none
  // The query capture (CaptureLog): a file for one query in captureEvery
  // (>= 1), it and its .1 holding at most captureMaxBytes. Empty: none.
  std::string capture;
  uint64_t captureEvery = 10000;
  uint64_t captureMaxBytes = 64 * idx::kMiB;
  std::string workingDirectory;  // the folder to serve from (catalogs, Log/); empty: the current one
  std::string catalogs;          // the catalogs' folder or root (CatalogSource.h); empty: the working one
  bool strictCatalogs = false;   // refuse at start, as at reload, a set the checker finds errors in
  std::string seedCatalogs;      // catalogs a start copies into an empty catalogs root; empty: none
  std::string metricsAddress;    // --metrics: the metrics and health endpoint; empty: none
  uint16_t metricsPort = 0;

  // Behind a load balancer: every connection to both services begins with a
  // PROXY header (version 1 or 2) naming the real client.
  bool proxyProtocol = false;
  std::string proxyFrom;  // the peers PROXY headers are taken from (net/ProxyTrust.h); empty: none
};

// A command line that cannot be used; its message says why.
using UsageError = idx::UsageError;

// Parses argv[1..]. Throws UsageError.
Options ParseOptions(const std::vector<std::string>& args);

// The usage of `program`; without a window it offers no --headless, which
// ParseOptions still accepts (and a program without a window ignores), so
// that one command line serves both programs.
std::string UsageText(const std::string& program, bool window);

}  // namespace shell
