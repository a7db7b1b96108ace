// The host's file types that the Env seam names: POSIX has them all.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <fcntl.h>

namespace idx {

// The separator the server writes paths with.
inline constexpr char kPathSeparator = '/';
// Opening never waits for a writer (a FIFO's open would).
inline constexpr int kOpenNoWait = O_NONBLOCK;

// A file the server opens is not inherited by a program it might start.
inline constexpr int kOpenNoInherit = O_CLOEXEC;

}  // namespace idx
