/*
 * Builds the server's option table. ServerCommandLine binds each option to a field of the given
 * Options, and its help texts take their defaults from a default-constructed Options. ParseOptions
 * binds the table to a fresh Options, parses, and then rejects leftover operands and option pairs
 * that no single option's check can see. UsageText builds the same table against a throwaway
 * Options only to print its help.
 */
#include "shell/Options.h"

#include "net/ProxyTrust.h"

#include "index/CodePage.h"
#include "net/LogService.h"
#include "shell/Metrics.h"

namespace shell {
namespace {

// A stop that waited longer would be no drain but a hang; the bound also
// keeps deadline arithmetic far from overflow.
constexpr uint64_t kMaxDrainSeconds = 86400;

// The server's options, bound to the fields of `o`. The help texts name the
// defaults, taken from a default Options so that they cannot drift apart.
// Without `headless`, --headless is not declared.
idx::CommandLine ServerCommandLine(Options& o, bool headless = true) {
  // Options' member initializers are the defaults, so a help text that quotes a field of d shows
  // what an unset option holds; codepage and max-catalog-bytes describe their defaults in words
  // instead.
  const Options d;
  // Help texts show byte defaults as idx::FormatByteCount renders them, not as raw numbers.
  const auto bytes = [](uint64_t n) { return idx::FormatByteCount(n); };
  idx::CommandLine cl;
  // UsageText passes false for a program without a window, which hides the option. ParseOptions
  // always uses the default true, so --headless is accepted either way and bound to o.headless.
  if (headless) cl.Flag("headless", o.headless, HeadlessHelp());
  cl.Address(
      "bind", o.bind,
      "IPv4 or IPv6 address to listen on (default " + d.bind + ";\n:: is every IPv4 and IPv6 address)");
  cl.ListenPort("query-port", o.queryPort,
                "query service port (default " + std::to_string(d.queryPort) + ";\n0: any free port)");
  cl.ListenPort("log-port", o.logPort,
                "log upload service port (default " + std::to_string(d.logPort) + ";\n0: any free port)");
  cl.Directory("package-root", o.packageRoot,
               "folder of the package archives\n(default " + d.packageRoot + ")");
  cl.CodePageName("codepage", o.codepage,
                  "code page of answers and unmarked catalogs, an\n"
                  "iconv name such as GBK, CP1252 or UTF-8, or a\n"
                  "Windows code page number such as 936, 1252 or\n"
                  "65001 (default: the Windows code page of the\n"
                  "locale's language)",
                  idx::CheckCodePageName);
  // The range 1 to idx::kNoLimit rejects 0 here, unlike the options further down whose 0 means no
  // limit.
  cl.Count("max-connections", o.maxConnections, 1, idx::kNoLimit,
           "open connections per service (default " + std::to_string(d.maxConnections) + ")");
  cl.ByteCount("max-query-bytes", o.maxQueryBytes, 1, idx::kNoLimit,
               "longest query request (default " + bytes(d.maxQueryBytes) + ")");
  cl.ByteCount(
      "max-request-memory", o.maxRequestMemory, 1, idx::kNoLimit,
      "memory the requests in progress may hold together\n(default " + bytes(d.maxRequestMemory) + ")");
  // A block's length is a 32-bit count on the wire: no upload can be longer.
  cl.ByteCount("max-upload-bytes", o.maxUploadBytes, 1, net::UploadLimits::kMaxUploadBytes,
               "longest uploaded log (default " + bytes(d.maxUploadBytes) + ",\nat most " +
                   std::to_string(net::UploadLimits::kMaxUploadBytes) + ")");
  // Minimum 0, unlike the byte limits above: an upload may then be allowed to leave no free space
  // at all.
  cl.ByteCount("min-free-bytes", o.minFreeBytes, 0, idx::kNoLimit,
               "free disk space an upload must leave in Log/\n(default " + bytes(d.minFreeBytes) + ")");
  // Bounded by kMaxDrainSeconds (86400, one day). 0 is accepted and gives a stop no time for
  // requests in progress.
  cl.Count("drain-seconds", o.drainSeconds, 0, kMaxDrainSeconds,
           "seconds a headless stop lets requests in progress\nfinish (default " +
               std::to_string(d.drainSeconds) + ")");
  // The same one-day bound in milliseconds: 86400 × 1000 = 86,400,000.
  cl.Count("drain-listen-ms", o.drainListenMs, 0, kMaxDrainSeconds * 1000,
           "milliseconds a headless stop goes on listening and\n"
           "serving once /healthz says 503, so that a balancer's\n"
           "health checks take the server out before it stops\n"
           "listening; part of --drain-seconds (default " +
               std::to_string(d.drainListenMs) + ")");
  // The three timeouts share the one-day bound. 0 passes the range check and, as their help says,
  // turns the timeout off.
  cl.Count("idle-timeout", o.idleTimeout, 0, kMaxDrainSeconds,
           "seconds a connection may wait for its next request\n(0: no limit; default " +
               std::to_string(d.idleTimeout) + ")");
  cl.Count("request-timeout", o.requestTimeout, 0, kMaxDrainSeconds,
           "seconds a request may take to arrive, from its first\nbyte to its last (0: no limit; default " +
               std::to_string(d.requestTimeout) + ")");
  cl.Count("send-timeout", o.sendTimeout, 0, kMaxDrainSeconds,
           "seconds a reply may wait for the client to take\nany of it (0: no limit; default " +
               std::to_string(d.sendTimeout) + ")");
  cl.Count("max-connections-per-address", o.maxConnectionsPerAddress, 0, idx::kNoLimit,
           "open connections per client address and service\n(0: no limit, for a balancer without the PROXY\n"
           "protocol; default " +
               std::to_string(d.maxConnectionsPerAddress) + ")");
  // The range starts at 1, so the field's default 0 (the physical memory) is reachable only by
  // leaving the option out. That is also why the help states this default in words.
  cl.ByteCount("max-catalog-bytes", o.maxCatalogBytes, 1, idx::kNoLimit,
               "largest catalog file loaded; a larger one fails the\n"
               "load before it is read (default: the machine's\n"
               "physical memory)");
  cl.Choice("console", o.console, {"full", "none"},
            "full: every query and answer on the console\n(default); none: only the start line, reloads\nand "
            "errors");
  cl.File("access-log", o.accessLog,
          "append one line per query and upload to FILE;\nSIGUSR1 opens it anew (after a rotation)");
  cl.File(
      "capture", o.capture,
      "append one query in --capture-every (its UTC hour,\nkey and device lines) to FILE, for indexcatalog\n"
      "replay; SIGUSR1 opens it anew (after a rotation)");
  // At least 1. With the default 10000, one query in ten thousand is written.
  cl.Count("capture-every", o.captureEvery, 1, idx::kNoLimit,
           "capture one query in N (default " + std::to_string(d.captureEvery) +
               ":\nat 1000 queries a second of 14 KB, about 5 MB\nan hour)");
  // The 64 KiB floor keeps FILE at 32 KiB or more before it becomes FILE.1 at half the total. With
  // the default 64 MiB, it rotates at 32 MiB.
  cl.ByteCount(
      "capture-max-bytes", o.captureMaxBytes, 64 * idx::kKiB, idx::kNoLimit,
      "most the capture FILE and FILE.1 hold together: at\nhalf of it FILE becomes FILE.1 (default " +
          bytes(d.captureMaxBytes) + ")");
  cl.File("error-log", o.errorLog,
          "append the start, the stop, reloads, refusals,\nwarnings and errors to FILE, with the time");
  cl.Directory("working-directory", o.workingDirectory,
               "serve from DIR: its catalogs, its Log/ folder\n(default: the current folder)");
  cl.Directory("catalogs", o.catalogs,
               "load the catalogs from DIR: its ten files, or, when it\n"
               "holds a `current` pointer, the generation it names\n"
               "(indexcatalog deploy; default: the working folder)");
  cl.Directory("seed-catalogs", o.seedCatalogs,
               "when the catalogs folder is missing or holds no\n"
               "catalogs yet, make it a catalogs root whose first\n"
               "generation is a copy of DIR's ten files (an\n"
               "installer's examples); catalogs already there are\n"
               "never touched");
  cl.Flag("strict-catalogs", o.strictCatalogs,
          "refuse to start on catalogs the check finds errors in,\n"
          "as a reload refuses them (default: served, the\n"
          "findings on standard error)");
  cl.AddressPort(
      "metrics", o.metricsAddress, o.metricsPort,
      "serve GET /metrics (Prometheus text) and GET /healthz\n(200 serving, 503 loading or draining) over "
      "HTTP\non ADDR:PORT ([ADDR]:PORT for IPv6; default: none)");
  cl.Count("console-lines", o.consoleLines, 0, idx::kNoLimit,
           "lines the window's console keeps, the oldest dropped\n(0: all; default " +
               std::to_string(d.consoleLines) + ")");
  // The range is 0 to 256. The help writes the default as a literal 0, matching Options::threads.
  cl.Count("threads", o.threads, 0, 256,
           "event loop threads of each service (0: one per\nprocessor; default 0)");
  cl.Choice(
      "io", o.io, {"auto", "epoll", "io_uring"},
      "how the event loops do their I/O on Linux: io_uring\n(batches many connections' calls into one), "
      "epoll,\nor auto (default): io_uring where the system allows\nit, else epoll");
  // The check only runs net::ProxyTrust::Parse on the list and discards the result; o.proxyFrom
  // keeps the text as given.
  cl.Text("proxy-from", o.proxyFrom, "CIDR,...",
          "connections from these addresses (a load balancer's)\n"
          "begin with a PROXY header naming the client; other\n"
          "peers are served as their own address. Safer than\n"
          "--proxy-protocol, which takes a header from anyone",
          [](const std::string& list) { net::ProxyTrust::Parse(list); });
  cl.Flag("proxy-protocol", o.proxyProtocol,
          "every connection begins with a PROXY header (version\n"
          "1 or 2) from a load balancer, whose client address\n"
          "names the client; connections without one are closed");
  cl.Flag("check", o.check,
          "load and check the catalogs, Log/ and the package\n"
          "root as a start would, print what is found and\n"
          "exit, listening on no port: status 0 when no error\n"
          "is found, 1 otherwise");
  // 'h' gives -h as a short form; no other option here has one.
  cl.Flag("help", o.help, "this text", 'h');
  cl.Flag("version", o.version, "the program's version");
  return cl;
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  // Options are bound by reference to o, so parsing fills o in place. Parse returns the arguments
  // that were not options.
  const std::vector<std::string> operands = ServerCommandLine(o).Parse(args);
  // Any operand is an error, and only the first one is named: for "a b" the message cites 'a'.
  if (!operands.empty()) throw UsageError("unexpected argument '" + operands.front() + "'");
  // This is checked after parsing because each option's own check sees only its own value.
  // --proxy-protocol together with a non-empty --proxy-from is refused whatever their order on the
  // command line.
  if (o.proxyProtocol && !o.proxyFrom.empty()) {
    throw UsageError("--proxy-protocol takes a header from every peer, --proxy-from from some: give one");
  }
  // A build without metrics still declares --metrics, so giving it fails here with a usage error
  // instead of being ignored.
  if (!o.metricsAddress.empty() && !MetricsBuiltIn())
    throw UsageError("--metrics: this build has no metrics");
  return o;
}

std::string UsageText(const std::string& program, bool window) {
  // This exists only so the table can be built. The help texts take their defaults from
  // ServerCommandLine's own default Options, not from this one.
  Options unused;
  return "Usage: " + program +
         " [options]\n"
         "Serves driver-update queries (TCP, default port 6319) and stores uploaded\n"
         "client logs (TCP, default port 6318) from the catalogs in the working\n"
         "directory; uploaded logs go to its Log/ folder, which must exist.\n"
         "\n" +
         ServerCommandLine(unused, window).Help();
}

}  // namespace shell
