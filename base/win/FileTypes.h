// The host's file types that the Env seam names, on Windows: the C runtime
// has stat and mingw-w64 has POSIX threads; the free space of a file system
// gets the fields the log service reads.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

struct statvfs {
  unsigned long f_bsize;
  unsigned long f_frsize;
  unsigned long long f_blocks;
  unsigned long long f_bfree;
  unsigned long long f_bavail;
};

namespace idx {

// The separator the server writes paths with.
inline constexpr char kPathSeparator = '\\';
// Opening never waits for a writer on Windows.
inline constexpr int kOpenNoWait = 0;

// Files are never inherited here (the Env opens them so).
inline constexpr int kOpenNoInherit = 0;

}  // namespace idx
