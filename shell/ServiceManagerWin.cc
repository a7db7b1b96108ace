// Windows has no service manager that speaks this protocol: nothing listens
// for notifications and no socket is ever handed over, so every call does
// nothing, as on Linux when the program was not started by one.
#include "shell/ServiceManager.h"

namespace shell {

bool ServiceManagerListens() { return false; }

void NotifyServiceManager(const std::string&) {}

std::string ReadyNotice(std::string_view status) { return "READY=1\nSTATUS=" + std::string(status); }
std::string ReloadingNotice() { return "RELOADING=1"; }
std::string StatusNotice(std::string_view status) { return "STATUS=" + std::string(status); }
std::string StoppingNotice() { return "STOPPING=1"; }

HandedOverSockets TakeHandedOverSockets() { return {}; }

}  // namespace shell
