// OperatorLog: the lines a server's operator reads about the server itself:
// the start, the stop, reload results, refused uploads, warnings and errors;
// never a query or an answer (those are the console's and the access
// log's). Each line goes to standard error, as it always has (the journal
// under systemd), and then to every sink installed meanwhile: the error log
// file (--error-log, see ErrorLog) and, in the Windows service, the Event
// Log, where standard error goes nowhere.
// Thread safety: TellOperator may be called from any thread; sinks are
// called one line at a time under a process-wide lock (so a sink must not
// tell the operator itself). Install and remove sinks from the controlling
// thread.
#pragma once

#include <functional>
#include <string>

namespace shell {

enum class OperatorSeverity { kInfo, kWarning, kError };

// Writes `line` and a line end to standard error, then hands it to the
// installed sinks.
void TellOperator(OperatorSeverity severity, const std::string& line);

using OperatorSink = std::function<void(OperatorSeverity severity, const std::string& line)>;

// Installs a sink for its own life; sinks installed together get each line
// in the order they were installed.
class OperatorSinkScope {
 public:
  explicit OperatorSinkScope(OperatorSink sink);
  ~OperatorSinkScope();
  OperatorSinkScope(const OperatorSinkScope&) = delete;
  OperatorSinkScope& operator=(const OperatorSinkScope&) = delete;

 private:
  const int id_;
};

}  // namespace shell
