// IndexServer: the server's process-wide state and its start-up, reload and
// shutdown sequences, shared by the window and the headless program: the
// five catalogs, the console log, the query server and the log upload
// server.
// Thread safety: Start, RequestReload and Stop are called on the main
// thread; the services and the reload run on their own threads between
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ServerRuntime.h"  // the host's net::Server
#include "index/CodePage.h"
#include "index/FileSizer.h"
#include "index/PlatformCatalog.h"
#include "net/HttpEndpoint.h"
#include "net/LogService.h"
#include "net/QueryService.h"
#include "shell/AccessLog.h"
#include "shell/AsyncConsole.h"
#include "shell/CaptureLog.h"
#include "shell/CatalogReloader.h"
#include "shell/CatalogSource.h"
#include "shell/ConsoleLog.h"
#include "shell/Metrics.h"
#include "shell/OperatorLog.h"
#include "shell/Options.h"
#include "shell/StatusReporter.h"

namespace shell {

// A service that could not listen. what() is the bind error's message as
// it has always been shown (the window's box, the first line on standard
// error); Detail() is the line standard error adds: the service, its
// address and port and the system's reason, e.g. "query service: cannot
// listen on 10.99.99.99:6319: Cannot assign requested address".
class ListenError : public idx::Error {
 public:
  ListenError(const std::string& message, std::string detail) : Error(message), detail_(std::move(detail)) {}
  const std::string& Detail() const { return detail_; }

 private:
  std::string detail_;
};

class IndexServer {
 public:
  // `ansi` and `view` must outlive the server. `headless`: a failed reload
  // is told on standard error too, where a daemon's operator looks. The
  // catalogs are read through `env`, which must outlive the server too.
  IndexServer(Options options, const idx::CodePage& ansi, ConsoleView& view, bool headless = false,
              idx::Env& env = idx::Env::Default());
  ~IndexServer();

  // The start-up sequence: load the five catalogs (package list, then index,
  // per key), create the console log, start queryServer, then logServer,
  // then show "启动侦听...". `loaded` (if given) runs once the catalogs are
  // loaded, before any service starts. An error skips the remaining steps
  // and is thrown; whatever was started keeps running. A catalog error
  // whose message does not name its file (malformed text) is written to
  // standard error with the file and line before it is thrown; a service
  // that cannot listen throws ListenError.
  // The loaded catalogs are checked (idx::CatalogChecker, archives aside)
  // and served whatever the check finds; standard error shows the first
  // findings, one "catalog check: <finding>" line each, and how many more
  // there are. It shows a warning too when Log/ is missing or not writable
  // (LogFolderProblem): every upload will be refused then.
  // Under a service manager (see ServiceManager.h) the sequence ends by
  // telling it the server is ready, with the status line, which is kept up
  // to date from then on until the stop. A service that the service manager
  // handed a listening socket to ("query", "log") serves on it and ignores
  // the bind address and its port; the other one binds as the options say.
  void Start(const std::function<void()>& loaded = {});

  // Start as a window runs it: `loaded` runs once, when the catalogs are
  // loaded or when start-up fails before that, and an error goes to
  // `showError` (the window's stop box) instead of being thrown, after which
  // the window runs with whatever was started. True when every step ran.
  bool StartShowingErrors(const std::function<void()>& loaded,
                          const std::function<void(const char* message)>& showError);

  // Loads the five catalogs afresh from the working directory on a thread of
  // its own, and serves them once every file has loaded and the checker
  // finds no error in them: queries read from then on are answered from the
  // new set, those already read finish on the old one, which is freed when
  // the last of them ends. When a file cannot be loaded or the checker finds
  // an error, the old set goes on serving and the console shows
  // "catalog reload failed: <the error>", which names the file (and for
  // malformed text the line: idx::FileError::Located; for the checker's
  // error its first one, "<file>:<line>: error: <text>", and how many more
  // there are; standard error too, when headless); a reload that succeeds
  // shows "catalogs reloaded: <n> lines in <s> s". One reload runs at a
  // time; a request during one starts one more after it. The service
  // manager hears RELOADING=1, and READY=1 with the status line when the
  // reload has ended either way, unless the server stops meanwhile: a stop
  // abandons the reload (see Stop). Does nothing before Start has created
  // the query service.
  void RequestReload();

  // Opens the access log (--access-log) and the query capture (--capture)
  // anew by their names before their next writes, as log rotation asks with
  // SIGUSR1. Main thread, after Start.
  void ReopenLogs();

  // The shutdown sequence: a reload in progress is abandoned (nothing of it
  // is served, its half-loaded set is freed, one asked for after it is
  // dropped), the service manager hears that the server stops and nothing
  // after that, the console stops waiting for its output (see
  // ConsoleView::StopWaiting), then stop queryServer, then logServer. Each
  // stop returns when its connection threads have ended; then the abandoned
  // reload's end is waited for (a few milliseconds: it gives up between
  // pieces of a file). `whileWaiting` runs on the calling thread meanwhile
  // (the window keeps carrying out console appends there).
  void Stop(const std::function<void()>& whileWaiting = {});

