// ErrorLog: the operator's lines (see OperatorLog) in a plain file of their
// own (--error-log FILE), one a line with the local time and the severity:
//   2026-03-01 10:42:00.123 info started: version 0.1.0; query service on ...
//   2026-03-01 10:42:05.456 error catalog reload failed: Cannot open file ...
// Lines end in LF, as the access log's do. The file is opened for
// appending, created if missing, and written at once, line by line: these
// lines are few (a refusal kind at most once a minute), and one that
// explains a failure must be on the disk before the process ends.
// Thread safety: Write may be called from any thread; mu_ guards the file.
#pragma once

#include <ctime>
#include <mutex>
#include <string>

#include "base/Env.h"
#include "shell/OperatorLog.h"

namespace shell {

class ErrorLog {
 public:
  // Opens `path`. Throws idx::Error "Cannot open the error log \"<path>\":
  // <reason>". `env` must outlive the log.
  explicit ErrorLog(std::string path, idx::Env& env = idx::Env::Default());
  ~ErrorLog();
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;

  // Appends one line. A line the file does not take is lost: the log must
  // never stop the server.
  void Write(OperatorSeverity severity, const std::string& line);

  // The line as written, without its line end.
  static std::string Format(const std::tm& local, int millis, OperatorSeverity severity,
                            const std::string& line);

 private:
  const std::string path_;
  idx::Env& env_;
  std::mutex mu_;
  idx::UniqueFd fd_;  // guarded by mu_
};

}  // namespace shell
