// The host's side of Env on Windows: files and threads. Files are opened
// with CreateFileW and handed out as C runtime descriptors (_open_osfhandle),
// so callers keep int descriptors; every failure leaves an errno value that
// the callers test, translated from the Win32 error by WinError.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "base/Env.h"
#include "base/ErrorWin.h"

namespace idx {

namespace {

// Windows never shows a "drive not ready" or "insert a disk" box for a call
// of ours: a missing drive must fail the call, not stop the server.
void SuppressCriticalErrorDialogs() {
  static std::once_flag once;
  std::call_once(once, [] { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX); });
}

// -1, with errno set from the calling thread's last Win32 error.
int FailWithLastError() {
  SetErrnoFromWin32(GetLastError());
  return -1;
}

// The handle behind a C runtime descriptor, or INVALID_HANDLE_VALUE (errno
// EBADF).
HANDLE HandleOf(int fd) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) errno = EBADF;
  return h;
}

// Seconds since 1970 of a file time (100 ns steps since 1601).
time_t UnixSeconds(FILETIME t) {
  const uint64_t ticks = (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  constexpr uint64_t kTicksTo1970 = 116444736000000000ull;
  return static_cast<time_t>((ticks - kTicksTo1970) / 10000000);
}

// Fills the parts of `st` the callers read: the kind of file, its size and
// its last write.
void FillStat(DWORD attributes, uint64_t size, FILETIME written, struct stat* st) {
  *st = {};
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    st->st_mode = _S_IFDIR | _S_IREAD | _S_IEXEC;
  } else {
    st->st_mode = _S_IFREG | _S_IREAD;
    st->st_size = static_cast<decltype(st->st_size)>(size);
  }
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) st->st_mode |= _S_IWRITE;
  st->st_nlink = 1;
  st->st_mtime = UnixSeconds(written);
}

// The same from an open handle, with which file it is: the volume and the
// file index (folded into the few bits st_ino has), so that a file
// replaced by another of the same size and time still differs.
void FillStat(const BY_HANDLE_FILE_INFORMATION& info, struct stat* st) {
  FillStat(info.dwFileAttributes, (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
           info.ftLastWriteTime, st);
  st->st_dev = static_cast<decltype(st->st_dev)>(info.dwVolumeSerialNumber);
  uint64_t index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  index ^= index >> 32;
  index ^= index >> 16;
  st->st_ino = static_cast<decltype(st->st_ino)>(index);
}

int FillStatvfs(const std::wstring& dir, struct statvfs* st) {
  ULARGE_INTEGER avail, total, free;
  if (!GetDiskFreeSpaceExW(dir.c_str(), &avail, &total, &free)) return FailWithLastError();
  // Whole bytes: a block of one byte loses nothing to rounding.
  *st = {};
  st->f_bsize = 1;
  st->f_frsize = 1;
  st->f_blocks = total.QuadPart;
  st->f_bfree = free.QuadPart;
  st->f_bavail = avail.QuadPart;
  return 0;
}

}  // namespace

void UniqueFd::Reset() {
  if (fd_ >= 0) ::_close(std::exchange(fd_, -1));
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // The C runtime frees the descriptor even when closing its handle fails.
  return ::_close(std::exchange(fd_, -1));
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.file = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modifiedNs = static_cast<int64_t>(st.st_mtime) * 1000000000;
  return id;
}

Env& Env::Default() {
  static Env host;
  return host;
}

