// ServiceManager: the program's side of the service manager (systemd) that
// may have started it: state notifications (readiness, reloads, the stop,
// the status line `systemctl status` shows) and the listening sockets of
// socket activation. The only place that speaks the service manager's
// protocol. Started by anything else (no NOTIFY_SOCKET, no LISTEN_FDS), every
// call does nothing; on Windows, where there is none, every call always
// does nothing (ServiceManagerWin.cc).
// Thread safety: any function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "net/SocketEnv.h"

namespace shell {

// Whether a service manager takes notifications from this process.
bool ServiceManagerListens();

// Sends `assignments` ("READY=1", "STATUS=...", one per line) to the service
// manager, if one listens. A notification that cannot be sent is dropped:
// the server serves on whether or not anyone hears about it. The stop is the
// last word: once StoppingNotice() has been sent, every later notification
// is dropped (a READY=1 after it would tell the service manager the service
// runs again), whichever thread sends it.
void NotifyServiceManager(const std::string& assignments);

// The assignments for each state change, with the status line given.
std::string ReadyNotice(std::string_view status);   // serving
std::string ReloadingNotice();                      // a reload has begun
std::string StatusNotice(std::string_view status);  // only the status line
std::string StoppingNotice();                       // the stop has begun

// The listening sockets the service manager handed over, by the names
// its socket units give them (FileDescriptorName=): "query" for the query
// service, "log" for the log upload service. Either is empty when none of
// that name was handed over.
struct HandedOverSockets {
  net::UniqueSocket query;
  net::UniqueSocket log;
};

// Takes the handed-over sockets: the first call takes them, later calls
// find none (the environment is left as it is: the service manager names
// this process in it, so no child would take them). Throws idx::Error when the sockets cannot be used: one of
// another name ("The service manager handed over a socket named \"x\";
// only \"query\" and \"log\" are served"), or two of one name. Every socket
// handed over is closed then.
HandedOverSockets TakeHandedOverSockets();

}  // namespace shell
