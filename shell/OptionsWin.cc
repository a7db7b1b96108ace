/*
 * These are the Windows values for the default package root and for the stop instructions in the
 * --headless help.
 */
#include "shell/Options.h"

namespace shell {

const char* DefaultPackageRoot() { return "E:\\HalvexFTP"; }

const char* HeadlessHelp() {
  return "no window: the console goes to standard output;\n"
         "Ctrl+C, Ctrl+Break or closing the console stops\n"
         "the server";
}

}  // namespace shell
