// WindowEntry: the program's windowed mode, as the entry sees it. Each
// window toolkit supplies it (shell/qt/ on Linux, shell/win32/ on Windows);
// a program built without a window (the daemon) links NoWindow.cc, which
// always answers that there is no display.
// Thread safety: call once, on the main thread, before any other thread
// exists.
#pragma once

#include "index/CodePage.h"
#include "shell/Options.h"

namespace shell {

// Whether the program has a window at all: false for a program built
// without one, whose usage then offers no --headless.
bool HasWindow();

// Runs the server as its window when the program has one and it can be
// shown: until the window is closed, with `status` receiving the window's
// exit status (an error that keeps the window from being made is printed on
// standard error and gives status 1). Returns false, having done nothing,
// when there is no display to show it on; the caller then runs headless.
bool RunWindow(int argc, char** argv, const Options& options, const idx::CodePage& ansi, int& status);

}  // namespace shell
