// The Windows daemon's service commands (see ServiceEntry.h):
//   --service [options...]   run as the service; only the Service Control
//                            Manager starts it so (--install writes it)
//   --install [options...]   install the service (see ServiceInstaller.h)
//   --uninstall              stop and remove it
//   --reload                 reload the running service's catalogs
// Each comes first on the command line.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/CommandLine.h"
#include "base/Process.h"
#include "index/CodePage.h"
#include "shell/IndexServer.h"  // ProgramName
#include "shell/ServiceEntry.h"
#include "shell/winservice/ServiceInstaller.h"
#include "shell/winservice/WindowsService.h"

namespace shell {

bool RunServiceCommand(const std::string& program, const std::vector<std::string>& args, int& status) {
  if (args.empty()) return false;
  const std::string& command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--install") {
    status = InstallService(program, rest);
  } else if (command == "--uninstall" || command == "--reload") {
    if (!rest.empty()) {
      std::fprintf(stderr, "%s: %s takes no options\n", program.c_str(), command.c_str());
      status = 2;
    } else {
      status = command == "--reload" ? ReloadService(program) : UninstallService(program);
    }
  } else if (command == "--service") {
    Options options;
    std::unique_ptr<idx::CodePage> ansi;
    try {
      options = ParseOptions(rest);
      ansi = std::make_unique<idx::CodePage>(options.codepage.empty() ? idx::HostAnsiCodePageName()
                                                                      : options.codepage);
    } catch (const idx::Error& e) {  // the command line --install checked has changed since
      std::fprintf(stderr, "%s: --service: %s\n", program.c_str(), e.what());
      status = 2;
      return true;
    }
    status = RunService(options, *ansi);
  } else {
    return false;
  }
  return true;
}

std::string ServiceUsage(const std::string& program) {
  static const char* const rows[][2] = {
      {"--install [options]",
       "install the service indexserver with these\n"
       "      options, serving from this folder (or --working-directory DIR)"},
      {"--uninstall", "stop and remove the service"},
      {"--reload", "reload the running service's catalogs"},
      {"--service [options]", "what the Service Control Manager runs"},
  };
  std::string text = "\nAs a Windows service (each first on the command line):\n";
  for (const auto& [command, help] : rows) {
    std::string row = "  " + ProgramName(program) + " " + command;
    row.resize(std::max(row.size() + 2, size_t{40}), ' ');
    text += row + help + "\n";
  }
  return text;
}

}  // namespace shell
