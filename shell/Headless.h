// RunHeadless: the server without a window. The console goes to standard
// output. SIGINT or SIGTERM while the catalogs load ends the process at
// once with status 128 + the signal's number, and no service starts (see
// StopSignals); after that, it stops gracefully (IndexServer::Drain) for up
// to --drain-seconds, or until a second SIGINT or SIGTERM, then runs the
// shutdown sequence and ends the program with status 0. SIGHUP reloads the
// catalogs (see IndexServer::RequestReload). A start-up error is printed
// to standard error, whatever was started is stopped, and the status is 1:
// a daemon that serves nothing should say so.
// Thread safety: call once, on the main thread, before any other thread
// exists (it blocks SIGINT, SIGTERM and SIGHUP for every thread it starts).
#pragma once

#include "index/CodePage.h"
#include "shell/Options.h"

namespace shell {

int RunHeadless(const Options& options, const idx::CodePage& ansi);

}  // namespace shell
