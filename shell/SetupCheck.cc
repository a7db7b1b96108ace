#include "shell/SetupCheck.h"

#include <errno.h>

#include <cstdio>

#include "base/Env.h"
#include "base/Error.h"
#include "base/FilePath.h"
#include "index/CatalogChecker.h"
#include "index/FileSizer.h"
#include "net/LogService.h"
#include "shell/CatalogSource.h"
#include "shell/IndexServer.h"

namespace shell {
namespace {

// Prints each catalog and finding as it comes, and counts the warnings of
// the set-up beside the checker's.
class PrintingReport final : public idx::PrintingCheckReport {
 public:
  using PrintingCheckReport::PrintingCheckReport;

  // A finding of the set-up rather than of a catalog.
  void Warn(const std::string& path, const std::string& text) {
    ++warnings;
    OnFinding(idx::Finding{idx::Severity::kWarning, path, 0, text});
  }

  int64_t warnings = 0;
};

std::string Plural(int64_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

int RunSetupCheck(const Options& options, const idx::CodePage& ansi, std::ostream& out,
                  const std::string& dir) {
  PrintingReport report(out);
  idx::CatalogChecker checker(ansi, report);
  const idx::StatFileSizer sizer;

  // Without its package root the server answers every archive's size with
  // -1: one warning, not one per archive.
  struct stat st {};
  if (idx::Env::Default().Stat(options.packageRoot.c_str(), &st) != 0) {
    const int err = errno;
    report.Warn(idx::FullPath(options.packageRoot),
                "the package root " + std::string(err == ENOENT ? "does not exist" : "cannot be reached") +
                    ": " + idx::SystemReason(err) + "; every archive's size is answered as -1");
  } else if (!S_ISDIR(st.st_mode)) {
    report.Warn(idx::FullPath(options.packageRoot),
                "the package root is not a folder; every archive's size is answered as -1");
  } else {
    checker.CheckArchivesUnder(options.packageRoot, sizer);
  }

  const std::string logDir = idx::CatalogFilePath(dir, "Log");
  if (const std::string problem = net::LogFolderProblem(logDir); !problem.empty()) {
    report.Warn(idx::FullPath(logDir), problem + "; uploads will be refused");
  }

  try {
    // The catalogs: --catalogs, a folder or a root's current generation.
    const CatalogSource::Resolved catalogs =
        CatalogSource(options.catalogs.empty() ? dir : options.catalogs).Resolve();
    checker.CheckDirectory(idx::FullPath(catalogs.folder), idx::Env::Default(), CatalogLoadControl(options));
  } catch (const std::exception& e) {  // no memory for a catalog's checks
    out.flush();
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const idx::CheckTotals& t = checker.Totals();
  out << "check: " << Plural(t.errors, "error") << ", " << Plural(t.warnings + report.warnings, "warning")
      << ", " << Plural(t.missing, "missing archive") << '\n';
  out.flush();
  return t.errors > 0 ? 1 : 0;
}

}  // namespace shell
