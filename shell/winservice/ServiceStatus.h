// ServiceStatus: the Windows service's state as the Service Control Manager
// sees it, and what each control does to it. It decides; the caller's
// `report` function tells the manager (SetServiceStatus), so that the rules
// are tested without one.
//
//   START_PENDING (no controls; the check point advances while the catalogs
//   load) -> RUNNING (STOP, SHUTDOWN, PARAMCHANGE accepted) -> STOP_PENDING
//   (the check point advances while the drain runs) -> STOPPED (exit code 0,
//   or ERROR_SERVICE_SPECIFIC_ERROR with one of the codes below).
//
// STOP and SHUTDOWN ask for the stop a SIGTERM asks for on Linux; a second
// one during the drain cuts it short, as a second SIGTERM does. PARAMCHANGE
// asks for the reload SIGHUP asks for. INTERROGATE only reports.
//
// Thread safety: every member may be called from any thread (the control
// handler runs on the dispatcher's thread, the run on the service's own);
// mu_ guards the status, and `report` is called under it, so the manager
// hears the changes in the order they were made.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <optional>

#include "shell/StopSignals.h"

namespace shell {

class ServiceStatus {
 public:
  // The service-specific exit codes of a run that failed.
  static constexpr DWORD kFailedBeforeListening = 2;  // a catalog, the working folder, the error log
  static constexpr DWORD kCouldNotListen = 3;         // a port in use, an address not the machine's
  static constexpr DWORD kFailedOtherwise = 1;        // a stop that failed, the requests not watched
  // How long the manager is told to wait for the check point's next step.
  static constexpr DWORD kWaitHintMs = 10000;

  using Report = std::function<void(const SERVICE_STATUS& status)>;
  // Reports START_PENDING at once.
  explicit ServiceStatus(Report report);

  // What the control handler answers the manager, and the request it asks
  // the server for (StopSignals::Ask), if any.
  struct ControlResult {
    DWORD reply = NO_ERROR;
    std::optional<StopSignals::Request> ask;
  };
  ControlResult Control(DWORD control);

  // Both services listen.
  void Running();
  // The drain begins (also when no control asked for it).
  void Stopping();
  // Advances the check point while a state is pending; nothing otherwise.
  void Pulse();
  // The run has ended: `specificCode` is 0 when it succeeded, else the
  // service-specific exit code of its failure (one of the codes above).
  void Stopped(DWORD specificCode);

  SERVICE_STATUS Current() const;

 private:
  void Set(DWORD state);  // REQUIRES: mu_ held

  const Report report_;
  mutable std::mutex mu_;
  SERVICE_STATUS status_{};  // guarded by mu_
};

}  // namespace shell
