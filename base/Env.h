// Env: the server's seam to the operating system for every file and thread
// call whose failure the server must survive at run time: reading catalogs,
// writing and committing uploaded logs, and starting threads. A test hands in
// an Env that fails a chosen call (no space left, a read error midway, no
// thread) and checks what the server does then. The calls keep the system's
// own shape: they return -1 (or an error number, for CreateThread) and leave
// the reason in errno, and the caller decides whether that is an error.
// Sockets extend the seam one layer up (net/SocketEnv.h). Calls made once
// while setting up (signal handling, wake-up descriptors) stay beside the
// code that makes them.
// UniqueFd is the one owner of a file descriptor.
// The host's calls are in EnvPosix.cc and EnvWin.cc, one of which the build
// picks. On Windows files are C runtime descriptors over handles opened with
// CreateFileW, and failures are translated to the errno values the callers
// test (EEXIST, ENOSPC, EAGAIN, ...).
// Thread safety: Env implementations must be safe to call from any thread;
// Env::Default() is the host's, alive for the whole process. A test's Env
// must outlive every object it was handed to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "FileTypes.h"  // the host's stat, statvfs and pthread types
#include "base/Error.h"

namespace idx {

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

// Which file a stat result describes, and which version of it: its device
// and file number, size and last modification time, as finely as the host
// keeps them (Windows: the volume, the file index folded to the 16 bits
// its stat has room for, whole seconds). Two equal identities are, as far
// as the host can tell, the same file unchanged; a file replaced by rename
// or written to has another.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file Fstat or Stat described in `st`.
FileIdentity IdentityOf(const struct stat& st);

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
  static int SysCreateThread(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
};

}  // namespace idx
