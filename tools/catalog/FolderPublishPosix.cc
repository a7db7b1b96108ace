/*
 * Publishes files on POSIX hosts. WriteFileSynced creates a file that must not exist yet, writes
 * it whole and fsyncs it. ReplaceFolder renames a finished folder into the target's place,
 * exchanging the two folders in one step when the target has content, and fsyncs the parent after
 * each rename.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/Error.h"
#include "tools/catalog/FolderPublish.h"

namespace catalog {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw idx::Error(what + " \"" + path + "\": " + std::strerror(error));
}

void SyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the data itself is synced already
  ::fsync(fd);
  ::close(fd);
}

std::string ParentOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

}  // namespace

void WriteFileSynced(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing file an error instead of overwriting it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Fail("Cannot create file", path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      Fail("Cannot write file", path, error);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) Fail("Cannot write file", path, errno);
}

void ReplaceFolder(const std::string& fresh, const std::string& target) {
  SyncPath(fresh);
  // A plain rename succeeds when the target is absent or an empty folder.
  if (::rename(fresh.c_str(), target.c_str()) == 0) {
    SyncPath(ParentOf(target));
    return;
  }
  // A non-empty target makes rename fail with ENOTEMPTY or EEXIST; any other error leaves both
  // folders as they were.
  if (errno != ENOTEMPTY && errno != EEXIST) Fail("Cannot rename the new folder to", target, errno);
  // Exchange the two folders in one step, then remove the old content.
  if (::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), 2 /* RENAME_EXCHANGE */) !=
      0) {
    Fail("Cannot put the new folder in the place of", target, errno);
  }
  SyncPath(ParentOf(target));
  std::error_code ignored;
  // After the exchange `fresh` names the old content; a failure to remove it does not undo the
  // publish, so its error is ignored.
  std::filesystem::remove_all(fresh, ignored);
}

}  // namespace catalog
