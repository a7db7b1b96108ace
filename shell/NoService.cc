// The service commands of a program that has none: a window program, or a
// daemon whose service manager (systemd) starts it as it is.
#include "shell/ServiceEntry.h"

namespace shell {

bool RunServiceCommand(const std::string&, const std::vector<std::string>&, int&) { return false; }

std::string ServiceUsage(const std::string&) { return {}; }

}  // namespace shell
