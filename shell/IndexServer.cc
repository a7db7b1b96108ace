#include "shell/IndexServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/CommandLine.h"
#include "base/FilePath.h"
#include "base/LocalTime.h"
#include "base/Process.h"
#include "base/Unicode.h"
#include "index/CatalogChecker.h"
#include "index/TextRules.h"
#include "net/Listener.h"
#include "shell/OperatorLog.h"
#include "shell/ServiceManager.h"

namespace shell {
namespace {

// How often a stop that goes on listening (--drain-listen-ms) asks whether
// to stop at once.
constexpr std::chrono::milliseconds kListenGraceSlice{5};

int64_t LineCount(const idx::Catalogs& catalogs) {
  int64_t lines = 0;
  for (size_t i = 0; i < idx::kPlatformKeys.size(); ++i) {
    const idx::PlatformCatalog& catalog = catalogs.At(static_cast<int>(i));
    lines += catalog.packages.Count() + catalog.index.Count();
  }
  return lines;
}

// The local time as the status line shows it: "2026-03-01 10:42:00".
std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = idx::LocalTime(now);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The generation a served set is labelled with in the metrics: a root's
// generation, or a plain folder's own name ("" for the working directory).
std::string GenerationLabel(const CatalogSource::Resolved& resolved) {
  return resolved.generation.empty() ? CatalogGenerationName(resolved.folder) : resolved.generation;
}

std::shared_ptr<const idx::Catalogs> LoadCatalogs(const std::string& folder, const idx::CodePage& ansi,
                                                  idx::Env& env, const idx::LoadControl& control) {
  auto catalogs = std::make_shared<idx::Catalogs>();
  catalogs->LoadAll(folder, ansi, env, control);
  return catalogs;
}

// What start-up and a reload keep of the checker's findings on a loaded set:
// the first kShown of them as lines, and the first error's line.
class KeptFindings final : public idx::CheckReport {
 public:
  // As many as a glance at the journal takes in; --check lists them all.
  static constexpr size_t kShown = 20;

  void OnCatalog(const idx::CatalogSummary&) override {}
  void OnFinding(const idx::Finding& finding) override {
    if (shown.size() < kShown) {
      shown.push_back(idx::FormatFinding(finding));
    } else {
      ++notShown;
    }
    if (finding.severity == idx::Severity::kError && firstError.empty()) {
      firstError = idx::FormatFinding(finding);
    }
  }

