#include "index/Error.h"

#include <cstring>

#ifdef _WIN32
#include <errno.h>

#include "index/WinError.h"
#endif

namespace idx {

void ThrowListIndexError(long long index) {
  throw Error("List index out of bounds (" + std::to_string(index) + ")");
}

void ThrowNoMapping() {
  throw Error("No mapping for the Unicode character exists in the target multi-byte code page");
}

#ifdef _WIN32
namespace {

// The texts of the errno values the server meets, worded as on the other
// hosts, so that a message reads the same wherever the server runs; the C
// runtime here knows only some of them.
const char* ReasonText(int err) {
  switch (err) {
    case ENOENT:
      return "No such file or directory";
    case EACCES:
      return "Permission denied";
    case EEXIST:
      return "File exists";
    case EISDIR:
      return "Is a directory";
    case ENOTDIR:
      return "Not a directory";
    case ENOSPC:
      return "No space left on device";
    case EMFILE:
      return "Too many open files";
    case ENFILE:
      return "Too many open files in system";
    case ENOMEM:
      return "Cannot allocate memory";
    case EBADF:
      return "Bad file descriptor";
    case EINVAL:
      return "Invalid argument";
    case EIO:
      return "Input/output error";
    case EINTR:
      return "Interrupted system call";
    case EAGAIN:
      return "Resource temporarily unavailable";
    case EPIPE:
      return "Broken pipe";
    case EROFS:
      return "Read-only file system";
    case EXDEV:
      return "Invalid cross-device link";
    case ENAMETOOLONG:
      return "File name too long";
    case ECONNRESET:
      return "Connection reset by peer";
    case ECONNABORTED:
      return "Software caused connection abort";
    case ETIMEDOUT:
      return "Connection timed out";
    case ENOTCONN:
      return "Transport endpoint is not connected";
    case EADDRINUSE:
      return "Address already in use";
    default:
      return nullptr;
  }
}

}  // namespace

std::string SystemReason(int err) {
  // A failure Windows explains better than its errno value (a file in use
  // by another process) keeps Windows' words.
  std::string reason = WindowsReasonFor(err);
  if (reason.empty()) {
    const char* text = ReasonText(err);
    reason = text != nullptr ? text : std::strerror(err);
  }
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}
#else
std::string SystemReason(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string reason = strerror_r(err, buf, sizeof buf);
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}
#endif

void ThrowCannotOpen(const std::string& fullPath, int err) { ThrowCannotOpen(fullPath, SystemReason(err)); }

void ThrowCannotOpen(const std::string& fullPath, const std::string& reason) {
  throw Error("Cannot open file \"" + fullPath + "\". " + reason);
}

}  // namespace idx
