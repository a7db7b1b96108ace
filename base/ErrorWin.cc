/*
 * Maps Win32 errors onto errno values through one table and remembers, per thread, the last Win32
 * error so translated, so that SystemReason can show Windows' own English text where the errno
 * value says too little. SetErrnoFromWin32 has to run after the failing call and before
 * SystemReason is asked about the errno value it set, since WindowsReasonFor answers only for that
 * pair. Paths go from UTF-8 to UTF-16 for Win32 calls, and Windows' texts come back as UTF-8.
 */
#include "base/ErrorWin.h"

#include <cstring>

#include "base/Unicode.h"

#include <errno.h>

namespace idx {

namespace {

// One row of kTranslations: a Win32 error, the errno value it becomes, and whether SystemReason
// shows Windows' text for it.
struct Translation {
  DWORD win32;
  int err;
  bool ownText;  // Windows' text says more than the errno value's
};

// Searched front to back, first match wins. Several Win32 errors share one errno value, so the
// errno value alone cannot tell which happened; hence the Win32 error is remembered too.
constexpr Translation kTranslations[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT, false},      {ERROR_PATH_NOT_FOUND, ENOENT, false},
    {ERROR_INVALID_DRIVE, ENOENT, false},       {ERROR_NOT_READY, ENOENT, false},
    {ERROR_BAD_NETPATH, ENOENT, false},         {ERROR_BAD_NET_NAME, ENOENT, false},
    {ERROR_BAD_PATHNAME, ENOENT, false},        {ERROR_INVALID_NAME, ENOENT, false},
    {ERROR_DIRECTORY, ENOTDIR, false},          {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG, false},
    {ERROR_ACCESS_DENIED, EACCES, false},       {ERROR_SHARING_VIOLATION, EACCES, true},
    {ERROR_LOCK_VIOLATION, EACCES, true},       {ERROR_WRITE_PROTECT, EROFS, false},
    {ERROR_FILE_EXISTS, EEXIST, false},         {ERROR_ALREADY_EXISTS, EEXIST, false},
    {ERROR_DISK_FULL, ENOSPC, false},           {ERROR_HANDLE_DISK_FULL, ENOSPC, false},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE, false}, {ERROR_NOT_ENOUGH_MEMORY, ENOMEM, false},
    {ERROR_OUTOFMEMORY, ENOMEM, false},         {ERROR_INVALID_HANDLE, EBADF, false},
    {ERROR_INVALID_PARAMETER, EINVAL, false},   {ERROR_NOT_SAME_DEVICE, EXDEV, false},
    {ERROR_BROKEN_PIPE, EPIPE, false},          {ERROR_NO_DATA, EPIPE, false},
    {ERROR_OPERATION_ABORTED, EINTR, false},    {ERROR_CRC, EIO, true},
    {ERROR_SECTOR_NOT_FOUND, EIO, true},
};

// Per thread, so one thread's failure never changes the reason another reports; lastErr is the
// errno value lastWin32 became.
thread_local DWORD lastWin32 = NO_ERROR;
thread_local int lastErr = 0;

}  // namespace

int ErrnoFromWin32(DWORD err) {
  for (const Translation& t : kTranslations) {
    if (t.win32 == err) return t.err;
  }
  return EIO;
}

void SetErrnoFromWin32(DWORD err) {
  lastWin32 = err;
  lastErr = ErrnoFromWin32(err);
  errno = lastErr;
}

std::string WindowsReasonFor(int err) {
  // Answers only while errno still holds what the last SetErrnoFromWin32 set; if errno has since
  // been set to another value, err differs and the empty string sends SystemReason to its errno
  // text.
  if (err != lastErr || lastWin32 == NO_ERROR) return {};
  for (const Translation& t : kTranslations) {
    // For example ERROR_SHARING_VIOLATION became EACCES with ownText set, so Windows' text is
    // returned; ERROR_ACCESS_DENIED also became EACCES but without it, giving the empty string and
    // so "Permission denied".
    if (t.win32 == lastWin32) return t.ownText ? Win32Message(lastWin32) : std::string();
  }
  return Win32Message(lastWin32);  // no errno value fits: EIO says too little
}

std::string Win32Message(DWORD err) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address
  // through the buffer argument, hence the cast of &text; LocalFree releases it below.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide;
  if (n == 0) {
    // No English text installed: the neutral one, else the number.
    if (FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr) == 0) {
      return "Windows error " + std::to_string(err);
    }
  }
  wide = text;
  LocalFree(text);
  // System texts end in a full stop and a line break; both are trimmed so the reason reads like
  // the errno texts after "Cannot open file ...".
  while (!wide.empty() &&
         (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' || wide.back() == L'.')) {
    wide.pop_back();
  }
  // wchar_t is 16 bits on Windows, so the UTF-16 text can be viewed as char16_t.
  return ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

bool WidePath(const char* path, std::wstring& wide) {
  const int n = static_cast<int>(std::char_traits<char>::length(path));
  // MultiByteToWideChar fails when given no bytes, so an empty path is answered here as an empty
  // wide one rather than as invalid UTF-8.
  if (n == 0) {
    wide.clear();
    return true;
  }
  // Two passes: this one only measures. n counts no terminator, so neither does len, and wide ends
  // up holding no trailing zero.
  const int len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, n, nullptr, 0);
  if (len == 0) {
    errno = ENOENT;
    return false;
  }
  wide.assign(static_cast<size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, n, wide.data(), len);
  return true;
}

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
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    case ECONNREFUSED:
      return "Connection refused";
    case ENETUNREACH:
      return "Network is unreachable";
    case EHOSTUNREACH:
      return "No route to host";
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

}  // namespace idx
