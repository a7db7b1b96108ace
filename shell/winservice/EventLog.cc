/*
 * Turns the server's messages into Windows Event Log entries: the constructor opens the event
 * source once, each public method picks an entry type and message id, and Report converts the
 * UTF-8 inserts to UTF-16 and writes them, doing nothing when the source did not open.
 */
#include "shell/winservice/EventLog.h"

#include "IndexServerEvents.h"  // made by windmc from IndexServerEvents.mc
#include "base/Unicode.h"

namespace shell {
namespace {

// Goes through UTF-16 code units, which match wchar_t one for one on Windows.
std::wstring Wide(const std::string& utf8) {
  const std::u16string text = idx::FromUtf8(utf8);
  return std::wstring(text.begin(), text.end());
}

}  // namespace

EventLog::EventLog() : source_(::RegisterEventSourceW(nullptr, kSource)) {}

EventLog::~EventLog() {
  if (source_ != nullptr) ::DeregisterEventSource(source_);
}

void EventLog::Report(WORD type, DWORD id, const std::string& first, const std::string& second) {
  if (source_ == nullptr) return;
  const std::wstring a = Wide(first);
  const std::wstring b = Wide(second);
  // An empty second insert is not passed, so the entry then carries only the first string.
  const wchar_t* strings[2] = {a.c_str(), b.c_str()};
  ::ReportEventW(source_, type, 0, id, nullptr, second.empty() ? 1 : 2, 0, strings, nullptr);
}

void EventLog::Tell(OperatorSeverity severity, const std::string& line) {
  switch (severity) {
    case OperatorSeverity::kInfo:
      Report(EVENTLOG_INFORMATION_TYPE, MSG_OPERATOR_INFO, line);
      break;
    case OperatorSeverity::kWarning:
      Report(EVENTLOG_WARNING_TYPE, MSG_OPERATOR_WARNING, line);
      break;
    case OperatorSeverity::kError:
      Report(EVENTLOG_ERROR_TYPE, MSG_OPERATOR_ERROR, line);
      break;
  }
}

void EventLog::Running(const std::string& detail) {
  Report(EVENTLOG_INFORMATION_TYPE, MSG_SERVICE_RUNNING, detail);
}

void EventLog::Stopped(const std::string& detail) {
  Report(EVENTLOG_INFORMATION_TYPE, MSG_SERVICE_STOPPED, detail);
}

void EventLog::StartFailed(const std::string& reason, DWORD specificCode) {
  Report(EVENTLOG_ERROR_TYPE, MSG_SERVICE_START_FAILED, reason, std::to_string(specificCode));
}

}  // namespace shell
