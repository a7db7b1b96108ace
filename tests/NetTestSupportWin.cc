// NetTestSupport.h's host parts on Windows (and under Wine).
#include <windows.h>
#include <winsock2.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "NetTestSupport.h"

namespace nettest {

bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void SetTimeout(net::SocketFd s, int option, int seconds) {
  const DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms);
}

TempDir::TempDir() {
  // No mkdtemp: a random name, made with a call that fails when it exists.
  std::random_device seed;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const auto dir = std::filesystem::temp_directory_path() / ("indexserver-net-" + std::to_string(seed()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) path_ = dir.string();
  }
}

// The C runtime's thread-safe local time.
std::tm HostLocalTime(std::time_t t) {
  std::tm local{};
  ::localtime_s(&local, &t);
  return local;
}

}  // namespace nettest