  std::vector<std::string> shown;
  int64_t notShown = 0;
  std::string firstError;  // empty: none
};

// Runs the checker's rules on `catalogs`, loaded from `folder`, into `kept`, without the archive check
// (archives come and go while the server runs, and a missing one is answered with -1). Its number of errors.
// Ends in idx::LoadCancelled once `abandon` (if given) reads true.
int64_t CheckLoaded(const idx::Catalogs& catalogs, const std::string& folder, const idx::CodePage& ansi,
                    KeptFindings& kept, const std::atomic<bool>* abandon = nullptr) {
  idx::CatalogChecker checker(ansi, kept);
  if (abandon != nullptr) checker.AbandonWhen(*abandon);
  checker.CheckCatalogs(catalogs, idx::FullPath(folder));
  return checker.Totals().errors;
}

std::string Plural(int64_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Starts `server` on the bind address and `port` as the options say. A
// bind failure is thrown as ListenError, naming `service`.
void StartListening(net::Server& server, const char* service, const std::string& address, uint16_t port,
                    const net::SessionFactory& sessions) {
  try {
    server.Start(address, port, sessions);
  } catch (const net::BindError& e) {
    throw ListenError(e.what(), std::string(service) + " service: cannot listen on " + address + ":" +
                                    std::to_string(port) + ": " + idx::SystemReason(e.SystemError()));
  }
}

}  // namespace

idx::LoadControl CatalogLoadControl(const Options& options) {
  idx::LoadControl control;
  control.maxFileBytes = options.maxCatalogBytes;
  if (control.maxFileBytes == 0) control.maxFileBytes = idx::PhysicalMemoryBytes();
  if (control.maxFileBytes == 0) control.maxFileBytes = idx::kNoLimit;  // not told: no limit
  return control;
}

namespace {

// Shows nothing: the queries' console with --console none.
class NoConsole final : public net::ConsoleSink {
 public:
  void Append(const idx::TextList&) override {}
};

// Descriptors kept free of connections: catalog files for a reload, the
// files of uploads in progress, the console, the loops' own handles.
constexpr uint64_t kDescriptorReserve = 256;
// The metrics endpoint. A scrape or a health check is one small request
// answered at once, so its connections get limits of their own, far tighter
// than the services' (whose timeouts are minutes): a client that holds its
// connections, silent or trickling, must not make the health check fail,
// or a balancer takes every instance out of rotation.
// Connections it holds at once: scrapers and health checks, a few of each.
constexpr size_t kMetricsConnections = 64;
// Connections one client address may hold: a Prometheus server or a
// balancer uses one or two at a time; four leave room for a scrape and
// checks that overlap, and one address can hold a sixteenth of the slots.
constexpr size_t kMetricsPerAddress = 4;
// A request head must be whole this long after its first byte: a head is a
// few hundred bytes that every scraper and balancer sends in one packet;
// two seconds still cover a lost packet's retransmission or two.
constexpr std::chrono::milliseconds kMetricsHeadTimeout{2000};
// A connection waits this long for its next request, from its accept (one
// that sends nothing) or from its last reply (an idle keep-alive): a
// balancer sends its check as soon as it connects, and scrapes come 15 s or
// more apart, so only a connection nobody uses waits that long.
constexpr std::chrono::milliseconds kMetricsIdleTimeout{5000};
// A reply the client takes nothing of for this long is abandoned: the
// largest, /metrics, is tens of KB, which any reader takes at once.
constexpr std::chrono::milliseconds kMetricsSendTimeout{5000};
// Past the 64, a reserve (net::LoopServer::SetReserve): connections from
// addresses that hold none, each closed after its first reply and at the
// latest kMetricsReserveDeadline after its accept, so that a health check
// is answered while clients hold every ordinary slot. Eight take the
// checks of a few balancers at once (each is over in a millisecond or so).
constexpr size_t kMetricsReserve = 8;
// A check is answered within milliseconds, and balancers give up on one
// after a second or two; one second frees a slot that a client holds
// without a request soon, and makes it open its connection anew each time.
constexpr std::chrono::milliseconds kMetricsReserveDeadline{1000};

// The connections both services may hold together under the descriptor
// limit (0: none), the reserve left free.
size_t ConnectionSlotCount(uint64_t descriptorLimit) {
  if (descriptorLimit == 0) return SIZE_MAX;
  return static_cast<size_t>(descriptorLimit > 2 * kDescriptorReserve ? descriptorLimit - kDescriptorReserve
                                                                      : descriptorLimit / 2);
}

std::string CatalogLinesText(const idx::Catalogs& catalogs) {
  std::string text;
  int64_t all = 0;
  for (size_t i = 0; i < idx::kPlatformKeys.size(); ++i) {
    const idx::PlatformCatalog& catalog = catalogs.At(static_cast<int>(i));
    const int64_t lines = catalog.packages.Count() + catalog.index.Count();
    all += lines;
    text += (i == 0 ? "" : ", ") + idx::ToUtf8(catalog.key) + " " + std::to_string(lines);
  }
  return text + " (" + std::to_string(all) + " in all)";
}

}  // namespace

IndexServer::IndexServer(Options options, const idx::CodePage& ansi, ConsoleView& view, bool headless,
                         idx::Env& env)
    : options_(std::move(options)),
      source_(options_.catalogs.empty() ? "." : options_.catalogs),
      ansi_(ansi),
      view_(view),
      headless_(headless),
      env_(env),
      load_(CatalogLoadControl(options_)),
      descriptorLimit_(idx::RaiseDescriptorLimit()),
      slots_(ConnectionSlotCount(descriptorLimit_)),
      metricsServer(net::SocketEnv::Default(), kMetricsConnections),
      logServer(net::SocketEnv::Default(), options_.maxConnections, options_.proxyProtocol),
      queryServer(net::SocketEnv::Default(), options_.maxConnections, options_.proxyProtocol) {
  const net::ConnectionTimeouts timeouts{std::chrono::seconds(options_.idleTimeout),
                                         std::chrono::seconds(options_.requestTimeout),
                                         std::chrono::seconds(options_.sendTimeout)};
  for (net::Server* server : {&logServer, &queryServer}) {
    server->SetLoops(options_.threads);
    server->SetIo(net::IoBackendNamed(options_.io));
    server->ShareSlots(&slots_);
    server->SetTimeouts(timeouts);
    server->SetMaxConnectionsPerAddress(options_.maxConnectionsPerAddress);
    if (!options_.proxyFrom.empty()) server->SetProxyTrust(net::ProxyTrust::Parse(options_.proxyFrom));
  }
  if (!options_.metricsAddress.empty()) {
    metrics_ = std::make_unique<Metrics>(idx::ProgramVersion());
    queryServer.SetRefusalHook([this](const char* reason) { metrics_->ConnectionRefused("query", reason); });
    logServer.SetRefusalHook([this](const char* reason) { metrics_->ConnectionRefused("log", reason); });
    // A scrape or a health check is a request or two now and then: one
    // loop, a few connections, short timeouts (see kMetricsConnections).
    metricsServer.SetLoops(1);
    metricsServer.SetIo(net::IoBackendNamed(options_.io));
    metricsServer.ShareSlots(&slots_);
    metricsServer.SetTimeouts(
        net::ConnectionTimeouts{kMetricsIdleTimeout, kMetricsHeadTimeout, kMetricsSendTimeout});
    metricsServer.SetMaxConnectionsPerAddress(kMetricsPerAddress);
    metricsServer.SetReserve(kMetricsReserve, kMetricsReserveDeadline);
  }
}

IndexServer::~IndexServer() { Stop(); }

void IndexServer::Start(const std::function<void()>& loaded) {
  HandedOverSockets handed = TakeHandedOverSockets();
  const bool queryHanded = handed.query.Valid();
  const bool logHanded = handed.log.Valid();
  // First of all, so that a health check hears "loading" while the
  // catalogs load.
  if (metrics_) StartMetrics();
  std::shared_ptr<const idx::Catalogs> catalogs;
  if (!options_.seedCatalogs.empty()) {
    const std::string seeded = source_.SeedFrom(options_.seedCatalogs);
    if (!seeded.empty()) {
      TellOperator(OperatorSeverity::kInfo, "catalogs root \"" + idx::FullPath(source_.Dir()) +
                                                "\" set up: " + seeded + " copied from \"" +
                                                idx::FullPath(options_.seedCatalogs) + "\"");
    }
  }
  const CatalogSource::Resolved resolved = source_.Resolve();
  try {
    catalogs = LoadCatalogs(resolved.folder, ansi_, env_, load_);
  } catch (const idx::FileError& e) {
    // The window's box and the start-up error show the message as they
    // always have; standard error (the journal) is told where it was found
    // when the message does not say so itself.
    if (e.Located() != e.what()) TellOperator(OperatorSeverity::kError, e.Located());
    throw;
  }
  catalogLines_ = LineCount(*catalogs);
  if (metrics_) metrics_->CatalogsServed(*catalogs, GenerationLabel(resolved));
  {
    // Served all the same, as ever: a record that breaks a query abandons
    // that query only. The operator hears of them where a daemon's
    // operator looks, and never on the console.
    KeptFindings kept;
    const int64_t errors = CheckLoaded(*catalogs, resolved.folder, ansi_, kept);
    if (errors > 0 && options_.strictCatalogs) {
      // A set a reload would refuse is not served at start either.
      const std::string reason = "--strict-catalogs: the catalogs have " + Plural(errors, "error") +
                                 ", the first " + kept.firstError + "; indexserver --check lists them all";
      source_.RecordServed(resolved, false, reason);
      throw idx::Error(reason);
    }
    for (const std::string& line : kept.shown)
      TellOperator(OperatorSeverity::kWarning, "catalog check: " + line);
    if (kept.notShown > 0) {
      TellOperator(OperatorSeverity::kWarning,
                   "catalog check: " + Plural(kept.notShown, "more finding") + "; --check lists them all");
    }
  }
  RecordServed(resolved, true, "");
  if (loaded) loaded();
  console_ = std::make_unique<ConsoleLog>(view_);
  writer_ = std::make_unique<AsyncConsole>(*console_);
  if (!options_.accessLog.empty()) access_ = std::make_unique<AccessLog>(options_.accessLog);
  // With --console none, queries and answers stay off the console (the
  // access log, if any, has them); the start, reloads and errors still show.
  static NoConsole noConsole;
  net::ConsoleSink& queryConsole =
      options_.console == "none" ? static_cast<net::ConsoleSink&>(noConsole) : *writer_;
  queries_ =
      std::make_unique<net::QueryService>(std::move(catalogs), queryConsole, ansi_, options_.packageRoot,
                                          sizer_, options_.maxQueryBytes, options_.maxRequestMemory);
  // A query a broken record abandons is the operator's news whatever else
  // records it: the catalogs need mending.
  queries_->SetAbandonLog([](const std::string& line) { TellOperator(OperatorSeverity::kWarning, line); });
  if (metrics_) {
    sinks_ = std::make_unique<net::BothSinks>(access_.get(), metrics_.get());
  }
  net::AccessSink* const sink = sinks_ ? static_cast<net::AccessSink*>(sinks_.get()) : access_.get();
  queries_->SetAccessLog(sink);
  if (!options_.capture.empty()) {
    capture_ =
        std::make_unique<CaptureLog>(options_.capture, options_.captureEvery, options_.captureMaxBytes);
    queries_->SetCapture(capture_.get());
  }
  // One budget for what the requests of both services and their
  // connections' buffers hold; where addresses tell clients apart (not
  // behind a balancer without the PROXY protocol), each address holds at
  // most its share of it.
  net::RequestMemoryBudget& requestMemory = queries_->RequestMemory();
  if (options_.maxConnectionsPerAddress != 0) {
    requestMemory.SetAddressShare(
        net::RequestMemoryBudget::DefaultAddressShare(options_.maxRequestMemory, options_.maxQueryBytes));
  }
  queryServer.SetMemoryBudget(&requestMemory);
  logServer.SetMemoryBudget(&requestMemory);
  logs_ = std::make_unique<net::LogService>(
      "Log", net::UploadLimits{options_.maxUploadBytes, options_.minFreeBytes}, idx::Env::Default(),
      net::LogService::Clock{},
      [](const std::string& line) { TellOperator(OperatorSeverity::kWarning, line); });
  // The server serves without Log/ (queries need none), but tells why
  // every upload will be refused.
  if (const std::string problem = net::LogFolderProblem("Log"); !problem.empty()) {
    TellOperator(OperatorSeverity::kWarning,
                 "warning: " + idx::FullPath("Log") + " " + problem + "; uploads will be refused");
  }
  logs_->SetAccessLog(sink);
  if (metrics_) {
    metrics_->SetReadings(Metrics::Readings{[this] { return queryServer.LiveConnections(); },
                                            [this] { return logServer.LiveConnections(); },
                                            [this] { return queries_->RequestMemoryInUse(); }});
  }
  // A reload reports on both services.
  reloader_ =
      std::make_unique<CatalogReloader>([this](const std::atomic<bool>& abandon) { Reload(abandon); });
  const net::SessionFactory serveQuery = [this](const std::string& peer) {
    return queries_->NewSession(peer);
  };
  if (handed.query.Valid()) {
    queryServer.Start(std::move(handed.query), serveQuery);
  } else {
    StartListening(queryServer, "query", options_.bind, options_.queryPort, serveQuery);
  }
  const net::SessionFactory serveLog = [this](const std::string& peer) { return logs_->NewSession(peer); };
  if (handed.log.Valid()) {
    logServer.Start(std::move(handed.log), serveLog);
  } else {
    StartListening(logServer, "log", options_.bind, options_.logPort, serveLog);
  }
  // Written at once, not queued: a console that cannot take the start line
  // fails the start, as it always has.
  console_->Append(idx::TextList{u"启动侦听..."});
  health_ = kServing;
  TellStarted(queryHanded, logHanded);
  if (ServiceManagerListens()) {
    std::string status = StatusText();
    NotifyServiceManager(ReadyNotice(status));
    status_ = std::make_unique<StatusReporter>(
        [this] { return StatusText(); },
        [](const std::string& line) { NotifyServiceManager(StatusNotice(line)); }, std::move(status));
  }
}

void IndexServer::StartMetrics() {
  http_ = std::make_unique<net::HttpEndpoint>([this](std::string_view path) {
    net::HttpResponse response;
    if (path == "/metrics") {
      response.contentType = "text/plain; version=0.0.4; charset=utf-8";
      response.body = metrics_->Text();
    } else if (path == "/healthz") {
      const Health health = health_.load();
      response.status = health == kServing ? 200 : 503;
      response.body = health == kServing ? "serving\n" : health == kLoading ? "loading\n" : "draining\n";
    } else {
      response.status = 404;
      response.body = "not found: try /metrics or /healthz\n";
    }
    return response;
  });
  StartListening(metricsServer, "metrics", options_.metricsAddress, options_.metricsPort,
                 [this](const std::string&) { return http_->NewSession(); });
}

bool IndexServer::StartShowingErrors(const std::function<void()>& loaded,
                                     const std::function<void(const char* message)>& showError) {
  bool told = false;
  const auto tell = [&] {
    if (loaded && !told) loaded();
    told = true;
  };
  try {
    Start(tell);
    return true;
  } catch (const std::exception& e) {
    tell();
    if (const auto* listen = dynamic_cast<const ListenError*>(&e)) {
      std::fprintf(stderr, "%s\n", listen->Detail().c_str());
    }
    showError(e.what());
    return false;
  }
}

void IndexServer::RequestReload() {
  if (!reloader_) return;
  try {
    reloader_->Request();
  } catch (const std::exception& e) {  // no thread for it
    TellReloadResult(OperatorSeverity::kError, "catalog reload failed: " + std::string(e.what()));
  }
}

void IndexServer::TellReloadResult(OperatorSeverity severity, const std::string& line) {
  // Once: a daemon's standard output and standard error both go to the
  // journal, and the result is the operator's line; a window shows it in
  // its console.
  if (headless_) {
    TellOperator(severity, line);
    return;
  }
  try {
    writer_->Append(idx::TextList{idx::FromUtf8(line)});
  } catch (const std::exception&) {
    // The console was abandoned by a stop.
  }
}

void IndexServer::Reload(const std::atomic<bool>& abandon) {
  NotifyServiceManager(ReloadingNotice());
  SetReloadStatus("reloading since " + LocalTimeText());
  const auto began = std::chrono::steady_clock::now();
  bool abandoned = false;
  CatalogSource::Resolved resolved;
  try {
    idx::LoadControl control = load_;
    control.cancel = &abandon;
    resolved = source_.Resolve();
    std::shared_ptr<const idx::Catalogs> fresh = LoadCatalogs(resolved.folder, ansi_, env_, control);
    // Loaded only as the stop came: not served either.
    if (abandon.load()) throw idx::LoadCancelled();
    // A set with records that break queries is not served: the old set
    // goes on serving, and the reason names where the first one is.
    KeptFindings kept;
    if (const int64_t errors = CheckLoaded(*fresh, resolved.folder, ansi_, kept, &abandon); errors > 0) {
      throw idx::Error(kept.firstError + (errors > 1 ? "; " + Plural(errors - 1, "more error") : ""));
    }
    const int64_t lines = LineCount(*fresh);
    if (metrics_) metrics_->CatalogsServed(*fresh, GenerationLabel(resolved));
    // The old set goes here, unless queries still hold it.
    queries_->ReplaceCatalogs(std::move(fresh));
    // Gives the freed set's pages back to the system, so that the resident
    // size after a reload is that of one set, not of the two at the peak.
    idx::ReturnFreedMemory();
    catalogLines_ = lines;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
    SetReloadStatus("last reload " + LocalTimeText() + " done");
    if (metrics_) metrics_->ReloadEnded(true);
    RecordServed(resolved, true, "");
    TellReloadResult(OperatorSeverity::kInfo,
                     "catalogs reloaded: " + std::to_string(lines) + " lines in " + seconds + " s");
  } catch (const idx::LoadCancelled&) {
    // The server stops: the half-loaded set is gone and nothing was
    // swapped. The stop is the service manager's news, not this: the
    // console shows it, standard error does not.
    abandoned = true;
    try {
      writer_->Append(idx::TextList{u"catalog reload abandoned: the server stops"});
    } catch (const std::exception&) {
      // The console was abandoned by a stop.
    }
  } catch (const std::exception& e) {  // idx::Error, or no memory for the new set
    const std::string reason = idx::LocatedText(e);
    SetReloadStatus("last reload " + LocalTimeText() + " failed: " + reason);
    if (metrics_) metrics_->ReloadEnded(false);
    RecordServed(resolved, false, reason);
    TellReloadResult(OperatorSeverity::kError, "catalog reload failed: " + reason);
  }
  if (!abandoned) {
    NotifyServiceManager(ReadyNotice(StatusText()));
    PokeStatus();
  }
}

void IndexServer::RecordServed(const CatalogSource::Resolved& resolved, bool loaded,
                               const std::string& reason) {
  if (!source_.RecordServed(resolved, loaded, reason)) {
    TellOperator(OperatorSeverity::kWarning,
                 "cannot record in the catalogs root \"" + idx::FullPath(source_.Dir()) +
                     "\" which generation is served; a roll-out waiting for it will "
                     "time out and go back");
  }
}

void IndexServer::SetReloadStatus(std::string text) {
  {
    std::lock_guard lock(reloadMu_);
    reloadStatus_ = std::move(text);
  }
  PokeStatus();
}

void IndexServer::PokeStatus() {
  // status_ is set before the first reload can be asked for and reset only
  // after the reloader has stopped.
  if (status_) status_->Poke();
}

std::string IndexServer::StatusText() const {
  std::string text = std::to_string(catalogLines_.load()) + " catalog lines; " +
                     std::to_string(queries_->AnsweredQueries()) + " queries answered; " +
                     std::to_string(logs_->StoredUploads()) + " uploads stored, " +
                     std::to_string(logs_->RefusedUploads()) + " refused";
  std::lock_guard lock(reloadMu_);
  if (!reloadStatus_.empty()) text += "; " + reloadStatus_;
  return text;
}

void IndexServer::ReopenLogs() {
  // The writers say when they have reopened their files.
  if (access_) access_->Reopen();
  if (capture_) capture_->Reopen();
  if (!access_ && !capture_) {
    TellOperator(OperatorSeverity::kInfo,
                 "reopen asked for: no access log (--access-log) or capture (--capture) to reopen");
  }
}

std::string CatalogGenerationName(const std::string& catalogDir) {
  std::string dir = catalogDir;
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == idx::kPathSeparator)) dir.pop_back();
  if (dir.empty() || dir == ".") return "";
  return idx::FileName(dir);
}

