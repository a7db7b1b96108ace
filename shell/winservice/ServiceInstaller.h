// ServiceInstaller: `indexserverd.exe --install [options...]` and
// `--uninstall`, through the Service Control Manager's API.
//
// --install registers the service "indexserver": started automatically
// with the machine, under its virtual account NT SERVICE\indexserver (as
// LocalSystem where Windows has no virtual accounts), restarted 5 s after a
// failure (twice, then after 60 s; the count resets after a day), with a
// description, and with the command line
//   "<this program>" --service <the options given> --working-directory "<dir>"
// where <dir> is --working-directory's folder if given, else the folder
// --install was run from: the catalogs and the Log folder are there. It
// creates the Log folder if missing and lets the service's account change what is in it, and
// registers the event source "indexserver" with this program's message
// table. --reload asks the running service to reload its catalogs.
// --uninstall stops the service if it runs (waiting for its drain),
// deletes it and its event source.
//
// Each prints what it did, or why it failed, and returns the exit status:
// 0 done, 1 failed, 2 a command line that cannot be used.
// Thread safety: main thread only.
#pragma once

#include <string>
#include <vector>

namespace shell {

int InstallService(const std::string& program, const std::vector<std::string>& serverArgs);
int UninstallService(const std::string& program);
// Sends the running service the PARAMCHANGE control, which reloads its
// catalogs (as `sc control indexserver paramchange` does; Wine's sc has no
// `control`).
int ReloadService(const std::string& program);

// `arg` as one argument of a Windows command line, read back whole and
// unchanged by the C runtime's (CommandLineToArgvW's) rules: quoted when it
// is empty or holds a space, a tab or a quote, with the backslashes before
// a quote, and before the closing quote, doubled.
std::string QuoteArgument(const std::string& arg);

// The service's command line: `program` quoted, --service, `serverArgs`
// each quoted, then --working-directory `workingDirectory` (the last of a
// repeated option wins, so this one does).
std::string ServiceCommandLine(const std::string& program, const std::vector<std::string>& serverArgs,
                               const std::string& workingDirectory);

}  // namespace shell
