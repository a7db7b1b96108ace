// IoBackend: how an event loop hears of its sockets on Linux. epoll reports
// which sockets are ready and the loop then makes their calls itself;
// io_uring takes the loop's requests for a whole turn in one system call
// and hands back what completed in the same call. Other hosts serve a
// thread per connection and have no choice to make.
// Thread safety: plain values.
#pragma once

#include <string>

namespace net {

enum class IoBackend {
  kAuto,     // io_uring where the system lets a loop set up its ring, else epoll
  kEpoll,    // epoll
  kIoUring,  // io_uring, else epoll with a warning of why not
};

// "auto", "epoll", "io_uring": as the --io option spells them. Throws
// nothing; anything else is kAuto.
inline IoBackend IoBackendNamed(const std::string& name) {
  if (name == "epoll") return IoBackend::kEpoll;
  if (name == "io_uring") return IoBackend::kIoUring;
  return IoBackend::kAuto;
}

inline const char* IoBackendName(IoBackend backend) {
  switch (backend) {
    case IoBackend::kEpoll:
      return "epoll";
    case IoBackend::kIoUring:
      return "io_uring";
    case IoBackend::kAuto:
      break;
  }
  return "auto";
}

}  // namespace net
