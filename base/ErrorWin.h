// Win32 errors as the errno values the platform-neutral code tests, and the
// UTF-8 to UTF-16 path conversion every Win32 file call needs. Windows only.
// Thread safety: every function may be called from any thread; the reason
// remembered for an errno value is the calling thread's own.
#pragma once

#include <windows.h>

#include <string>

namespace idx {

// Sets errno to the value that stands for Win32 error `err` (EIO when none
// fits) and remembers `err`, so that SystemReason can give Windows' own text
// where no errno value says what happened (a file in use by another
// process).
void SetErrnoFromWin32(DWORD err);

// The errno value that stands for Win32 error `err`.
int ErrnoFromWin32(DWORD err);

// Windows' own English text for the calling thread's last failure set by
// SetErrnoFromWin32, if it was translated to `err` and has no errno text of
// its own; else the empty string.
std::string WindowsReasonFor(int err);

// Windows' English text for Win32 error `err`, without a final full stop
// or line break.
std::string Win32Message(DWORD err);

// `path` (UTF-8) as UTF-16 in `wide`; false with errno ENOENT when it is not
// valid UTF-8 (no file can have that name).
bool WidePath(const char* path, std::wstring& wide);

}  // namespace idx
