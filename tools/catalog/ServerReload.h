// ServerReload: how a deploy asks the running server to load the catalogs
// anew, and which process it asks, so that it can wait for that process's
// answer in ROOT/served-<pid>. The methods differ by host: on Linux
// "systemd" (systemctl reload UNIT, the pid from systemctl show) and "pid"
// (SIGHUP to the pid in a file); on Windows "service" (the PARAMCHANGE
// control the service takes as its reload, the pid from the Service Control
// Manager). ServerReloadPosix.cc and ServerReloadWin.cc hold them; the build
// picks one. A test hands in its own.
// Thread safety: one object per deploy; call from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace catalog {

class ServerReload {
 public:
  virtual ~ServerReload() = default;

  // The process id of the server that will be asked. Called before anything
  // changes, so that a server that is not running stops the deploy first.
  // Throws idx::Error saying why no server was found.
  virtual uint64_t ServerPid() = 0;

  // Asks that server to reload. Returns once the request is made; the
  // answer comes in ROOT/served-<pid>. Throws idx::Error when the request
  // could not be made (the server was not asked, or said no at once).
  virtual void Request() = 0;

  // The request as the operator would type it, for messages
  // ("systemctl reload indexserver", "SIGHUP to pid 1234").
  virtual std::string Describe() const = 0;
};

struct ReloadOptions {
  std::string method;                // one of ReloadMethods(), or "none"
  std::string unit = "indexserver";  // systemd unit or Windows service name
  std::string pidFile;               // for "pid"
};

// This host's methods, "none" last (no server is asked).
std::vector<std::string> ReloadMethods();
// The method a deploy uses when none is given: "systemd" on Linux,
// "service" on Windows.
std::string DefaultReloadMethod();

// The reload for `options.method`; null for "none". Throws idx::Error for a
// method this host does not have or options it lacks.
std::unique_ptr<ServerReload> MakeServerReload(const ReloadOptions& options);

}  // namespace catalog
