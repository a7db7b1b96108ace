// indexserver: the driver-update index server.
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs
#else
#include <signal.h>
#endif

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/CommandLine.h"
#include "base/Error.h"
#include "index/CodePage.h"
#include "shell/Headless.h"
#include "shell/Options.h"

#ifdef _WIN32
#include "index/TextRules.h"
#include "shell/Win32Window.h"
#elif defined(INDEXSERVER_WITH_GUI)
#include "shell/Window.h"
#endif

namespace {

// The arguments after the program's name, in UTF-8. Windows hands main them
// in the ANSI code page, which cannot hold every folder name: they are taken
// from the UTF-16 command line there.
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) {
      const std::wstring arg(wide[i]);
      args.push_back(idx::ToUtf8(std::u16string(arg.begin(), arg.end())));
    }
    ::LocalFree(wide);
    return args;
  }
#endif
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "indexserver";
  shell::Options options;
  try {
    options = shell::ParseOptions(Arguments(argc, argv));
  } catch (const shell::UsageError& e) {
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(), e.what(), shell::UsageText(program).c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(shell::UsageText(program).c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("indexserver %s\n", idx::ProgramVersion());
    return 0;
  }
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);  // a client gone while we write must never end the process
#endif
  std::unique_ptr<idx::CodePage> ansi;
  try {
    ansi = std::make_unique<idx::CodePage>(options.codepage.empty() ? idx::HostAnsiCodePageName()
                                                                    : options.codepage);
  } catch (const idx::Error& e) {
    std::fprintf(stderr, "%s: --codepage: %s\n", program.c_str(), e.what());
    return 2;
  }
#ifdef _WIN32
  if (!options.headless) {
    try {
      return shell::RunWin32Window(options, *ansi);
    } catch (const std::exception& e) {  // no window could be made
      std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
      return 1;
    }
  }
#elif defined(INDEXSERVER_WITH_GUI)
  if (!options.headless) {
    int status = 0;
    if (shell::RunWindowIfDisplay(argc, argv, options, *ansi, status)) return status;
  }
#endif
  return shell::RunHeadless(options, *ansi);
}
