// RunService: the server as the Windows service "indexserver", for the
// Service Control Manager that started `indexserverd.exe --service`. The
// run is RunHeadless's, with the manager's controls in the signals' places
// (see ServiceStatus): START_PENDING while the catalogs load, RUNNING once
// both services listen, STOP and SHUTDOWN drain for up to --drain-seconds
// under STOP_PENDING, PARAMCHANGE reloads the catalogs, and STOPPED ends it
// with exit code 0, or with a service-specific code when the run failed.
//
// There is no console: the process gives up any it has, and the console's
// lines go nowhere (--access-log records the requests). The operator's
// lines (start, stop, reloads, refusals, warnings, errors) go to the Event
// Log under the source "indexserver", and to --error-log's file.
//
// Thread safety: call once, from main, before any other thread exists.
#pragma once

#include "index/CodePage.h"
#include "shell/Options.h"

namespace shell {

inline constexpr const wchar_t* kServiceName = L"indexserver";

// Returns the process's exit status: 0 after a run the manager saw to its
// end, whatever the run's own; 1 when the process was not started by the
// manager.
int RunService(const Options& options, const idx::CodePage& ansi);

}  // namespace shell
