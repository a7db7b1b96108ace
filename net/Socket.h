// Socket: a move-only owner of one file descriptor, and the one place where
// a failed system call becomes an error.
// Thread safety: a Socket belongs to one owner; the descriptor may be shut
// down from another thread (see Connection::Interrupt).
#pragma once

#include <string>
#include <utility>

namespace net {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Reset(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset();
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Throws idx::Error("<context>: <system reason for err>").
[[noreturn]] void ThrowSystemError(const std::string& context, int err);

}  // namespace net
