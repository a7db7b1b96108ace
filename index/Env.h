// Env: the server's seam to the operating system for every call whose
// failure the server must survive at run time: reading catalogs, writing
// and committing uploaded logs, accepting, receiving and sending on
// connections, and starting connection threads. A test hands in an Env that
// fails a chosen call (no space left, a read error midway, no descriptors,
// no thread) and checks what the server does then. The calls keep the
// system's own shape: they return -1 (or an error number, for CreateThread)
// and leave the reason in errno, and the caller decides whether that is an
// error. Calls made once while setting up (creating and binding the
// listening socket, wake-up descriptors, signal handling) stay beside the
// code that makes them.
// PosixError is the one place where a failed system call becomes an
// idx::Error; UniqueFd is the one owner of a file descriptor, UniqueSocket
// the one owner of a socket.
// On Windows the same calls are made with the Win32 and Winsock functions
// (WinEnv.cc): files are C runtime descriptors over handles opened with
// CreateFileW, sockets are Winsock SOCKETs, and failures are translated to
// the errno values the callers test (EEXIST, ENOSPC, EAGAIN, ...).
// Thread safety: Env implementations must be safe to call from any thread;
// Env::Default() is the host's, alive for the whole process. A test's Env
// must outlive every object it was handed to.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#include <sys/statvfs.h>
#endif

#include <cstddef>
#include <string>
#include <utility>

#include "index/Error.h"

#ifdef _WIN32
// The free space of a file system, in the fields the log service reads.
struct statvfs {
  unsigned long f_bsize;
  unsigned long f_frsize;
  unsigned long long f_blocks;
  unsigned long long f_bfree;
  unsigned long long f_bavail;
};
#endif

namespace idx {

// A socket as the host names it.
#ifdef _WIN32
using SocketFd = SOCKET;
inline constexpr SocketFd kNoSocket = INVALID_SOCKET;
#else
using SocketFd = int;
inline constexpr SocketFd kNoSocket = -1;
#endif

// Makes the host's socket library ready for use; every path that creates,
// names or looks up a socket calls it first. Idempotent; any thread.
#ifdef _WIN32
void StartSockets();
// The errno value (EAGAIN, ECONNRESET, EMFILE, ...) for a Winsock error
// number, so that socket failures read the same on every host.
int ErrnoFromSocketError(int wsaError);
#else
inline void StartSockets() {}
#endif

// A move-only owner of one file descriptor; closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes the descriptor (if any); the owner is then empty.
  void Reset();
  // Closes the descriptor and reports the close's own failure: -1 with errno
  // set (a write-back error of a file shows only here). The owner is empty
  // afterwards either way.
  int Close();
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A move-only owner of one socket; closes it when destroyed.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SocketFd s) : s_(s) {}
  ~UniqueSocket() { Reset(); }
  UniqueSocket(UniqueSocket&& other) noexcept : s_(std::exchange(other.s_, kNoSocket)) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      Reset();
      s_ = std::exchange(other.s_, kNoSocket);
    }
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;

  SocketFd Get() const { return s_; }
  bool Valid() const { return s_ != kNoSocket; }
  void Reset();
  SocketFd Release() { return std::exchange(s_, kNoSocket); }

 private:
  SocketFd s_ = kNoSocket;
};

// The error for a failed system call: "<context>: <system reason>", the
// reason without a final full stop.
Error PosixError(const std::string& context, int err);

class Env {
 public:
  virtual ~Env() = default;

  // The host's operating system.
  static Env& Default();

  // Files. Same contracts as the POSIX calls of the same names.
  virtual int Open(const char* path, int flags, mode_t mode = 0) { return SysOpen(path, flags, mode); }
  virtual ssize_t Read(int fd, void* buf, size_t n) { return SysRead(fd, buf, n); }
  virtual ssize_t Write(int fd, const void* buf, size_t n) { return SysWrite(fd, buf, n); }
  virtual int Fstat(int fd, struct stat* st) { return SysFstat(fd, st); }
  virtual int Stat(const char* path, struct stat* st) { return SysStat(path, st); }
  virtual int Fstatvfs(int fd, struct statvfs* st) { return SysFstatvfs(fd, st); }
  virtual int Statvfs(const char* path, struct statvfs* st) { return SysStatvfs(path, st); }
  virtual int Close(int fd) { return SysClose(fd); }
  virtual int Unlink(const char* path) { return SysUnlink(path); }
  // Gives `from` the name `to` unless a file of that name exists: then -1
  // with EEXIST, and nothing changes. Atomic, also between processes.
  virtual int RenameNoReplace(const char* from, const char* to) { return SysRenameNoReplace(from, to); }

  // Sockets. Accept returns kNoSocket on failure.
  virtual SocketFd Accept(SocketFd s, sockaddr* addr, socklen_t* len, int flags) {
    return SysAccept(s, addr, len, flags);
  }
  virtual ssize_t Recv(SocketFd s, void* buf, size_t n, int flags) { return SysRecv(s, buf, n, flags); }
  virtual ssize_t Send(SocketFd s, const void* buf, size_t n, int flags) { return SysSend(s, buf, n, flags); }

  // Threads: 0 or an error number, as pthread_create.
  virtual int CreateThread(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    return SysCreateThread(thread, attr, start, arg);
  }

 protected:
  // The host's calls, for implementations that fail only some of them.
  static int SysOpen(const char* path, int flags, mode_t mode);
  static ssize_t SysRead(int fd, void* buf, size_t n);
  static ssize_t SysWrite(int fd, const void* buf, size_t n);
  static int SysFstat(int fd, struct stat* st);
  static int SysStat(const char* path, struct stat* st);
  static int SysFstatvfs(int fd, struct statvfs* st);
  static int SysStatvfs(const char* path, struct statvfs* st);
  static int SysClose(int fd);
  static int SysUnlink(const char* path);
  static int SysRenameNoReplace(const char* from, const char* to);
  static SocketFd SysAccept(SocketFd s, sockaddr* addr, socklen_t* len, int flags);
  static ssize_t SysRecv(SocketFd s, void* buf, size_t n, int flags);
  static ssize_t SysSend(SocketFd s, const void* buf, size_t n, int flags);
  static int SysCreateThread(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
};

}  // namespace idx
