#include "shell/Options.h"

namespace shell {

const char* DefaultPackageRoot() { return "/mnt/e/HalvexFTP"; }  // where drive E: of a Windows host is found

const char* HeadlessHelp() {
  return "no window: the console goes to standard output;\n"
         "SIGINT or SIGTERM stops the server, SIGHUP\n"
         "reloads the catalogs";
}

}  // namespace shell
