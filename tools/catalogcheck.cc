// catalogcheck: checks a directory's five platform catalogs before the server
// is started on them. Prints the line counts of every catalog, then each
// finding as "<file>:<line>: error|warning|missing: <text>".
// Exit status: 0 when nothing would abandon a query (warnings and missing
// archives allowed), 1 when a file does not load or a record is broken,
// 2 for a bad command line.

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "index/CodePage.h"
#include "index/Error.h"
#include "index/FileSizer.h"
#include "tools/CatalogChecker.h"

namespace {

constexpr const char* kUsage =
    "usage: catalogcheck [--codepage NAME] [--package-root DIR] [DIR]\n"
    "\n"
    "Loads HwidsList_<key>.txt and IndexList_<key>.txt of the keys 5x86, 7x86,\n"
    "7x64, 8x86 and 8x64 from DIR (default \".\") as the server does and reports\n"
    "what would abandon a query.\n"
    "\n"
    "  --codepage NAME      code page of files without a byte-order mark\n"
    "                       (default: the host's ANSI code page, here %s)\n"
    "  --package-root DIR   also report package archives missing under DIR\n"
    "  --help               show this text\n"
    "\n"
    "Exit status: 0 no errors, 1 errors found, 2 bad command line.\n";

void PrintUsage(std::FILE* to) { std::fprintf(to, kUsage, idx::HostAnsiCodePageName().c_str()); }

int BadCommandLine(const std::string& message, bool withUsage = true) {
  std::fprintf(stderr, "catalogcheck: %s\n", message.c_str());
  if (withUsage) PrintUsage(stderr);
  return 2;
}

class PrintingReport final : public catalogcheck::CheckReport {
 public:
  void OnCatalog(const catalogcheck::CatalogSummary& s) override {
    if (s.loaded) {
      std::cout << s.key << ": " << s.packageFile << " " << s.packageLines << " lines, " << s.indexFile << " "
                << s.indexLines << " lines\n";
    } else {
      std::cout << s.key << ": not loaded\n";
    }
  }
  void OnFinding(const catalogcheck::Finding& f) override {
    std::cout << catalogcheck::FormatFinding(f) << '\n';
  }
};

std::string Plural(int64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

int main(int argc, char** argv) {
  std::string codePage;
  std::string packageRoot;
  std::string dir;
  bool haveDir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Options take their value as the next argument or after "=".
    auto value = [&](std::string_view name, std::string& out) {
      if (arg == name) {
        if (i + 1 >= argc) return false;
        out = argv[++i];
        return true;
      }
      out = std::string(arg.substr(name.size() + 1));
      return true;
    };
    auto is = [&](std::string_view name) {
      return arg == name || (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=');
    };
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (is("--codepage")) {
      if (!value("--codepage", codePage) || codePage.empty())
        return BadCommandLine("--codepage needs a name");
    } else if (is("--package-root")) {
      if (!value("--package-root", packageRoot) || packageRoot.empty()) {
        return BadCommandLine("--package-root needs a directory");
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return BadCommandLine("unknown option " + std::string(arg));
    } else if (haveDir) {
      return BadCommandLine("only one catalog directory may be given");
    } else {
      dir = std::string(arg);
      haveDir = true;
    }
  }
  if (!haveDir) dir = ".";
  if (codePage.empty()) codePage = idx::HostAnsiCodePageName();
  if (!packageRoot.empty()) {
    struct stat st {};
    if (::stat(packageRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return BadCommandLine("package root " + packageRoot + " is not a directory", false);
    }
  }

  std::optional<idx::CodePage> ansi;
  try {
    ansi.emplace(codePage);
  } catch (const idx::Error& e) {
    return BadCommandLine(e.what(), false);
  }

  try {
    PrintingReport report;
    catalogcheck::CatalogChecker checker(*ansi, report);
    const idx::StatFileSizer sizer;
    if (!packageRoot.empty()) checker.CheckArchivesUnder(packageRoot, sizer);
    checker.CheckDirectory(dir);
    const catalogcheck::CheckTotals& t = checker.Totals();
    std::cout << "catalogcheck: " << Plural(t.errors, "error") << ", " << Plural(t.warnings, "warning");
    if (!packageRoot.empty()) std::cout << ", " << Plural(t.missing, "missing archive");
    std::cout << '\n';
    return t.errors > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::fprintf(stderr, "catalogcheck: %s\n", e.what());
    return 1;
  }
}
