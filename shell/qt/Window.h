// The server as a window: the program entry's windowed mode.
// Thread safety: call once, on the main thread, before any other thread
// exists (it blocks SIGINT, SIGTERM and SIGHUP for every thread it starts).
#pragma once

#include <string>

#include "index/CodePage.h"
#include "shell/Options.h"
#include "shell/WindowEntry.h"

namespace shell {

// Where the window would appear.
enum class DisplayState {
  kUsable,       // a display that answers, or a platform that needs none
  kNone,         // no display configured: the headless mode is the normal one
  kUnreachable,  // a display is configured but does not answer
};

// Looks for a display before Qt would abort without one: QT_QPA_PLATFORM
// naming a platform that needs no display server (offscreen, minimal, ...)
// is usable as it is; otherwise an X server at $DISPLAY (xcb) or a Wayland
// compositor at $WAYLAND_DISPLAY must accept a connection. `name` receives
// the display that was tried.
DisplayState FindDisplay(std::string& name);

// The window entry (shell/WindowEntry.h) of the Qt window: when a display
// is usable, creates the main window, runs Start (an error is shown in a
// stop box, after which the window runs with whatever was started), shows
// the window and runs the event loop until the window is closed by the exit
// button, the title bar, SIGINT or SIGTERM; SIGHUP reloads the catalogs
// meanwhile (see IndexServer::RequestReload). `status` receives the event
// loop's exit status. SIGINT or SIGTERM while the catalogs load ends the
// process at once with status 128 + the signal's number, and no service
// starts (see StopSignals). Returns false, having done nothing, when there
// is no usable display (after one line on standard error when a configured
// display does not answer).
}  // namespace shell
