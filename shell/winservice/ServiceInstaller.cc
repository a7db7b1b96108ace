/*
 * Carries out the service's install, reload and uninstall through the Service Control Manager.
 * InstallService parses the options only to learn the working and catalogs folders, builds the
 * service's command line from the arguments as given, and creates the service, falling back from
 * the virtual account to LocalSystem. It then sets the description and restart rules and prepares
 * the folders and event source, where a failure is only a warning. ReloadService and
 * UninstallService open the existing service with just the rights their controls need.
 */
#include "shell/winservice/ServiceInstaller.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/ErrorWin.h"
#include "base/Unicode.h"
#include "shell/Options.h"
#include "shell/winservice/EventLog.h"
#include "shell/winservice/WindowsService.h"

namespace shell {
namespace {

constexpr const wchar_t* kAccount = L"NT SERVICE\\indexserver";
constexpr const wchar_t* kEventSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\indexserver";

std::wstring Wide(const std::string& utf8) {
  const std::u16string text = idx::FromUtf8(utf8);
  return std::wstring(text.begin(), text.end());
}

// The inverse of Wide, for printing paths and the account.
std::string Narrow(const std::wstring& wide) { return idx::ToUtf8(std::u16string(wide.begin(), wide.end())); }

// A service manager or service handle, closed when it goes.
struct ServiceHandleCloser {
  // A failed open or create yields a null ServiceHandle that is never closed, since unique_ptr
  // calls the closer only for non-null values.
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// Prints the step and the Win32 message for err, and returns 1, the status of a failed command.
int Fail(const std::string& program, const std::string& what, DWORD err) {
  std::fprintf(stderr, "%s: %s: %s\n", program.c_str(), what.c_str(), idx::Win32Message(err).c_str());
  return 1;
}

std::wstring FullPath(const std::wstring& path) {
  // The first call, with no buffer, returns the size needed including the terminating null; on
  // failure the path is kept as given.
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD m = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  // The second call returns the length without the null, so the resize drops it.
  full.resize(m);
  return full;
}

std::wstring ThisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut short, so the buffer doubles and
    // the call repeats: MAX_PATH, then twice that, and so on.
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Lets the service's account change what is in `folder`, inherited by
// what is made there. Returns the Win32 error, or ERROR_SUCCESS.
DWORD GrantChange(const std::wstring& folder, const wchar_t* account) {
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Reads the folder's current access list so that the new entry is added to it instead of
  // replacing it.
  DWORD err = ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &old, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return err;
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = const_cast<wchar_t*>(account);
  PACL fresh = nullptr;
  // Builds a new list from the old one plus this grant; the old list lives inside descriptor,
  // which is freed only after the new list is applied.
  err = ::SetEntriesInAclW(1, &access, old, &fresh);
  if (err == ERROR_SUCCESS) {
    err = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, fresh, nullptr);
    ::LocalFree(fresh);
  }
  ::LocalFree(descriptor);
  return err;
}

// Creates `folder` when missing and, for the service's own account, lets
// that account write there; what fails is a warning: the service may still
// run (the start reports what it cannot do).
void MakeServiceFolder(const std::string& program, const std::wstring& folder, const wchar_t* account) {
  // A folder that already exists counts as made, and still gets the grant.
  if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    std::fprintf(stderr, "%s: warning: cannot create %s: %s\n", program.c_str(), Narrow(folder).c_str(),
                 idx::Win32Message(::GetLastError()).c_str());
  } else if (account == kAccount) {
    // Reached only for the virtual account: the test above compares pointers, and the LocalSystem
    // fallback is a different literal.
    if (const DWORD err = GrantChange(folder, account); err != ERROR_SUCCESS) {
      std::fprintf(stderr, "%s: warning: cannot let %s write to %s: %s\n", program.c_str(),
                   Narrow(account).c_str(), Narrow(folder).c_str(), idx::Win32Message(err).c_str());
    }
  }
}

// The event source: this program's message table for the entries of
// "indexserver". Returns the Win32 error, or ERROR_SUCCESS.
DWORD RegisterEventSourceKey(const std::wstring& program) {
  HKEY key = nullptr;
  LSTATUS err = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &key, nullptr);
  if (err != ERROR_SUCCESS) return static_cast<DWORD>(err);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size counts the terminating null, which a REG_EXPAND_SZ value includes.
  err = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                         reinterpret_cast<const BYTE*>(program.c_str()),
                         static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
  if (err == ERROR_SUCCESS) {
    err = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                           sizeof types);
  }
  ::RegCloseKey(key);
  return static_cast<DWORD>(err);
}

}  // namespace

std::string QuoteArgument(const std::string& arg) {
  // Backslashes alone need no quoting, since they mean something only before a quote; an empty
  // argument must be quoted to survive at all.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote stand for half as many: double them, and
    // escape the quote itself.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');  // before the closing quote
  return out + "\"";
}

std::string ServiceCommandLine(const std::string& program, const std::vector<std::string>& serverArgs,
                               const std::string& workingDirectory) {
  // The program path is quoted too, so a folder with a space in it still names the right
  // executable.
  std::string line = QuoteArgument(program) + " --service";
  for (const std::string& arg : serverArgs) line += " " + QuoteArgument(arg);
  return line + " --working-directory " + QuoteArgument(workingDirectory);
}

