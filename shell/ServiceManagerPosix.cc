#include "shell/ServiceManager.h"

#include <stdlib.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/Error.h"

namespace shell {
namespace {

// A status line is one assignment: line breaks in it (an error message
// quoting a file) become spaces.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

std::atomic<bool> socketsTaken{false};

// Held while a notification is sent, so that none is sent after the stop's.
std::mutex noticeMu;
bool stopTold = false;  // guarded by noticeMu

}  // namespace

bool ServiceManagerListens() {
  const char* socket = ::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

void NotifyServiceManager(const std::string& assignments) {
  if (!ServiceManagerListens()) return;
  std::lock_guard lock(noticeMu);
  if (stopTold) return;
  ::sd_notify(0, assignments.c_str());
  stopTold = assignments == StoppingNotice();
}

std::string ReadyNotice(std::string_view status) { return "READY=1\nSTATUS=" + OneLine(status); }

std::string ReloadingNotice() {
  // The time stamp lets a service manager that sent the reload signal itself
  // tell this reload from an earlier one; others ignore it.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t usec =
      static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

std::string StatusNotice(std::string_view status) { return "STATUS=" + OneLine(status); }

std::string StoppingNotice() { return "STOPPING=1"; }

HandedOverSockets TakeHandedOverSockets() {
  HandedOverSockets sockets;
  if (socketsTaken.exchange(true)) return sockets;
  char** names = nullptr;
  const int n = ::sd_listen_fds_with_names(0, &names);
  if (n <= 0) return sockets;  // none, or an environment that names another process
  // Owned at once, so that every one is closed whatever goes wrong below.
  std::vector<net::UniqueSocket> fds;
  std::vector<std::string> fdNames;
  for (int i = 0; i < n; ++i) {
    fds.emplace_back(SD_LISTEN_FDS_START + i);
    fdNames.emplace_back(names != nullptr && names[i] != nullptr ? names[i] : "");
  }
  if (names != nullptr) {
    for (int i = 0; i < n; ++i) ::free(names[i]);
    ::free(static_cast<void*>(names));
  }
  for (int i = 0; i < n; ++i) {
    const std::string& name = fdNames[static_cast<size_t>(i)];
    net::UniqueSocket* slot = name == "query" ? &sockets.query : name == "log" ? &sockets.log : nullptr;
    if (slot == nullptr) {
      throw idx::Error("The service manager handed over a socket named \"" + name +
                       "\"; only \"query\" and \"log\" are served");
    }
    if (slot->Valid()) {
      throw idx::Error("The service manager handed over two sockets named \"" + name + "\"");
    }
    *slot = std::move(fds[static_cast<size_t>(i)]);
  }
  return sockets;
}

}  // namespace shell