  // The graceful stop, then the shutdown sequence. A reload in progress is
  // abandoned at once and /healthz says 503; for --drain-listen-ms (at most
  // until `deadline`) both servers go on listening and serving as before,
  // so that a balancer's health checks can take the server out of rotation
  // first. Then both servers stop listening (then the service
  // manager hears that the server stops), but serve the connections the system had already queued; a
  // request whose first byte has arrived is finished and answered, an
  // upload stored; idle connections are closed at once, new ones that stay
  // silent once their grace is over (see net::TcpServer::BeginDrain). This
  // lasts until every connection has ended, `deadline` has passed, or
  // `stopNow`, asked every few milliseconds meanwhile, says to stop at once;
  // then Stop.
  void Drain(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopNow);

  // The service manager's status line: what the server holds and has done,
  // e.g. "120456 catalog lines; 7 queries answered; 2 uploads stored, 0
  // refused", and after a reload "; last reload 2026-03-01 10:42:00 done"
  // (or "... failed: <the error>", or "; reloading since <time>" while one
  // runs). Any thread, once Start has created the services.
  std::string StatusText() const;

 private:
  // One reload, on the reloader's thread.
  void Reload(const std::atomic<bool>& abandon);
  void SetReloadStatus(std::string text);
  // A reload's result, once: headless on standard error (and the operator
  // log's sinks), never also on the console; with a window, in its console.
  void TellReloadResult(OperatorSeverity severity, const std::string& line);
  // Records in a catalogs root what is served; a failure is told, not thrown.
  void RecordServed(const CatalogSource::Resolved& resolved, bool loaded, const std::string& reason);
  // The start-up summary on standard error, once both services listen.
  void TellStarted(bool queryHanded, bool logHanded);
  void TellStopping();
  // Starts the metrics endpoint (--metrics). Throws ListenError.
  void StartMetrics();
  void PokeStatus();

  Options options_;
  const CatalogSource source_;  // where the catalogs are loaded from (--catalogs)
  const idx::CodePage& ansi_;
  ConsoleView& view_;
  const bool headless_;
  idx::Env& env_;                   // the catalogs' files
  const idx::LoadControl load_;     // for every catalog load
  const uint64_t descriptorLimit_;  // raised to the hard limit; 0: none
  // What both services' connections may hold together under that limit.
  net::ConnectionSlots slots_;
  idx::StatFileSizer sizer_;
  std::unique_ptr<ConsoleLog> console_;
  // Writes the console's blocks on a thread of its own: whoever shows a
  // block (a connection's loop above all) never waits for the console.
  std::unique_ptr<AsyncConsole> writer_;
  std::unique_ptr<AccessLog> access_;        // --access-log; used by the services
  std::unique_ptr<CaptureLog> capture_;      // --capture; used by the query service
  std::unique_ptr<Metrics> metrics_;         // --metrics; used by the services and the runtimes
  std::unique_ptr<net::BothSinks> sinks_;    // what the services tell: access_ and metrics_
  std::unique_ptr<net::HttpEndpoint> http_;  // --metrics: /metrics and /healthz
  // What GET /healthz says: loading (503) until both services listen, then
  // serving (200), draining (503) from the drain's start on.
  enum Health { kLoading, kServing, kDraining };
  std::atomic<Health> health_{kLoading};
  std::unique_ptr<net::QueryService> queries_;  // owns the catalogs being served
  std::unique_ptr<net::LogService> logs_;
  std::atomic<int64_t> catalogLines_{0};  // in the catalogs being served
  bool stopping_ = false;                 // main thread only: the stop was told
  mutable std::mutex reloadMu_;
  std::string reloadStatus_;  // guarded by reloadMu_: the status line's part on reloads
  // Both use the services, the console and each other: destroyed before
  // them, the reloader first.
  std::unique_ptr<StatusReporter> status_;
  std::unique_ptr<CatalogReloader> reloader_;

 public:
  // Declared after everything their connection threads use (the catalogs,
  // the console, the services), so they are destroyed, and their threads
  // joined, first even when nothing stopped them before; the query server
  // last of all, so that it also goes first, as in Stop.
  net::Server metricsServer;  // --metrics; stopped last, so that the health check sees the drain
  net::Server logServer;      // the log upload service
  net::Server queryServer;    // the query service
};

// What a catalog load may take, as the options say: files up to
// --max-catalog-bytes, by default up to the physical memory (a larger one
// could never be held).
idx::LoadControl CatalogLoadControl(const Options& options);

// The name of the catalog generation in `catalogDir`, the folder the
// catalogs are loaded from: its own name, or empty for the working
// directory itself ("" or "."), which is no generation of its own.
std::string CatalogGenerationName(const std::string& catalogDir);

// What standard error shows of a start-up error: its message, and for a
// ListenError its detail on a line of its own.
std::string StartErrorText(const std::exception& e);

// The message box text of an error: the message, with "." appended when its
// last character orders after ".".
std::string ErrorBoxText(const std::string& message);

// The executable's file name without its folder: what the program calls
// itself in messages.
std::string ProgramName(const std::string& argv0);

// The application title: the executable's file name without its folder and
// without everything from its first "." on, every character after the first
// in lower case by Unicode's simple per-code-unit mapping (whatever the
// locale), the first kept as it is: "indexserver" gives "indexserver",
// "IndexServer.exe" gives "Indexserver".
std::string ApplicationTitle(const std::string& argv0);

}  // namespace shell
