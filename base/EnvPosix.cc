// The host's side of Env.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "base/Env.h"

namespace idx {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports an error, so it
  // is never closed twice.
  return ::close(std::exchange(fd_, -1));
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.file = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

Env& Env::Default() {
  static Env host;
  return host;
}

int Env::SysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
ssize_t Env::SysRead(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t Env::SysWrite(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int Env::SysFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Env::SysStat(const char* path, struct stat* st) { return ::stat(path, st); }
int Env::SysFstatvfs(int fd, struct statvfs* st) { return ::fstatvfs(fd, st); }
int Env::SysStatvfs(const char* path, struct statvfs* st) { return ::statvfs(path, st); }
int Env::SysClose(int fd) { return ::close(fd); }
int Env::SysUnlink(const char* path) { return ::unlink(path); }

int Env::SysRenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag (some network file systems): a hard
  // link never replaces its target either, and is atomic there too.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

int Env::SysCreateThread(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  return ::pthread_create(thread, attr, start, arg);
}

}  // namespace idx
