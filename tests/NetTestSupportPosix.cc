// NetTestSupport.h's host parts on POSIX.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "NetTestSupport.h"

namespace nettest {

bool UnderWine() { return false; }

void SetTimeout(net::SocketFd s, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv);
}

// mkdtemp replaces the trailing XXXXXX of the pattern in place, so on success the string already
// holds the created name; on failure path_ stays empty, which Path() reports.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "indexserver-net-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

// localtime_r fills the caller's struct rather than a shared static one, so tests on several
// threads get their own results.
std::tm HostLocalTime(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

}  // namespace nettest
