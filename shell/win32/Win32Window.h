// The server as a Win32 window: the Windows program's default mode. The
// window has the same form as the Qt one: caption "Quendrix索引服务器", a
// client area of 1189 x 536 at the screen's top left corner, a fixed border
// with only the system menu and the minimize button, the face colour of
// buttons, Tahoma with a character height of 11 pixels, its own taskbar
// button; the console (a multi-line EDIT control with a vertical scroll bar
// only and no word wrap, which the operator may type into but where Enter is
// not taken) at 8,8, 1173 x 481, and the "退出" button at 1106,503, 75 x 25.
// Thread safety: call once, on the main thread, before any other thread
// exists.
#pragma once

#include "index/CodePage.h"
#include "shell/Options.h"
#include "shell/WindowEntry.h"

namespace shell {

// Creates the main window, runs the start-up sequence (an error is shown in
// a stop box, after which the window runs with whatever was started), shows
// the window and runs its message loop until the window is closed by the
// exit button, the title bar, or a console's Ctrl+C, Ctrl+Break or close
// (one of those while the catalogs load ends the process at once, see
// StopSignals); closing runs the shutdown sequence, and an error in it is
// shown in a stop box and leaves the window open. Returns the message
// loop's exit status (0). When the program was started with a console of its
// own (from Explorer), that console is given up first.
int RunWin32Window(const Options& options, const idx::CodePage& ansi);
// The window entry (shell/WindowEntry.h): Windows always has a display, so
// the window always runs (RunWin32Window).

}  // namespace shell
