// FilePath: paths as the server shows and splits them. Paths are UTF-8 on
// every host (the Env converts them for Windows, never through the ANSI code
// page).
// Thread safety: pure functions; any thread.
#pragma once

#include <string>

#include "FileTypes.h"  // kPathSeparator

namespace idx {

// The absolute, normalized form of `path`, as error messages show it;
// `path` itself when it cannot be had.
std::string FullPath(const std::string& path);

// The last component of `path`: after its last separator ('/', and on
// Windows also '\' and a drive's ':').
std::string FileName(const std::string& path);

// Reads and writes on `fd` take the bytes as they are: no line-end
// translation where the C runtime has a text mode (Windows).
void SetBinaryMode(int fd);

// Tells the system that the file open on `fd` will be read from start to
// end; a hint that may do nothing.
void AdviseSequentialRead(int fd);

}  // namespace idx
