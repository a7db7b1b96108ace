/*
 * Carries out the RootFiles calls with POSIX and Linux system calls. CopyFileSynced opens the
 * source without blocking, accepts only a regular file, creates the target exclusively with mode
 * 0644, copies it in the kernel and falls back to a read/write loop through a 1 MiB buffer only
 * when the kernel copied nothing, then fsyncs and checks the close. RenameOver is rename(2)
 * followed by SyncFolder on the target's parent, so the new entry survives a crash. DeployLock
 * keeps the lock file's descriptor in its Impl and retries a non-blocking flock every 50 ms until
 * its deadline.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/Env.h"
#include "base/Error.h"
#include "tools/catalog/RootFiles.h"

namespace catalog {
namespace {

// Buffer size of the fallback copy: 1 MiB per read.
constexpr size_t kCopyBlock = size_t{1} << 20;
// Pause between two flock attempts; a lock freed meanwhile is seen at most this late.
constexpr std::chrono::milliseconds kLockPoll{50};

// Every failure message has the form: what "path", followed by the system's reason for `error` as
// PosixError renders it.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw idx::PosixError(what + " \"" + path + "\"", error);
}

// The folder whose entry `path` names; a bare file name such as "current" gives ".", so SyncFolder
// still has a folder to open.
std::string ParentOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// Copies within the kernel (copy_file_range): no round trip through this
// process, and a file system that can share extents does. False, nothing
// copied, where the kernel or the file system cannot.
bool CopyInKernel(int in, int out, const std::string& from, const std::string& to) {
  // Records whether any byte went across, because after a partial copy falling back is no longer
  // possible: the output offset has moved on.
  bool copied = false;
  for (;;) {
    // Null offsets use and advance both files' own offsets; up to 1 GiB per call, repeated until
    // the source is exhausted.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    // Zero bytes means the end of the source: the whole file went through the kernel (an empty
    // file returns here at once, with copied still false).
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // These errors mean the kernel or this pair of file systems cannot do the copy, not that the
    // data is bad.
    const bool unsupported = errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP;
    // Only a refusal before the first byte falls back to the buffer; any other error, or a refusal
    // after bytes moved, throws.
    if (!copied && unsupported) return false;
    Fail("Cannot copy \"" + from + "\" to", to, errno);
  }
}

// Plain read/write copy from the current offsets to the end of `in`.
void CopyThroughBuffer(int in, int out, const std::string& from, const std::string& to) {
  std::vector<char> block(kCopyBlock);
  for (;;) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot read", from, errno);
    }
    if (n == 0) return;
    size_t done = 0;
    // write may take fewer bytes than asked, so the rest of the block is written in further calls
    // until all `n` bytes are out.
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = ::write(out, block.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        Fail("Cannot write", to, errno);
      }
      done += static_cast<size_t>(w);
    }
  }
}

}  // namespace

void CopyFileSynced(const std::string& from, const std::string& to) {
  // O_NONBLOCK keeps open from hanging when `from` names a FIFO; the S_ISREG check just below then
  // rejects it.
  idx::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.Valid()) Fail("Cannot open", from, errno);
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) Fail("Cannot read", from, errno);
  if (!S_ISREG(st.st_mode)) throw idx::Error("Cannot copy \"" + from + "\": not a regular file");
  // O_EXCL makes the call fail when `to` already exists, which is the header's precondition; 0644
  // here is still reduced by the umask, hence the fchmod.
  idx::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out.Valid()) Fail("Cannot create", to, errno);
  // The mode whatever the umask: the server may run as another user.
  if (::fchmod(out.Get(), 0644) != 0) Fail("Cannot set the mode of", to, errno);
  if (!CopyInKernel(in.Get(), out.Get(), from, to)) CopyThroughBuffer(in.Get(), out.Get(), from, to);
  if (::fsync(out.Get()) != 0) Fail("Cannot write", to, errno);
  // Close is checked as well as fsync, since a close can be the first to report a failed write.
  if (out.Close() != 0) Fail("Cannot write", to, errno);
}

void RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) Fail("Cannot rename \"" + from + "\" to", to, errno);
  SyncFolder(ParentOf(to));
}

void MakeFolder(const std::string& path) {
  // mkdir's 0755 is reduced by the umask, so chmod sets it again; a folder that already exists
  // makes mkdir fail.
  if (::mkdir(path.c_str(), 0755) != 0) Fail("Cannot make the folder", path, errno);
  if (::chmod(path.c_str(), 0755) != 0) Fail("Cannot set the mode of", path, errno);
}

void SyncFolder(const std::string& path) {
  // A folder is synced through a read-only descriptor opened on it; O_DIRECTORY refuses anything
  // that is not a folder.
  idx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) Fail("Cannot open the folder", path, errno);
  // Some file systems cannot sync a folder (EINVAL); their renames are
  // as durable as they get.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) Fail("Cannot sync the folder", path, errno);
}

struct DeployLock::Impl {
  idx::UniqueFd fd;
};

DeployLock::DeployLock(const std::string& path, std::chrono::milliseconds wait)
    : impl_(std::make_unique<Impl>()) {
  // O_CREAT makes the lock file on first use; the file itself is never truncated or written, only
  // locked.
  impl_->fd = idx::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!impl_->fd.Valid()) Fail("Cannot open the lock file", path, errno);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // LOCK_NB makes each attempt return at once; the loop ends when the lock is held, or throws.
  while (::flock(impl_->fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK means another holder; any other error is a failure of its own and is not
    // retried.
    if (errno != EWOULDBLOCK) Fail("Cannot lock", path, errno);
    // The deadline is checked after a failed attempt, so a wait of zero still makes exactly one
    // attempt.
    if (std::chrono::steady_clock::now() >= deadline) throw idx::Error("another deploy holds " + path);
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Closing the descriptor lets the lock go.
DeployLock::~DeployLock() = default;

}  // namespace catalog
