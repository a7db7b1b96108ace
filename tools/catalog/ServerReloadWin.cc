/*
 * Gives Windows its one reload method, ServiceReload, which talks to the Service Control Manager:
 * ServerPid reads the service's process id from its status, and Request sends the PARAMCHANGE
 * control. Each call opens the manager and the service on first use and keeps both handles, which
 * ServiceHandle closes when the object goes. MakeServerReload makes it for "service" and returns
 * null for "none".
 */
#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>

#include "base/Error.h"
#include "base/ErrorWin.h"
#include "base/Unicode.h"
#include "tools/catalog/ServerReload.h"

namespace catalog {
namespace {

// A service manager or service handle, closed when it goes.
struct ServiceHandleCloser {
  // Deleter for ServiceHandle; unique_ptr calls it only for a non-null handle.
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The service's reload: the PARAMCHANGE control, which the running service
// takes as SIGHUP is taken on Linux (as `indexserverd --reload` sends it).
class ServiceReload final : public ServerReload {
 public:
  explicit ServiceReload(std::string name) : name_(std::move(name)) {}

  uint64_t ServerPid() override {
    Open();
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed)) {
      throw idx::Error("Cannot ask the service " + name_ +
                       " for its state: " + idx::Win32Message(::GetLastError()));
    }
    // A stopped or starting service, or one without a process id, counts as not running.
    if (status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId == 0) {
      throw idx::Error("the service " + name_ + " is not running");
    }
    return status.dwProcessId;
  }

  void Request() override {
    Open();
    SERVICE_STATUS status{};
    // The control is sent to the running service, which may refuse it; a refusal comes back as a
    // failed call.
    if (!::ControlService(service_.get(), SERVICE_CONTROL_PARAMCHANGE, &status)) {
      throw idx::Error("the service " + name_ +
                       " did not take the reload: " + idx::Win32Message(::GetLastError()));
    }
  }

  std::string Describe() const override { return "the PARAMCHANGE control to the service " + name_; }

 private:
  void Open() {
    // Handles already open are reused, so ServerPid and Request open them once between them.
    if (service_) return;
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager_) {
      throw idx::Error("Cannot open the Service Control Manager: " + idx::Win32Message(::GetLastError()));
    }
    const std::u16string name = idx::FromUtf8(name_);
    // Each UTF-16 unit becomes a wchar_t, which is 16 bits on Windows; SERVICE_PAUSE_CONTINUE is
    // the access right the PARAMCHANGE control requires.
    service_.reset(::OpenServiceW(manager_.get(), std::wstring(name.begin(), name.end()).c_str(),
                                  SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS));
    if (!service_) {
      throw idx::Error("Cannot open the service " + name_ + ": " + idx::Win32Message(::GetLastError()));
    }
  }

  std::string name_;
  ServiceHandle manager_;
  ServiceHandle service_;
};

}  // namespace

std::vector<std::string> ReloadMethods() { return {"service", "none"}; }

std::string DefaultReloadMethod() { return "service"; }

// Only "service" and "none" are known here; "systemd" or "pid" throw.
std::unique_ptr<ServerReload> MakeServerReload(const ReloadOptions& options) {
  if (options.method == "none") return nullptr;
  if (options.method == "service") return std::make_unique<ServiceReload>(options.unit);
  throw idx::Error("--reload " + options.method + " is not available on this host");
}

}  // namespace catalog
