/*
 * POSIX forms of the process helpers, each a thin wrapper over one or two system calls; where
 * gethostname, sysconf or getrlimit fail, the answer is an empty string or 0.
 */
#include "base/Process.h"

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace idx {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void IgnoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

uint64_t ThisProcessId() { return static_cast<uint64_t>(::getpid()); }

uint64_t MaxProcessId() { return INT32_MAX; }

// Signal 0 only checks that the process exists: ESRCH means it is gone, while EPERM (another
// user's process) leaves it counted as running.
bool ProcessEnded(uint64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::string HostName() {
  char host[256] = {};
  // One byte is held back so host stays terminated even when a truncated name fills the rest.
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageBytes = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageBytes <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageBytes);
}

void ReturnFreedMemory() { ::malloc_trim(0); }

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Refused (a hard limit above the kernel's own maximum): the soft one stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // No limit at all is reported as 0, the same as a host without one.
  return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace idx
