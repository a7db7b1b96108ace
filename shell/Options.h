// Options: the server program's command line. Every option is an extension
// whose default is the server's fixed value.
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace shell {

struct Options {
  bool headless = false;
  bool help = false;
  bool version = false;
  std::string bind = "0.0.0.0";
  uint16_t queryPort = 6319;
  uint16_t logPort = 6318;
  std::string packageRoot = "/mnt/e/HalvexFTP";  // where drive E: of a Windows host is found
  std::string codepage;                          // empty: the locale's Windows code page
};

// A command line that cannot be used; its message says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses argv[1..]. Throws UsageError.
Options ParseOptions(const std::vector<std::string>& args);

std::string UsageText(const std::string& program);

}  // namespace shell
