// indexserver: the driver-update index server. Runs a service command when
// the program has them and one is given; otherwise parses the options, then
// runs the server as its window when the program has one and a display can
// show it, headless otherwise; --check only checks what a start would use.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/CommandLine.h"
#include "base/Error.h"
#include "base/Process.h"
#include "index/CodePage.h"
#include "shell/Headless.h"
#include "shell/Options.h"
#include "shell/ServiceEntry.h"
#include "shell/SetupCheck.h"
#include "shell/WindowEntry.h"

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "indexserver";
  const std::vector<std::string> args = idx::ProgramArguments(argc, argv);
  if (int status = 0; shell::RunServiceCommand(program, args, status)) return status;
  const std::string usage = shell::UsageText(program, shell::HasWindow()) + shell::ServiceUsage(program);
  shell::Options options;
  try {
    options = shell::ParseOptions(args);
  } catch (const shell::UsageError& e) {
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(), e.what(), usage.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(usage.c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("indexserver %s\n", idx::ProgramVersion());
    return 0;
  }
  idx::IgnoreBrokenPipeSignal();  // a client gone while we write must never end the process
  std::unique_ptr<idx::CodePage> ansi;
  try {
    ansi = std::make_unique<idx::CodePage>(options.codepage.empty() ? idx::HostAnsiCodePageName()
                                                                    : options.codepage);
  } catch (const idx::Error& e) {
    std::fprintf(stderr, "%s: --codepage: %s\n", program.c_str(), e.what());
    return 2;
  }
  if (options.check) return shell::RunSetupCheck(options, *ansi, std::cout);
  if (!options.headless) {
    int status = 0;
    if (shell::RunWindow(argc, argv, options, *ansi, status)) return status;
  }
  return shell::RunHeadless(options, *ansi);
}
