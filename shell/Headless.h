// RunHeadless: the server without a window. The console goes to standard
// output. SIGINT or SIGTERM while the catalogs load ends the process at
// once with status 128 + the signal's number, and no service starts (see
// StopSignals); after that, it stops gracefully (IndexServer::Drain) for up
// to --drain-seconds, or until a second SIGINT or SIGTERM, then runs the
// shutdown sequence and ends the program with status 0. SIGHUP reloads the
// catalogs (see IndexServer::RequestReload). A start-up error is printed
// to standard error, whatever was started is stopped, and the status is 1:
// a daemon that serves nothing should say so.
//
// With --working-directory, the process serves from that folder; with
// --error-log, the operator's lines (see OperatorLog) also go to that file
// from the start on. Either failing is a start-up error.
//
// A service wrapper (the Windows service) follows the run through `hooks`
// and asks for stops and reloads with StopSignals::Ask, as the signals do.
// Thread safety: call once, on the main thread (the wrapper's service
// thread), before any other thread of the server exists (it blocks SIGINT,
// SIGTERM and SIGHUP for every thread it starts). The hooks run on that
// thread.
#pragma once

#include <functional>
#include <string>

#include "index/CodePage.h"
#include "shell/ConsoleView.h"
#include "shell/Options.h"

namespace shell {

struct HeadlessHooks {
  // Where the console goes instead of standard output (a service has none);
  // must outlive the run.
  ConsoleView* view = nullptr;
  // Both services listen.
  std::function<void()> serving;
  // A stop was taken: the drain begins, for at most `drainSeconds`.
  std::function<void()> stopping;
  // The run failed with `reason` (also told to the operator) and ends with
  // status 1: at start-up, when `catalogsLoaded` says whether it came after
  // the catalogs had loaded (a service that could not listen) or before (a
  // catalog, the error log, the working folder); or, rarely, because the
  // requests could not be watched or a stop failed.
  std::function<void(const std::string& reason, bool catalogsLoaded)> startFailed;
};

int RunHeadless(const Options& options, const idx::CodePage& ansi, const HeadlessHooks& hooks = {});

}  // namespace shell
