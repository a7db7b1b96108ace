// EventLog: the index server's entries in the Windows Event Log
// (Application), under the event source "indexserver" that --install
// registers, with the message table built from IndexServerEvents.mc. Where
// the source cannot be opened, every entry is dropped: the Event Log is a
// place to read about the server, never a reason for it to fail.
// Thread safety: every member may be called from any thread (ReportEventW is
// thread safe); construct and destroy on the controlling thread.
#pragma once

#include <windows.h>

#include <string>

#include "shell/OperatorLog.h"

namespace shell {

class EventLog {
 public:
  static constexpr const wchar_t* kSource = L"indexserver";

  EventLog();
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // One of the operator's lines (see OperatorLog), as an entry of its
  // severity.
  void Tell(OperatorSeverity severity, const std::string& line);
  // The service's own events.
  void Running(const std::string& detail);
  void Stopped(const std::string& detail);
  void StartFailed(const std::string& reason, DWORD specificCode);

 private:
  void Report(WORD type, DWORD id, const std::string& first, const std::string& second = {});

  HANDLE source_;  // owned; null when the source could not be opened
};

}  // namespace shell
