// The window entry of a program built without a window: there is never a
// display, so the program always runs headless.
#include "shell/WindowEntry.h"

namespace shell {

bool HasWindow() { return false; }

bool RunWindow(int, char**, const Options&, const idx::CodePage&, int&) { return false; }

}  // namespace shell
