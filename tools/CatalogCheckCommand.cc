/*
 * Runs the catalog check as a command. It parses options and at most one directory into Args,
 * answers --help or --version, and checks the package root and code page before any loading, all
 * of which return 2 when wrong. It then runs CatalogChecker over the archives and the directory,
 * printing findings as they come, and closes with a totals line.
 */
#include "tools/CatalogCheckCommand.h"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/CommandLine.h"
#include "base/Error.h"
#include "index/CatalogChecker.h"
#include "index/CodePage.h"
#include "index/FileSizer.h"

namespace {

// Filled through the bindings CheckCommandLine makes; dir stays "." when no operand is given.
struct Args {
  std::string codePage;     // empty: the host's ANSI code page
  std::string packageRoot;  // empty: archives are not checked
  bool help = false;
  bool version = false;
  std::string dir = ".";
};

// The checker's options, bound to the fields of `a`.
idx::CommandLine CheckCommandLine(Args& a) {
  idx::CommandLine cl;
  CodePageOption(cl, a.codePage, "files");
  cl.Directory("package-root", a.packageRoot, "also report package archives missing under DIR");
  cl.Flag("help", a.help, "show this text", 'h');
  cl.Flag("version", a.version, "the program's version");
  return cl;
}

Args ParseArgs(const std::vector<std::string>& args) {
  Args a;
  // Parse returns the non-option operands; only one may name the directory.
  const std::vector<std::string> operands = CheckCommandLine(a).Parse(args);
  if (operands.size() > 1) throw idx::UsageError("only one catalog directory may be given");
  if (!operands.empty()) a.dir = idx::ParseDirectory("DIR", operands.front());
  return a;
}

std::string UsageText(const std::string& program) {
  Args unused;
  return "Usage: " + program +
         " [options] [DIR]\n"
         "\n"
         "Loads HwidsList_<key>.txt and IndexList_<key>.txt of the keys 5x86, 7x86,\n"
         "7x64, 8x86 and 8x64 from DIR (default \".\") as the server does and reports\n"
         "what would abandon a query.\n"
         "\n" +
         CheckCommandLine(unused).Help() +
         "\n"
         "Exit status: 0 no errors, 1 errors found, 2 bad command line.\n";
}

// withUsage is false for bad option values, which print the message alone; the result is always 2,
// the bad-command-line status.
int BadCommandLine(const std::string& program, const std::string& message, bool withUsage = true) {
  std::fprintf(stderr, "%s: %s\n%s", program.c_str(), message.c_str(),
               withUsage ? UsageText(program).c_str() : "");
  return 2;
}

std::string Plural(int64_t n, const char* word) {
  // 1 gives "1 error"; 0 or 2 give "0 errors" or "2 warnings".
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

void CodePageOption(idx::CommandLine& cl, std::string& target, const std::string& files) {
  cl.CodePageName("codepage", target,
                  "code page of " + files +
                      " without a byte-order mark\n(default: the host's ANSI code page, here " +
                      idx::HostAnsiCodePageName() + ")",
                  idx::CheckCodePageName);
}

int RunCatalogCheck(const std::string& program, const std::vector<std::string>& args) {
  Args a;
  try {
    a = ParseArgs(args);
  } catch (const idx::UsageError& e) {
    return BadCommandLine(program, e.what());
  }
  // Checked only after parsing succeeded, so a bad option given with --help still returns 2;
  // --help wins over --version.
  if (a.help) {
    std::fputs(UsageText(program).c_str(), stdout);
    return 0;
  }
  if (a.version) {
    std::printf("%s %s\n", program.c_str(), idx::ProgramVersion());
    return 0;
  }
  const std::string codePage = a.codePage.empty() ? idx::HostAnsiCodePageName() : a.codePage;
  const std::string& packageRoot = a.packageRoot;
  if (!packageRoot.empty()) {
    struct stat st {};
    // Checked up front so a bad package root exits 2, not 1 from inside the checker.
    if (idx::Env::Default().Stat(packageRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return BadCommandLine(program, "package root " + packageRoot + " is not a directory", false);
    }
  }

  // Built inside the try but used after it; a code page name that cannot be loaded returns 2.
  std::optional<idx::CodePage> ansi;
  try {
    ansi.emplace(codePage);
  } catch (const idx::Error& e) {
    return BadCommandLine(program, e.what(), false);
  }

  try {
    idx::PrintingCheckReport report(std::cout);
    idx::CatalogChecker checker(*ansi, report);
    const idx::StatFileSizer sizer;
    // Archives are checked before the directory, so their findings print first.
    if (!packageRoot.empty()) checker.CheckArchivesUnder(packageRoot, sizer);
    checker.CheckDirectory(a.dir);
    const idx::CheckTotals& t = checker.Totals();
    std::cout << program << ": " << Plural(t.errors, "error") << ", " << Plural(t.warnings, "warning");
    if (!packageRoot.empty()) std::cout << ", " << Plural(t.missing, "missing archive");
    std::cout << '\n';
    // Only errors make the status 1; warnings and missing archives leave it 0.
    return t.errors > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    // Flushes stdout so findings already printed stay ahead of the error on stderr.
    std::cout.flush();
    std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
    return 1;
  }
}