int Env::SysOpen(const char* path, int flags, mode_t) {
  SuppressCriticalErrorDialogs();
  std::wstring wide;
  if (!WidePath(path, wide)) return -1;
  const int access = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  DWORD desired = GENERIC_READ;
  // Readers share the file with other readers; while a writer has it open,
  // nobody else may write it (a catalog being rewritten cannot be opened).
  DWORD share = FILE_SHARE_READ;
  if (access == O_WRONLY) desired = GENERIC_WRITE;
  if (access == O_RDWR) desired = GENERIC_READ | GENERIC_WRITE;
  // Appending: without the right to write anywhere else, every write goes
  // to the end of the file, as O_APPEND promises (WriteFile knows nothing
  // of the C runtime's own append flag).
  if (flags & O_APPEND) {
    desired = (desired & ~GENERIC_WRITE) | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  }
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    disposition = CREATE_NEW;
  } else if ((flags & O_CREAT) && (flags & O_TRUNC)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & O_CREAT) {
    disposition = OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  HANDLE h = CreateFileW(wide.c_str(), desired, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A directory cannot be opened as a file; say so as POSIX hosts do.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      errno = EISDIR;
      return -1;
    }
    SetErrnoFromWin32(err);
    return -1;
  }
  int crtFlags = _O_BINARY | _O_NOINHERIT;
  if (access == O_RDONLY) crtFlags |= _O_RDONLY;
  if (access == O_WRONLY) crtFlags |= _O_WRONLY;
  if (flags & O_APPEND) crtFlags |= _O_APPEND;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

ssize_t Env::SysRead(int fd, void* buf, size_t n) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // One call reads at most 1 GiB: the count is a DWORD.
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30));
  DWORD got = 0;
  if (!ReadFile(h, buf, chunk, &got, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    SetErrnoFromWin32(err);
    return -1;
  }
  return static_cast<ssize_t>(got);
}

ssize_t Env::SysWrite(int fd, const void* buf, size_t n) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30));
  DWORD put = 0;
  if (!WriteFile(h, buf, chunk, &put, nullptr)) return FailWithLastError();
  return static_cast<ssize_t>(put);
}

int Env::SysFstat(int fd, struct stat* st) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    // A console, printer port, NUL or pipe, or a handle of a kind Windows
    // cannot tell: never a regular file.
    *st = {};
    st->st_mode = type == FILE_TYPE_PIPE ? _S_IFIFO : _S_IFCHR;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return FailWithLastError();
  FillStat(info, st);
  return 0;
}

int Env::SysStat(const char* path, struct stat* st) {
  SuppressCriticalErrorDialogs();
  std::wstring wide;
  if (!WidePath(path, wide)) return -1;
  // Opened without asking to read or write, and sharing everything, the
  // file tells which file it is (as Fstat does) while others use it.
  HANDLE h =
      CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    const bool told = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (told) {
      FillStat(info, st);
      return 0;
    }
  }
  // A name that cannot be opened at all (no right to its attributes) is
  // still described by its attributes, without which file it is.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return FailWithLastError();
  FillStat(data.dwFileAttributes, (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
           data.ftLastWriteTime, st);
  return 0;
}

int Env::SysFstatvfs(int fd, struct statvfs* st) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  wchar_t name[MAX_PATH + 1];
  const DWORD len = GetFinalPathNameByHandleW(h, name, MAX_PATH + 1, FILE_NAME_NORMALIZED);
  if (len == 0 || len > MAX_PATH) return FailWithLastError();
  wchar_t volume[MAX_PATH + 1];
  if (!GetVolumePathNameW(name, volume, MAX_PATH + 1)) return FailWithLastError();
  return FillStatvfs(volume, st);
}

int Env::SysStatvfs(const char* path, struct statvfs* st) {
  SuppressCriticalErrorDialogs();
  std::wstring wide;
  if (!WidePath(path, wide)) return -1;
  return FillStatvfs(wide, st);
}

int Env::SysClose(int fd) { return ::_close(fd); }

int Env::SysUnlink(const char* path) {
  std::wstring wide;
  if (!WidePath(path, wide)) return -1;
  return DeleteFileW(wide.c_str()) ? 0 : FailWithLastError();
}

int Env::SysRenameNoReplace(const char* from, const char* to) {
  std::wstring wideFrom, wideTo;
  if (!WidePath(from, wideFrom) || !WidePath(to, wideTo)) return -1;
  // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move.
  return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), 0) ? 0 : FailWithLastError();
}

int Env::SysCreateThread(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  return ::pthread_create(thread, attr, start, arg);
}

}  // namespace idx
