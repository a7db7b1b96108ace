// The Windows service's control handler and its stored command line,
// without a Service Control Manager: the state each control leads to and
// the request it asks the server for, and command lines that the C
// runtime's own parser (CommandLineToArgvW) reads back argument for
// argument.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Unicode.h"
#include "shell/winservice/ServiceInstaller.h"
#include "shell/winservice/ServiceStatus.h"

namespace shell {
namespace {

// CommandLineToArgvW returns one allocation holding all strings, freed whole by LocalFree. Each
// argument is widened back by copying its wchar_t units into char16_t, which match in width on
// Windows.
std::vector<std::string> ParsedBack(const std::string& commandLine) {
  const std::u16string wide = idx::FromUtf8(commandLine);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(reinterpret_cast<const wchar_t*>(wide.c_str()), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    const std::wstring arg(argv[i]);
    args.push_back(idx::ToUtf8(std::u16string(arg.begin(), arg.end())));
  }
  ::LocalFree(argv);
  return args;
}

TEST(ServiceCommandLine, EveryArgumentIsReadBackAsItWas) {
  // Each argument tests a quoting rule: backslashes matter only before a quote, so one ending a
  // quoted argument must be doubled, an embedded quote escaped, and an empty argument kept as a
  // pair of quotes so it keeps its place.
  const std::vector<std::string> server = {
      "--access-log",   "C:\\Program Files\\indexserver\\Log\\access.log",
      "--package-root", "E:\\Halvex FTP\\",  // a trailing backslash before the closing quote
      "--error-log",    "say \"hi\"\\\"",    // quotes, and backslashes before a quote
      "--codepage=GBK", "",                  // empty
      "tab\there",      "\\\\server\\share",
      "服务器\\目录"};
  const std::string program = "C:\\Program Files\\indexserver\\indexserverd.exe";
  const std::string folder = "C:\\Program Files\\indexserver\\";
  // The expected order is program, --service, the server arguments as given, then
  // --working-directory with the folder, whose trailing backslash sits before a closing quote.
  std::vector<std::string> want = {program, "--service"};
  want.insert(want.end(), server.begin(), server.end());
  want.insert(want.end(), {"--working-directory", folder});
  EXPECT_EQ(ParsedBack(ServiceCommandLine(program, server, folder)), want);
}

TEST(ServiceCommandLine, PlainArgumentsStayUnquoted) {
  // Arguments needing no quotes come back as they are, trailing backslashes included.
  EXPECT_EQ(QuoteArgument("--drain-seconds=5"), "--drain-seconds=5");
  EXPECT_EQ(QuoteArgument("C:\\dir\\"), "C:\\dir\\");
  // The space forces quotes, and the trailing backslash is doubled so it does not escape the
  // closing quote.
  EXPECT_EQ(QuoteArgument("a b\\"), "\"a b\\\\\"");
}

// Records what the manager would hear.
struct Recorder {
  // Every status reported, in order, so tests can look at the first or the latest.
  std::vector<SERVICE_STATUS> heard;
  ServiceStatus::Report Report() {
    // The callback captures this, so the Recorder must outlive the ServiceStatus holding it.
    return [this](const SERVICE_STATUS& s) { heard.push_back(s); };
  }
};

TEST(ServiceStatus, StartsPendingWithAWaitHintAndAdvancesItsCheckPoint) {
  Recorder r;
  ServiceStatus status(r.Report());
  // The constructor reports START_PENDING before any other call.
  ASSERT_EQ(r.heard.size(), 1u);
  EXPECT_EQ(r.heard[0].dwCurrentState, DWORD{SERVICE_START_PENDING});
  EXPECT_EQ(r.heard[0].dwControlsAccepted, 0u);  // no stop while the catalogs load
  EXPECT_GT(r.heard[0].dwWaitHint, 0u);
  status.Pulse();
  status.Pulse();
  // Two pulses after the constructor's report reach checkpoint 3, so each pending report advances
  // it by one.
  EXPECT_EQ(r.heard.back().dwCheckPoint, 3u);
  status.Running();
  EXPECT_EQ(r.heard.back().dwCurrentState, DWORD{SERVICE_RUNNING});
  EXPECT_EQ(r.heard.back().dwControlsAccepted,
            DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE});
  EXPECT_EQ(r.heard.back().dwWaitHint, 0u);
  const size_t before = r.heard.size();
  // Pulse reports only in a pending state; after Running the count of reports stays the same.
  status.Pulse();  // nothing pending: nothing to report
  EXPECT_EQ(r.heard.size(), before);
}

TEST(ServiceStatus, ControlsAskForWhatTheSignalsAskForOnLinux) {
  using Request = StopSignals::Request;
  enum Setup { kStarting, kRunning, kStopping };
  static const struct {
    const char* label;
    Setup setup;
    DWORD control;
    DWORD reply;
    std::optional<Request> ask;
    DWORD stateAfter;
  } cases[] = {
      {"stop while running drains", kRunning, SERVICE_CONTROL_STOP, NO_ERROR, Request::kStop,
       SERVICE_STOP_PENDING},
      {"shutdown while running drains", kRunning, SERVICE_CONTROL_SHUTDOWN, NO_ERROR, Request::kStop,
       SERVICE_STOP_PENDING},
      {"paramchange reloads", kRunning, SERVICE_CONTROL_PARAMCHANGE, NO_ERROR, Request::kReload,
       SERVICE_RUNNING},
      {"a second stop cuts the drain short", kStopping, SERVICE_CONTROL_STOP, NO_ERROR, Request::kStop,
       SERVICE_STOP_PENDING},
      {"no reload while stopping", kStopping, SERVICE_CONTROL_PARAMCHANGE, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
       std::nullopt, SERVICE_STOP_PENDING},
      {"no stop while loading", kStarting, SERVICE_CONTROL_STOP, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
       std::nullopt, SERVICE_START_PENDING},
      {"interrogate only reports", kRunning, SERVICE_CONTROL_INTERROGATE, NO_ERROR, std::nullopt,
       SERVICE_RUNNING},
      {"pause is not ours", kRunning, SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, std::nullopt,
       SERVICE_RUNNING},
  };
  // Each row builds a fresh ServiceStatus, brings it to its setup state, sends one control, and
  // checks the reply, the request passed to the server (none when nullopt), and the state after.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // With an empty callback, state is read through Current() instead of recorded reports.
    ServiceStatus status({});
    if (c.setup != kStarting) status.Running();
    // The stopping setup is reached by a real STOP, so the row's control is the second.
    if (c.setup == kStopping) status.Control(SERVICE_CONTROL_STOP);
    const ServiceStatus::ControlResult result = status.Control(c.control);
    EXPECT_EQ(result.reply, c.reply);
    EXPECT_EQ(result.ask, c.ask);
    EXPECT_EQ(status.Current().dwCurrentState, c.stateAfter);
  }
}

