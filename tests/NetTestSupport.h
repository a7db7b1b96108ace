// Small helpers shared by the network tests: loopback client sockets and
// connected pairs, whole sends and receives, half-closes, resets,
// temporary directories, local time and bounded waits. The same on every
// host: sends and receives go through net::SocketEnv::Default(), so
// failures read as errno. What differs between hosts is in
// NetTestSupportPosix.cc and NetTestSupportWin.cc, one of which the build
// picks (library nettestsupport).
#pragma once

#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "net/SocketEnv.h"
#include "net/Sockets.h"

namespace nettest {

// Every blocking receive in the tests gives up after this long, so a server
// that never answers fails the test instead of hanging it.
inline constexpr int kHangGuardSeconds = 30;

// True when the tests run under Wine, whose sockets differ from Windows' in
// the ways the tests that ask name.
bool UnderWine();

// Sets the socket's SO_RCVTIMEO or SO_SNDTIMEO (`option`) to `seconds`.
void SetTimeout(net::SocketFd s, int option, int seconds);

inline void SetReceiveTimeout(net::SocketFd s, int seconds = kHangGuardSeconds) {
  SetTimeout(s, SO_RCVTIMEO, seconds);
}

// A blocking TCP client connected to 127.0.0.1:port; invalid on failure.
// Its sends have the hang guard too: under Wine, a blocking send waiting for
// buffer space is at times never woken when the server closes the
// connection with the client's bytes unread, where a host's send fails.
inline net::UniqueSocket ConnectLoopback(uint16_t port) {
  net::UniqueSocket s = net::sockets::NewTcpSocket(AF_INET, false);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return net::UniqueSocket();
  SetReceiveTimeout(s.Get());
  SetTimeout(s.Get(), SO_SNDTIMEO, kHangGuardSeconds);
  return s;
}

// A connected pair of loopback TCP sockets, both blocking, the second with
// the hang guard on its receives; both invalid on failure. Where a test
// needs no more than a byte stream, it runs on every host with this.
inline std::pair<net::UniqueSocket, net::UniqueSocket> SocketPair() {
  net::UniqueSocket listener = net::sockets::NewTcpSocket(AF_INET, false);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener.Valid() || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.Get(), 1) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {};
  }
  net::UniqueSocket client = ConnectLoopback(ntohs(addr.sin_port));
  net::UniqueSocket accepted(net::SocketEnv::Default().Accept(listener.Get(), nullptr, nullptr, 0));
  if (!client.Valid() || !accepted.Valid()) return {};
  return {std::move(accepted), std::move(client)};
}

// Ends the sending side: the peer reads the end of the stream.
inline void ShutdownSend(net::SocketFd s) { net::sockets::ShutdownSend(s); }
// Ends both sides (a receive waiting on `s` returns).
inline void ShutdownBoth(net::SocketFd s) { net::sockets::ShutdownBoth(s); }

// Sends everything; false when the peer is gone (never raises SIGPIPE).
inline bool SendAll(net::SocketFd s, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = net::SocketEnv::Default().Send(s, bytes.data(), bytes.size(), net::sockets::kNoSignal);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Up to n bytes: fewer when the peer closes, resets or the hang guard fires.
inline std::string RecvExact(net::SocketFd s, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    const ssize_t r = net::SocketEnv::Default().Recv(s, buf, want, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Everything until the peer closes (or resets, or the hang guard fires).
inline std::string RecvUntilClose(net::SocketFd s) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t r = net::SocketEnv::Default().Recv(s, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// True when the peer closes (EOF or reset) without sending anything first;
// false when bytes arrive or the hang guard fires.
inline bool ClosedWithoutBytes(net::SocketFd s) {
  char c;
  for (;;) {
    const ssize_t r = net::SocketEnv::Default().Recv(s, &c, 1, 0);
    if (r == 0) return true;
    if (r > 0) return false;
    if (errno == EINTR) continue;
    return errno == ECONNRESET || errno == EPIPE || errno == ECONNABORTED;
  }
}

// Closes a TCP socket with a reset instead of an orderly close.
inline void ResetClose(net::UniqueSocket& s) {
  const linger lg{1, 0};
  ::setsockopt(s.Get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  s.Reset();
}

// The bytes of a string literal, NULs inside it included, without the final
// one.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// A 4-byte big-endian signed value, as the wire carries raw counts.
inline std::string Be32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return std::string{static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                     static_cast<char>(u)};
}

// The broken-down local time of `t`, from the C runtime, as the tests work
// out the time stamps they expect without the server's own code.
std::tm HostLocalTime(std::time_t t);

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

// A wall clock a test holds still: every reading shows `start` until
// Release(); from then on each reading is a millisecond after the one
// before, so that no two share a millisecond. Copies of Reading() share the
// clock. Any thread.
class HeldClock {
 public:
  explicit HeldClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : state_(std::make_shared<State>(start)) {}

  std::function<std::chrono::system_clock::time_point()> Reading() const {
    return [state = state_] {
      if (!state->released.load()) return state->start;
      return state->start + std::chrono::milliseconds(state->steps.fetch_add(1) + 1);
    };
  }
  void Release() { state_->released = true; }

 private:
  struct State {
    explicit State(std::chrono::system_clock::time_point at) : start(at) {}
    const std::chrono::system_clock::time_point start;
    std::atomic<bool> released{false};
    std::atomic<int64_t> steps{0};
  };
  std::shared_ptr<State> state_;
};

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes; Path() is empty when none could
// be made.
class TempDir {
 public:
  TempDir();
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
