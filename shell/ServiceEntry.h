// ServiceEntry: the program's service commands, as the entry sees them. The
// Windows daemon supplies them (shell/winservice/: run as a service,
// install it, remove it); every other program links NoService.cc, which has
// none.
// Thread safety: call once, on the main thread, before any other thread
// exists.
#pragma once

#include <string>
#include <vector>

namespace shell {

// When `args` begins with a service command, runs it and returns true with
// the program's exit status in `status`; returns false, having done
// nothing, otherwise.
bool RunServiceCommand(const std::string& program, const std::vector<std::string>& args, int& status);

// The usage text's part on the service commands; empty where there are none.
std::string ServiceUsage(const std::string& program);

}  // namespace shell