void IndexServer::TellStarted(bool queryHanded, bool logHanded) {
  // Standard error is the journal under a service manager: what an operator
  // needs to know the server runs as meant, never on the console.
  const auto where = [&](bool handed, const net::Server& server) {
    return (handed ? std::string("a socket handed over") : options_.bind) + ":" +
           std::to_string(server.Port());
  };
  const auto info = [](const std::string& line) { TellOperator(OperatorSeverity::kInfo, line); };
  info("started: version " + std::string(idx::ProgramVersion()) + "; query service on " +
       where(queryHanded, queryServer) + ", log service on " + where(logHanded, logServer));
  if (metrics_) {
    const std::string host = options_.metricsAddress.find(':') == std::string::npos
                                 ? options_.metricsAddress
                                 : "[" + options_.metricsAddress + "]";
    info("started: metrics on http://" + host + ":" + std::to_string(metricsServer.Port()) +
         "/metrics, health on /healthz");
  }
  info("started: connections served by " + queryServer.IoText());
  if (capture_) {
    // The operator sees what is kept of the clients' queries, and where.
    info("started: capturing one query in " + std::to_string(options_.captureEvery) + " to " +
         idx::FullPath(options_.capture) + " (with its .1 at most " +
         idx::FormatByteCount(options_.captureMaxBytes) + ")");
  }
  // Asked for, or left to auto, and refused: the operator may want to let
  // the ring's system calls through (the unit's filter names them).
  if (!queryServer.IoFallback().empty()) {
    TellOperator(OperatorSeverity::kWarning, "warning: io_uring unavailable (" + queryServer.IoFallback() +
                                                 "): the event loops use epoll");
  }
  const std::shared_ptr<const idx::Catalogs> catalogs = queries_->CurrentCatalogs();
  info("started: catalog lines " + CatalogLinesText(*catalogs));
  info("started: code page " + ansi_.Name() + "; package root " + options_.packageRoot +
       "; descriptor limit " +
       (descriptorLimit_ == 0 ? std::string("none") : std::to_string(descriptorLimit_)));
  std::error_code ec;
  if (!std::filesystem::is_directory(options_.packageRoot, ec)) {
    TellOperator(OperatorSeverity::kWarning,
                 "warning: the package root " + options_.packageRoot +
                     " is not a folder here: every archive size is answered as -1");
  }
  if (slots_.Limit() / 2 < options_.maxConnections) {
    TellOperator(OperatorSeverity::kWarning,
                 "warning: the descriptor limit " + std::to_string(descriptorLimit_) +
                     " cannot fit --max-connections " + std::to_string(options_.maxConnections) +
                     " for both services: they hold at most " + std::to_string(slots_.Limit()) +
                     " connections together");
  }
}

