#include "shell/Options.h"

namespace shell {
namespace {

uint16_t ParsePort(const std::string& option, const std::string& text) {
  unsigned long v = 0;
  bool digits = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!digits || v > 65535) {
    throw UsageError(option + ": not a port number: '" + text + "'");
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool hasValue = false;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasValue = true;
      }
    }
    auto need = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    auto flag = [&] {
      if (hasValue) throw UsageError(arg + " takes no value");
    };
    if (arg == "--headless") {
      flag();
      o.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      flag();
      o.help = true;
    } else if (arg == "--version") {
      flag();
      o.version = true;
    } else if (arg == "--bind") {
      o.bind = need();
    } else if (arg == "--query-port") {
      o.queryPort = ParsePort(arg, need());
    } else if (arg == "--log-port") {
      o.logPort = ParsePort(arg, need());
    } else if (arg == "--package-root") {
      o.packageRoot = need();
      if (o.packageRoot.empty()) throw UsageError("--package-root needs a directory");
      while (o.packageRoot.size() > 1 && o.packageRoot.back() == '/') o.packageRoot.pop_back();
    } else if (arg == "--codepage") {
      o.codepage = need();
      if (o.codepage.empty()) throw UsageError("--codepage needs a code page name");
    } else
      throw UsageError("unknown argument '" + args[i] + "'");
  }
  return o;
}

std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [options]\n"
         "Serves driver-update queries (TCP, default port 6319) and stores uploaded\n"
         "client logs (TCP, default port 6318) from the catalogs in the working\n"
         "directory; uploaded logs go to its Log/ folder, which must exist.\n"
         "\n"
         "  --headless           no window: the console goes to standard output;\n"
         "                       SIGINT or SIGTERM stops the server\n"
         "  --bind ADDR          IPv4 address to listen on (default 0.0.0.0)\n"
         "  --query-port N       query service port (default 6319)\n"
         "  --log-port N         log upload service port (default 6318)\n"
         "  --package-root DIR   folder of the package archives (default /mnt/e/HalvexFTP)\n"
         "  --codepage NAME      code page of answers and unmarked catalogs, an iconv\n"
         "                       name such as GBK, CP1252 or UTF-8 (default: the Windows\n"
         "                       code page of the locale's language)\n"
         "  --help               this text\n"
         "  --version            the program's version\n";
}

}  // namespace shell
