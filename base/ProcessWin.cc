#include "base/Process.h"

#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

#include "base/Unicode.h"

namespace idx {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) {
      const std::wstring arg(wide[i]);
      args.push_back(ToUtf8(std::u16string(arg.begin(), arg.end())));
    }
    ::LocalFree(wide);
    return args;
  }
  return std::vector<std::string>(argv + 1, argv + argc);
}

void IgnoreBrokenPipeSignal() {}

uint64_t ThisProcessId() { return ::GetCurrentProcessId(); }

uint64_t MaxProcessId() { return UINT32_MAX; }

bool ProcessEnded(uint64_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  DWORD code = 0;
  const bool ended = ::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
  ::CloseHandle(process);
  return ended;
}

std::string HostName() {
  // The DNS host name, which is what Winsock's gethostname gives, without
  // starting Winsock for it.
  char host[256] = {};
  DWORD size = sizeof host - 1;
  if (!::GetComputerNameExA(ComputerNameDnsHostname, host, &size)) return {};
  return std::string(host, size);
}

uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

void ReturnFreedMemory() {}

// Sockets and files count against no per-process descriptor limit here.
uint64_t RaiseDescriptorLimit() { return 0; }

}  // namespace idx
