/*
 * Appends timestamped, severity-tagged lines to the error log file. Write formats each line
 * outside the lock and writes it while holding mu_, so lines from different threads never
 * interleave.
 */
#include "shell/ErrorLog.h"

#include <errno.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>

#include "base/Error.h"
#include "base/LocalTime.h"

namespace shell {

ErrorLog::ErrorLog(std::string path, idx::Env& env) : path_(std::move(path)), env_(env) {
  fd_ = idx::UniqueFd(env_.Open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | idx::kOpenNoInherit, 0640));
  if (!fd_.Valid()) throw idx::PosixError("Cannot open the error log \"" + path_ + "\"", errno);
}

ErrorLog::~ErrorLog() = default;

std::string ErrorLog::Format(const std::tm& local, int millis, OperatorSeverity severity,
                             const std::string& line) {
  char stamp[48];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // strftime returns the stamp's length, and the milliseconds follow it, e.g. ".007" for 7 ms.
  std::snprintf(stamp + n, sizeof stamp - n, ".%03d", millis);
  const char* word = severity == OperatorSeverity::kError     ? "error"
                     : severity == OperatorSeverity::kWarning ? "warning"
                                                              : "info";
  return std::string(stamp) + " " + word + " " + line;
}

void ErrorLog::Write(OperatorSeverity severity, const std::string& line) {
  const auto now = std::chrono::system_clock::now();
  // Only the part below one second is kept: 1234 ms gives 234.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::string text = Format(idx::LocalTime(std::chrono::system_clock::to_time_t(now)),
                                  static_cast<int>(millis), severity, line) +
                           "\n";
  std::lock_guard lock(mu_);
  const char* p = text.data();
  size_t left = text.size();
  // Loops over partial writes and retries EINTR. Any other failure, or a write of zero bytes,
  // drops the rest of the line without reporting it.
  while (left > 0) {
    const ssize_t w = env_.Write(fd_.Get(), p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace shell