void IndexServer::TellStopping() {
  if (!stopping_) NotifyServiceManager(StoppingNotice());
  stopping_ = true;
}

void IndexServer::Drain(std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& stopNow) {
  // A reload would only serve the requests the drain lets finish, and
  // could outlast it.
  if (reloader_) reloader_->Abandon();
  const auto began = std::chrono::steady_clock::now();
  health_ = kDraining;
  // The servers call this between their waits, also while they stop at
  // the deadline. Once the deadline has passed or a stop at once is asked
  // for, the console stops waiting for its output, so that connection
  // threads waiting for it can end; a stop at once also stops both servers,
  // which cuts their drains short.
  bool cut = false;
  const auto watch = [&] {
    if (cut) return;
    const bool late = std::chrono::steady_clock::now() >= deadline;  // the servers stop by themselves
    if (!late && !stopNow()) return;
    cut = true;
    view_.StopWaiting();
    if (!late) {
      queryServer.Stop();
      logServer.Stop();
    }
  };
  // --drain-listen-ms: /healthz says 503 from now on, while both services
  // listen and serve as before until a balancer's health checks can have
  // seen it and sent it no more connections. Closed while the balancer still
  // connects, a listening socket resets whatever handshake completes between
  // its last accept and its close: in TCP mode the balancer has forwarded
  // the client by then and cannot try another instance, so the client sees
  // its connection close unanswered.
  const auto listenUntil = std::min(deadline, began + std::chrono::milliseconds(options_.drainListenMs));
  while (!cut && std::chrono::steady_clock::now() < listenUntil) {
    watch();
    std::this_thread::sleep_for(kListenGraceSlice);
  }
  queryServer.BeginDrain();
  logServer.BeginDrain();
  const size_t open = queryServer.LiveConnections() + logServer.LiveConnections();
  TellStopping();  // once no longer listening
  queryServer.Drain(deadline, watch);
  logServer.Drain(deadline, watch);
  const auto ended = std::chrono::steady_clock::now();
  char took[32];
  std::snprintf(took, sizeof took, "%.2f", std::chrono::duration<double>(ended - began).count());
  TellOperator(OperatorSeverity::kInfo, "stopping: " + std::to_string(open) +
                                            " connections open when the stop began, drained in " + took +
                                            " s" + (cut ? "; what was still unfinished was closed" : ""));
  Stop();
}

