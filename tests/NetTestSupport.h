// Small helpers shared by the network tests: loopback client sockets, whole
// sends and receives, resets, temporary directories and bounded waits.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "index/Env.h"

namespace nettest {

// Every blocking receive in the tests gives up after this long, so a server
// that never answers fails the test instead of hanging it.
inline constexpr int kHangGuardSeconds = 30;

inline void SetReceiveTimeout(int fd, int seconds = kHangGuardSeconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A blocking TCP client connected to 127.0.0.1:port; invalid on failure.
inline idx::UniqueFd ConnectLoopback(uint16_t port) {
  idx::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return idx::UniqueFd();
  SetReceiveTimeout(s.Get());
  return s;
}

// Sends everything; false when the peer is gone (never raises SIGPIPE).
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Up to n bytes: fewer when the peer closes, resets or the hang guard fires.
inline std::string RecvExact(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    const ssize_t r = ::recv(fd, buf, want, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Everything until the peer closes (or resets, or the hang guard fires).
inline std::string RecvUntilClose(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// True when the peer closes (EOF or reset) without sending anything first;
// false when bytes arrive or the hang guard fires.
inline bool ClosedWithoutBytes(int fd) {
  char c;
  for (;;) {
    const ssize_t r = ::recv(fd, &c, 1, 0);
    if (r == 0) return true;
    if (r > 0) return false;
    if (errno == EINTR) continue;
    return errno == ECONNRESET || errno == EPIPE;
  }
}

// Closes a TCP socket with a reset instead of an orderly close.
inline void ResetClose(idx::UniqueFd& s) {
  const linger lg{1, 0};
  ::setsockopt(s.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  s.Reset();
}

// A 4-byte big-endian signed value, as the wire carries raw counts.
inline std::string Be32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return std::string{static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                     static_cast<char>(u)};
}

// Polls `done` until it holds or a generous limit passes (a hang guard, not
// a timing assertion).
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "indexserver-net-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace nettest