TEST(ServiceStatus, StopsWithExitCodeZeroOrItsOwnCode) {
  Recorder r;
  ServiceStatus ok(r.Report());
  ok.Running();
  ok.Control(SERVICE_CONTROL_STOP);
  ok.Stopping();  // the drain began: still STOP_PENDING, told once
  EXPECT_EQ(r.heard.back().dwCurrentState, DWORD{SERVICE_STOP_PENDING});
  EXPECT_GT(r.heard.back().dwWaitHint, 0u);
  ok.Pulse();
  // The checkpoint counts anew in STOP_PENDING: one pulse after Stopping reads 2.
  EXPECT_EQ(r.heard.back().dwCheckPoint, 2u);
  ok.Stopped(0);
  EXPECT_EQ(r.heard.back().dwCurrentState, DWORD{SERVICE_STOPPED});
  EXPECT_EQ(r.heard.back().dwWin32ExitCode, DWORD{NO_ERROR});
  EXPECT_EQ(r.heard.back().dwControlsAccepted, 0u);

  ServiceStatus failed({});
  // A service's own code travels in dwServiceSpecificExitCode, with dwWin32ExitCode set to
  // ERROR_SERVICE_SPECIFIC_ERROR.
  failed.Stopped(ServiceStatus::kCouldNotListen);  // straight from START_PENDING
  EXPECT_EQ(failed.Current().dwCurrentState, DWORD{SERVICE_STOPPED});
  EXPECT_EQ(failed.Current().dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
  EXPECT_EQ(failed.Current().dwServiceSpecificExitCode, ServiceStatus::kCouldNotListen);
}

}  // namespace
}  // namespace shell