void IndexServer::Stop(const std::function<void()>& whileWaiting) {
  if (reloader_) reloader_->Abandon();  // gives up while the services stop
  TellStopping();
  view_.StopWaiting();  // connection threads must not wait for a console nobody reads
  health_ = kDraining;
  queryServer.Stop(whileWaiting);
  logServer.Stop(whileWaiting);
  metricsServer.Stop(whileWaiting);
  // The abandoned reload ends first: it uses the console and the status.
  if (reloader_) reloader_->Stop(whileWaiting);
  status_.reset();
  // What the services and the reload have shown is written out before the
  // stop returns.
  if (writer_) writer_->Close(whileWaiting);
  if (access_) access_->Flush();
  if (capture_) capture_->Flush();
  source_.ForgetServed();
}

std::string StartErrorText(const std::exception& e) {
  std::string text = e.what();
  if (const auto* listen = dynamic_cast<const ListenError*>(&e)) text += "\n" + listen->Detail();
  return text;
}

std::string ErrorBoxText(const std::string& message) {
  const std::u16string text = idx::FromUtf8(message);
  if (!text.empty() && text.back() > u'.') return message + ".";
  return message;
}

std::string ProgramName(const std::string& argv0) { return idx::FileName(argv0); }

std::string ApplicationTitle(const std::string& argv0) {
  std::string name = ProgramName(argv0);
  name = name.substr(0, name.find('.'));
  std::u16string text = idx::FromUtf8(name);
  for (size_t i = 1; i < text.size(); ++i) text[i] = idx::LowerUnit(text[i]);
  return idx::ToUtf8(text);
}

}  // namespace shell
