// RunSetupCheck: the server's --check. Looks at what a start would use, as
// the start would use it, and listens on no port: the five catalogs of the
// working directory (or of --catalogs: a folder, or the generation a
// catalogs root's pointer names), loaded file by file within --max-catalog-bytes and
// checked with idx::CatalogChecker (archives under the package root
// included), the Log/ folder (LogFolderProblem) and the package root.
// Prints one line per catalog and per finding, then a summary line:
//   7x64: /srv/idx/HwidsList_7x64.txt 1200 lines, /srv/idx/IndexList_7x64.txt 310 lines
//   /srv/idx/IndexList_7x64.txt:12: error: block start 99 is outside the package list (1200 lines)
//   /srv/idx/Log: warning: does not exist: No such file or directory; uploads will be refused
//   check: 1 error, 1 warning, 0 missing archives
// A file that does not load and a record that breaks a query are errors; a
// missing Log/ or package root, a driver value of an odd shape and a
// missing archive are not.
// Thread safety: call once, on the main thread.
#pragma once

#include <ostream>

#include "index/CodePage.h"
#include "shell/Options.h"

namespace shell {

// Checks the working directory (or `dir`) as described above, printing to
// `out`. The exit status: 0 without errors, 1 with.
int RunSetupCheck(const Options& options, const idx::CodePage& ansi, std::ostream& out,
                  const std::string& dir = ".");

}  // namespace shell
