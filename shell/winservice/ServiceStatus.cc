/*
 * Keeps the service's SERVICE_STATUS behind one mutex: the constructor and the run's methods
 * (Running, Stopping, Pulse, Stopped) move it forward, Control maps each manager control to a
 * reply and a stop or reload request, and every change goes through Set, which fills in the
 * accepted controls, check point and wait hint before reporting.
 */
#include "shell/winservice/ServiceStatus.h"

namespace shell {

ServiceStatus::ServiceStatus(Report report) : report_(std::move(report)) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  // Taken only so that Set's rule of a held mutex also holds here.
  std::lock_guard lock(mu_);
  Set(SERVICE_START_PENDING);
}

void ServiceStatus::Set(DWORD state) {
  status_.dwCurrentState = state;
  status_.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
      : state == SERVICE_STOP_PENDING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                                      : 0;
  // Entering a pending state restarts the check point at 1, which Pulse then counts up; settled
  // states carry 0 and no hint.
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status_.dwCheckPoint = pending ? 1 : 0;
  status_.dwWaitHint = pending ? kWaitHintMs : 0;
  if (report_) report_(status_);
}

ServiceStatus::ControlResult ServiceStatus::Control(DWORD control) {
  std::lock_guard lock(mu_);
  const DWORD state = status_.dwCurrentState;
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (state == SERVICE_RUNNING) {
        Set(SERVICE_STOP_PENDING);
        return {NO_ERROR, StopSignals::Request::kStop};
      }
      // The second stop cuts the drain short.
      if (state == SERVICE_STOP_PENDING) return {NO_ERROR, StopSignals::Request::kStop};
      // START_PENDING and STOPPED refuse a stop.
      return {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, std::nullopt};
    case SERVICE_CONTROL_PARAMCHANGE:
      if (state == SERVICE_RUNNING) return {NO_ERROR, StopSignals::Request::kReload};
      return {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, std::nullopt};
    case SERVICE_CONTROL_INTERROGATE:
      if (report_) report_(status_);
      return {NO_ERROR, std::nullopt};
    default:
      return {ERROR_CALL_NOT_IMPLEMENTED, std::nullopt};
  }
}

void ServiceStatus::Running() {
  std::lock_guard lock(mu_);
  // A stop may already have been taken: the manager has heard STOP_PENDING.
  if (status_.dwCurrentState == SERVICE_START_PENDING) Set(SERVICE_RUNNING);
}

void ServiceStatus::Stopping() {
  std::lock_guard lock(mu_);
  // A second call leaves the state alone, so the check point Pulse advanced is not reset to 1.
  if (status_.dwCurrentState != SERVICE_STOP_PENDING) Set(SERVICE_STOP_PENDING);
}

void ServiceStatus::Pulse() {
  std::lock_guard lock(mu_);
  if (status_.dwCurrentState != SERVICE_START_PENDING && status_.dwCurrentState != SERVICE_STOP_PENDING)
    return;
  ++status_.dwCheckPoint;
  if (report_) report_(status_);
}

void ServiceStatus::Stopped(DWORD specificCode) {
  std::lock_guard lock(mu_);
  // For example, Stopped(3) reports ERROR_SERVICE_SPECIFIC_ERROR with 3 as the specific code.
  status_.dwWin32ExitCode = specificCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status_.dwServiceSpecificExitCode = specificCode;
  Set(SERVICE_STOPPED);
}

SERVICE_STATUS ServiceStatus::Current() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace shell