int InstallService(const std::string& program, const std::vector<std::string>& serverArgs) {
  Options options;
  try {
    // Only a UsageError stops the install here; the parsed options serve just to find the folders,
    // and serverArgs go into the command line unchanged.
    options = ParseOptions(serverArgs);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: --install: %s\n", program.c_str(), e.what());
    return 2;
  }
  // No --working-directory means the folder this command runs in; FullPath turns "." into its
  // absolute path for the stored command line.
  const std::wstring folder =
      FullPath(options.workingDirectory.empty() ? L"." : Wide(options.workingDirectory));
  const std::wstring self = ThisProgram();
  const std::wstring commandLine = Wide(ServiceCommandLine(Narrow(self), serverArgs, Narrow(folder)));

  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return Fail(program, "cannot open the Service Control Manager", ::GetLastError());
  const wchar_t* account = kAccount;
  // SERVICE_ALL_ACCESS on the new handle covers the ChangeServiceConfig2W calls below; no password
  // is passed for either account.
  ServiceHandle service(::CreateServiceW(manager.get(), kServiceName, L"Index server", SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                         commandLine.c_str(), nullptr, nullptr, nullptr, account, nullptr));
  // Only this error triggers the second try; a null account name there makes the service run as
  // LocalSystem, and account is updated so the folders are not granted and the message names it.
  if (!service && ::GetLastError() == ERROR_INVALID_SERVICE_ACCOUNT) {
    // Windows before virtual accounts.
    account = L"LocalSystem";
    service.reset(::CreateServiceW(manager.get(), kServiceName, L"Index server", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                   commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  if (!service) return Fail(program, "cannot install the service indexserver", ::GetLastError());

  wchar_t text[] =
      L"Answers driver-update queries (TCP 6319) and stores uploaded client logs (TCP 6318) from the "
      L"catalogs in its working folder.";
  // SERVICE_DESCRIPTIONW holds a non-const pointer, hence the writable array; whether the
  // description is set is not checked.
  SERVICE_DESCRIPTIONW description{text};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  // In seconds: 86400, after which the failure count goes back to zero.
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    std::fprintf(stderr, "%s: warning: the restart on failure is not set: %s\n", program.c_str(),
                 idx::Win32Message(::GetLastError()).c_str());
  }
  // A run that ends with a service-specific exit code counts as a failure too.
  SERVICE_FAILURE_ACTIONS_FLAG onNonCrash{TRUE};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onNonCrash);

  MakeServiceFolder(program, folder + L"\\Log", account);
  // A catalogs root is the service's to record in (served-<pid>) and, with
  // --seed-catalogs, to set up at its first start: made and granted as Log.
  if (!options.catalogs.empty()) {
    const std::wstring catalogs = Wide(options.catalogs);
    // Absolute when it starts with a drive letter and colon, or with a slash or backslash; e.g.
    // data is joined onto folder while D:\data is used as is. A single character counts as
    // relative.
    const bool relative =
        catalogs.size() < 2 || (catalogs[1] != L':' && catalogs[0] != L'\\' && catalogs[0] != L'/');
    MakeServiceFolder(program, FullPath(relative ? folder + L"\\" + catalogs : catalogs), account);
  }
  // Like the folders, a failed registration only warns and the install still returns 0.
  if (const DWORD err = RegisterEventSourceKey(self); err != ERROR_SUCCESS) {
    std::fprintf(stderr, "%s: warning: the event source indexserver is not registered: %s\n", program.c_str(),
                 idx::Win32Message(err).c_str());
  }
  std::printf(
      "Installed the service indexserver (automatic start, account %s), serving from %s\n"
      "Command line: %s\n"
      "Start it with: sc start indexserver\n",
      Narrow(account).c_str(), Narrow(folder).c_str(), Narrow(commandLine).c_str());
  return 0;
}

int ReloadService(const std::string& program) {
  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Fail(program, "cannot open the Service Control Manager", ::GetLastError());
  // SERVICE_PAUSE_CONTINUE is the access right that PARAMCHANGE requires, so nothing more is asked
  // for.
  const ServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_PAUSE_CONTINUE));
  if (!service) return Fail(program, "cannot open the service indexserver", ::GetLastError());
  SERVICE_STATUS status{};
  // The call fails when the service does not accept the control, as ServiceStatus makes it refuse
  // PARAMCHANGE outside RUNNING.
  if (!::ControlService(service.get(), SERVICE_CONTROL_PARAMCHANGE, &status)) {
    return Fail(program, "the service indexserver did not take the reload", ::GetLastError());
  }
  std::printf("Asked the service indexserver to reload its catalogs (see the Event Log or --error-log)\n");
  return 0;
}

int UninstallService(const std::string& program) {
  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Fail(program, "cannot open the Service Control Manager", ::GetLastError());
  const ServiceHandle service(
      ::OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) return Fail(program, "cannot open the service indexserver", ::GetLastError());
  SERVICE_STATUS status{};
  // A failed stop, such as when the service is not running, is not an error: the service is
  // deleted anyway.
  if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    std::printf("Stopping the service indexserver...\n");
    std::fflush(stdout);
    // The drain lasts at most --drain-seconds (a day at most); the manager
    // keeps the wait hints honest meanwhile.
    while (::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
      // Polls every 200 ms until STOPPED; a failed query also ends the wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // A failure here leaves the service installed, though it may have been stopped.
  if (!::DeleteService(service.get()))
    return Fail(program, "cannot delete the service indexserver", ::GetLastError());
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
  std::printf("Removed the service indexserver\n");
  return 0;
}

}  // namespace shell
