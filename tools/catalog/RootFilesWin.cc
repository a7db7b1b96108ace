/*
 * Carries out the RootFiles calls with Win32: paths are turned from UTF-8 into wide strings,
 * handles are held by a small closing wrapper, and each failure carries the system's message.
 * CopyFileSynced copies through a 1 MiB buffer into a file that is created only when it does not
 * exist and flushes it to disk; RenameOver relies on MoveFileEx with write-through, so SyncFolder
 * has nothing to do. DeployLock keeps the lock file's handle in its Impl and retries a
 * non-blocking LockFileEx every 50 ms until its deadline.
 */
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "base/ErrorWin.h"
#include "tools/catalog/RootFiles.h"

namespace catalog {
namespace {

// Size of one ReadFile in the copy, 1 MiB, as a DWORD because ReadFile takes one.
constexpr DWORD kCopyBlock = DWORD{1} << 20;
constexpr std::chrono::milliseconds kLockPoll{50};

// Message form: what "path": the text Win32Message gives for the error code.
[[noreturn]] void Fail(const std::string& what, const std::string& path, DWORD error) {
  throw idx::Error(what + " \"" + path + "\": " + idx::Win32Message(error));
}

// Converts a UTF-8 path for the wide Win32 calls; a byte sequence that is not UTF-8 throws before
// any call is made.
std::wstring Wide(const std::string& path) {
  std::wstring wide;
  if (!idx::WidePath(path.c_str(), wide)) throw idx::Error("\"" + path + "\": not a valid UTF-8 path");
  return wide;
}

// A Win32 file handle, closed when it goes.
class Handle {
 public:
  // Takes over `h`, which may be INVALID_HANDLE_VALUE straight from a failed CreateFileW; such a
  // handle is never closed.
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (Valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

}  // namespace

void CopyFileSynced(const std::string& from, const std::string& to) {
  // FILE_SHARE_DELETE lets the source be renamed or deleted by others while it is read; the handle
  // closes when `in` goes out of scope.
  const Handle in(::CreateFileW(Wide(from).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.Valid()) Fail("Cannot open", from, ::GetLastError());
  // FILE_TYPE_DISK is a file on a disk; pipes, consoles and devices are refused.
  if (::GetFileType(in.Get()) != FILE_TYPE_DISK)
    throw idx::Error("Cannot copy \"" + from + "\": not a regular file");
  // CREATE_NEW fails when `to` exists, and share mode 0 keeps others from opening it while it is
  // written.
  const Handle out(
      ::CreateFileW(Wide(to).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.Valid()) Fail("Cannot create", to, ::GetLastError());
  std::vector<char> block(kCopyBlock);
  for (;;) {
    DWORD got = 0;
    // Each read asks for a full block; `got` is the number of bytes actually read.
    if (!::ReadFile(in.Get(), block.data(), kCopyBlock, &got, nullptr))
      Fail("Cannot read", from, ::GetLastError());
    // A successful read of zero bytes is the end of the file.
    if (got == 0) break;
    DWORD put = 0;
    // A short write is treated as a failure, with whatever GetLastError then reports.
    if (!::WriteFile(out.Get(), block.data(), got, &put, nullptr) || put != got) {
      Fail("Cannot write", to, ::GetLastError());
    }
  }
  // Flushes the new file's data to disk before the handle is closed by `out`'s destructor.
  if (!::FlushFileBuffers(out.Get())) Fail("Cannot write", to, ::GetLastError());
}

void RenameOver(const std::string& from, const std::string& to) {
  // MoveFileEx replaces the target in one step on NTFS and SMB shares.
  if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Fail("Cannot rename \"" + from + "\" to", to, ::GetLastError());
  }
}

void MakeFolder(const std::string& path) {
  // Default security attributes: the folder gets the permissions inherited from its parent; an
  // existing folder makes the call fail.
  if (!::CreateDirectoryW(Wide(path).c_str(), nullptr))
    Fail("Cannot make the folder", path, ::GetLastError());
}

// Windows writes a folder's entries through with the rename
// (MOVEFILE_WRITE_THROUGH); there is no call to sync a folder.
void SyncFolder(const std::string&) {}

struct DeployLock::Impl {
  // The handle is checked after the Impl is built, so a failed open leaves an invalid Handle that
  // is not closed.
  explicit Impl(HANDLE h) : file(h) {}
  Handle file;
};

DeployLock::DeployLock(const std::string& path, std::chrono::milliseconds wait) {
  // OPEN_ALWAYS creates the lock file when missing; the wide sharing lets every deploy open it,
  // and exclusion comes only from LockFileEx.
  impl_ = std::make_unique<Impl>(::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!impl_->file.Valid()) Fail("Cannot open the lock file", path, ::GetLastError());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A zeroed OVERLAPPED sets the start of the locked range to offset 0.
    OVERLAPPED whole{};
    // MAXDWORD for both the low and the high length covers the whole possible range of the file,
    // so two holders always overlap.
    if (::LockFileEx(impl_->file.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole)) {
      return;
    }
    const DWORD error = ::GetLastError();
    // A lock held elsewhere shows as ERROR_LOCK_VIOLATION, or ERROR_IO_PENDING; both are retried
    // until the deadline, any other error throws.
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) Fail("Cannot lock", path, error);
    if (std::chrono::steady_clock::now() >= deadline) throw idx::Error("another deploy holds " + path);
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Closing the handle lets the lock go.
DeployLock::~DeployLock() = default;

}  // namespace catalog
