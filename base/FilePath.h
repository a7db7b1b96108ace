// FilePath: paths as the server shows and splits them. Paths are UTF-8 on
// every host (the Env converts them for Windows, never through the ANSI code
// page).
// Thread safety: pure functions; any thread.
#pragma once

#include <string>
#include <system_error>

#include "FileTypes.h"  // kPathSeparator

namespace idx {

// The absolute, normalized form of `path`, as error messages show it;
// `path` itself when it cannot be had. A relative path is taken from the
// working directory by the name the operator reached it by where that is
// known ($PWD, when it names the current folder: a shell's cd, or a unit's
// WorkingDirectory= through a symbolic link such as /var/lib/<name> to
// /var/lib/private/<name>), else by the system's own name for it.
std::string FullPath(const std::string& path);

// Makes `dir` the working directory, remembering the name it was given by
// for FullPath. Call before other threads read the environment.
std::error_code ChangeWorkingDirectory(const std::string& dir);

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
