// CatalogChecker: reads the five platform catalogs of a directory the way the
// server loads them and reports, before any client meets them, everything in
// them that would abandon a query: files that do not load and index records
// that break when a query picks them. It also warns of what catalog
// maintainers get wrong without breaking a query: an index line that is
// never served because an earlier line of its hardware ID with an older
// driver value comes first; a record whose entry in the package list names
// another hardware ID (the device is answered with another device's
// driver); driver values written in a different width than their
// neighbours (ordinal comparison then orders them wrongly: "9" after "10").
// And it reports package archives that are missing under a package root
// (queries still work and answer size -1).
//
// Apart from the shadowed lines, only the index lines a lookup can reach are
// checked: a line with "=", a non-empty record and no earlier line of the
// same name (the first one wins). A directory's catalogs are checked one at
// a time and read in place; memory stays near the size of the largest
// catalog. A set the server has loaded is checked where it is
// (CheckCatalogs), reading no file, in one pass over each index, the five
// platforms on threads of their own.
// Thread safety: none; one checker per thread. The report is called on the
// calling thread only, also while CheckCatalogs checks on other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>

#include "index/CodePage.h"
#include "index/FileSizer.h"
#include "index/PlatformCatalog.h"

namespace idx {

enum class Severity {
  kError,    // a load failure or a record that abandons the query picking it
  kWarning,  // a line never served, an entry naming another device, a driver value of another shape
  kMissing,  // a package archive that is not on disk; its queries answer -1
};

struct Finding {
  Severity severity = Severity::kError;
  std::string file;  // the path as opened
  int64_t line = 0;  // 1-based; 0 when the finding concerns the whole file
  std::string text;  // UTF-8
};

// "<file>:<line>: error|warning|missing: <text>", or "<file>: ..." for line 0.
std::string FormatFinding(const Finding& finding);

struct CatalogSummary {
  std::string key;
  std::string packageFile;
  std::string indexFile;
  bool loaded = false;  // both files loaded; the counts below are valid
  int64_t packageLines = 0;
  int64_t indexLines = 0;
};

// Receives the results as they are found, so nothing piles up in memory.
class CheckReport {
 public:
  virtual ~CheckReport() = default;
  // Once per platform key, after its two files were loaded (or failed to).
  virtual void OnCatalog(const CatalogSummary& summary) = 0;
  virtual void OnFinding(const Finding& finding) = 0;
};

// Prints each catalog's line counts ("<key>: <package file> <n> lines,
// <index file> <n> lines", or "<key>: not loaded") and each finding
// (FormatFinding) to `out` as they come: what every check command shows.
class PrintingCheckReport : public CheckReport {
 public:
  explicit PrintingCheckReport(std::ostream& out) : out_(out) {}
  void OnCatalog(const CatalogSummary& summary) override;
  void OnFinding(const Finding& finding) override;

 private:
  std::ostream& out_;
};

struct CheckTotals {
  int64_t errors = 0;
  int64_t warnings = 0;
  int64_t missing = 0;
};

class CatalogChecker {
 public:
  // `ansi` decodes files without a mark, as the host code page does for the
  // server. Both arguments must outlive the checker.
  CatalogChecker(const CodePage& ansi, CheckReport& report);

  // Turns on the archive check: archives are looked for under `packageRoot`
  // (trailing slashes are ignored) and measured with `sizer`, which must
  // outlive the checker.
  void CheckArchivesUnder(std::string packageRoot, const FileSizer& sizer);

  // Once `abandon` reads true, a check in progress ends in LoadCancelled
  // before its next few thousand lines; what it found until then has been
  // reported. `abandon` must outlive the checker.
  void AbandonWhen(const std::atomic<bool>& abandon) { abandon_ = &abandon; }

  // Loads and checks the five catalogs of `dir` in key order, each file
  // through `env` within `control`, as the server loads them: a key's two
  // files at once, on this thread and a second one, so `env` must be safe
  // to call from two threads. A file that does not load is an error with
  // the server's own message, at the line where its text went wrong when
  // there is one; checking goes on with the next key.
  void CheckDirectory(const std::string& dir, Env& env = Env::Default(), const LoadControl& control = {});

  // Checks the five catalogs of a loaded set; the findings name their files
  // in `dir`, the folder the set was loaded from. The platforms are checked
  // in parallel (threads of its own, joined before it returns; without
  // them, on this thread) and reported as if one after another: in key
  // order, and for each key as CheckCatalog reports them. Findings wait for
  // their turn in queues of bounded size. Reports no catalog summaries: the
  // set loaded whole.
  void CheckCatalogs(const Catalogs& catalogs, const std::string& dir);

  // Checks one loaded catalog; the file names label the findings. In one
  // pass over the index, the findings in the order of the index lines that
  // led to them; then the driver values of an unusual shape, in line order
  // too (which values are unusual is known once all have been seen).
  void CheckCatalog(const PlatformCatalog& catalog, const std::string& packageFile,
                    const std::string& indexFile);

  const CheckTotals& Totals() const { return totals_; }

 private:
  void Report(Finding finding);

  const CodePage& ansi_;
  CheckReport& report_;
  std::string packageRoot_;
  const FileSizer* sizer_ = nullptr;  // null: archives are not checked
  const std::atomic<bool>* abandon_ = nullptr;
  CheckTotals totals_;
};

// The shape of a driver value: every run of ASCII digits replaced by its
// length, everything else kept ("2019/01/02" -> "4/2/2").
void ValueShape(std::u16string_view value, std::u16string& shape);

}  // namespace idx
