// indexcatalog: the catalogs' tool, one verb per job.
//   indexcatalog build [options] SOURCE OUT   catalogs from vendors' driver folders
//   indexcatalog check [options] [DIR]        a folder's catalogs as the server loads them
//   indexcatalog deploy [options] STAGING     a checked set as a catalogs root's next generation
//   indexcatalog rollback [options]           the root back to its generation before
//   indexcatalog init --root ROOT --from DIR  a plain catalog folder as a root's first generation
//   indexcatalog diff [options] OLD NEW       what changes between two catalog sets
//   indexcatalog explain [options] DIR DEVICES why a device list gets its answer
//   indexcatalog replay [options] OLD NEW     captured queries answered from both sets
//   indexcatalog demand [options] DIR         hardware IDs asked for that no catalog answers
// Exit status: 0 fine, 1 findings that stop (errors), 2 bad command line.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/CommandLine.h"
#include "base/Error.h"
#include "base/Process.h"
#include "base/Unicode.h"
#include "index/CodePage.h"
#include "index/FileSizer.h"
#include "index/MatchDrivers.h"
#include "index/PlatformCatalog.h"
#include "tools/CatalogCheckCommand.h"
#include "tools/archive/PackageArchive.h"
#include "tools/catalog/CatalogBuilder.h"
#include "tools/catalog/CatalogDiff.h"
#include "tools/catalog/CatalogRoot.h"
#include "tools/catalog/Demand.h"
#include "tools/catalog/Deploy.h"
#include "tools/catalog/Explain.h"
#include "tools/catalog/Replay.h"
#include "tools/catalog/ServerReload.h"

namespace {

// The program name that starts every command line error message.
constexpr const char* kProgram = "indexcatalog";

// Printed with a bad or missing command and for --help; each command's own usage comes from its
// options.
std::string MainUsage() {
  return "Usage: indexcatalog COMMAND [options] [operands]\n"
         "\n"
         "Commands:\n"
         "  build   build the ten catalog files (and, with --package-root, the\n"
         "          package archives) from a tree of vendors' driver folders\n"
         "  check   load a folder's catalogs as the server does and report what\n"
         "          would abandon a query (the same check as catalogcheck)\n"
         "  deploy  check a staged set, make it a catalogs root's next generation,\n"
         "          have the server reload it, and go back if it refuses\n"
         "  rollback  point a catalogs root back to its generation before\n"
         "  init    make a plain catalog folder a catalogs root's first generation\n"
         "  diff    what changes between two catalog sets, per platform\n"
         "  explain why each device group of a device list gets its answer\n"
         "  replay  answer captured queries from two catalog sets and report what\n"
         "          changes for clients (a gate with --max-changed/--max-withdrawn)\n"
         "  demand  the hardware IDs captured queries ask for that no catalog answers\n"
         "\n"
         "\"indexcatalog COMMAND --help\" describes a command's options.\n"
         "Exit status: 0 fine, 1 errors found, 2 bad command line.\n";
}

// The build command's options, each bound to one field by BuildCommandLine; threads is 64-bit
// because the Count option binds that type.
struct BuildArgs {
  std::string codePage;
  std::string packageRoot;
  std::string language;
  bool compatibleIds = false;
  bool keepGoing = false;
  uint64_t threads = 0;
  bool help = false;
  std::vector<std::string> operands;
};

// A Windows language ID as [Strings.<LANGID>] sections are decorated: four
// hexadecimal digits ("0804", "0409").
void CheckLanguageId(const std::string& text) {
  // Exactly four hexadecimal digits in either case: "0804" and "040c" pass, "804" and "08G4"
  // throw.
  const bool ok = text.size() == 4 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!ok) throw idx::Error("not a language ID of four hexadecimal digits (such as 0804): '" + text + "'");
}

// Binds every option to a field of `a`; the same function gives the help text when called on a
// throwaway BuildArgs.
idx::CommandLine BuildCommandLine(BuildArgs& a) {
  idx::CommandLine cl;
  CodePageOption(cl, a.codePage, ".inf files");
  cl.Directory("package-root", a.packageRoot,
               "also pack each package's folder as\n"
               "DIR/Drivers/<key>/<folders>.7z for every key it is\n"
               "on (an archive already up to date is kept)");
  cl.Text("language", a.language, "LANGID",
          "take the strings of [Strings.<LANGID>] over those\n"
          "of [Strings] (for example 0804)",
          CheckLanguageId);
  cl.Flag("compatible-ids", a.compatibleIds,
          "also index the compatible IDs after each hardware\n"
          "ID (a generic ID offers the package to every\n"
          "device that carries it)");
  cl.Flag("keep-going", a.keepGoing, "write the catalogs without the packages in error");
  // Accepted from 0 to 256; 0 is passed on as "one per processor".
  cl.Count("threads", a.threads, 0, 256, "threads reading .inf files\n(default 0: one per processor)");
  cl.Flag("help", a.help, "show this text", 'h');
  return cl;
}

// The CommandLine binds references, so the help text needs an object to bind to, which is then
// thrown away.
std::string BuildUsage() {
  BuildArgs unused;
  return "Usage: indexcatalog build [options] SOURCE OUT\n"
         "\n"
         "Reads every SOURCE/Drivers/Files/<folders>/<name>.inf and writes the ten\n"
         "catalog files HwidsList_<key>.txt and IndexList_<key>.txt into the folder\n"
         "OUT, which is replaced whole and only when no error was found.\n"
         "\n" +
         BuildCommandLine(unused).Help() +
         "\n"
         "Findings: <file>:<line>: error|warning|shadowed: <text>.\n"
         "Exit status: 0 catalogs written, 1 errors found (OUT left as it was,\n"
         "unless --keep-going), 2 bad command line.\n";
}

// Writes "indexcatalog build: message" (or "indexcatalog: message" without a command) and the
// usage to standard error; returns 2, the bad command line status.
int BadCommandLine(const std::string& command, const std::string& message, const std::string& usage) {
  std::fprintf(stderr, "%s%s: %s\n%s", kProgram, command.empty() ? "" : (" " + command).c_str(),
               message.c_str(), usage.c_str());
  return 2;
}

// Plural(1, "error") gives "1 error", Plural(0, "error") "0 errors".
std::string Plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Parses, answers --help, resolves the code page, builds with the findings streamed to standard
// output, then prints the per-platform and overall totals; the exit status is 1 when any error was
// found.
int RunBuild(const std::vector<std::string>& args) {
  BuildArgs a;
  try {
    a.operands = BuildCommandLine(a).Parse(args);
    // With --help the operands are not counted, so "build --help" works alone.
    if (!a.help && a.operands.size() != 2) throw idx::UsageError("needs SOURCE and OUT");
  } catch (const idx::UsageError& e) {
    return BadCommandLine("build", e.what(), BuildUsage());
  }
  if (a.help) {
    std::fputs(BuildUsage().c_str(), stdout);
    return 0;
  }
  // The code page is built inside a try so that an unknown name ends with status 2, like other
  // command line errors.
  std::optional<idx::CodePage> ansi;
  try {
    // No --codepage means the host's ANSI code page.
    ansi.emplace(a.codePage.empty() ? idx::HostAnsiCodePageName() : a.codePage);
  } catch (const idx::Error& e) {
    return BadCommandLine("build", e.what(), "");
  }
  // Refused before any file is read, so a build that cannot pack changes nothing.
  if (!a.packageRoot.empty() && !catalog::CanPackArchives()) {
    return BadCommandLine("build", "--package-root: packing archives is not available in this build", "");
  }
  catalog::BuildOptions options;
  options.read.language = idx::FromUtf8(a.language);
  options.read.compatibleIds = a.compatibleIds;
  options.keepGoing = a.keepGoing;
  options.threads = static_cast<unsigned>(a.threads);
  options.packageRoot = a.packageRoot;
  // Counts only the archives PackFolder wrote; those it kept as up to date are not counted.
  options.packer = [](const std::string& folder, const std::vector<std::string>& archives) {
    size_t written = 0;
    for (const catalog::PackOutcome o : catalog::PackFolder(folder, archives)) {
      if (o == catalog::PackOutcome::kWritten) ++written;
    }
    return written;
  };
  const std::string& source = a.operands[0];
  const std::string& out = a.operands[1];
  catalog::BuildResult r;
  try {
    // Each finding is printed as soon as the builder reports it.
    r = catalog::BuildCatalogs(source, out, *ansi, options, [](const catalog::BuildFinding& f) {
      std::cout << catalog::FormatBuildFinding(f) << '\n';
    });
  } catch (const std::exception& e) {
    // Flushing first keeps the findings already printed ahead of the error on a shared terminal.
    std::cout.flush();
    std::fprintf(stderr, "indexcatalog build: %s; %s left as it was\n", e.what(), out.c_str());
    return 1;
  }
  for (size_t p = 0; p < catalog::kPlatformCount; ++p) {
    const catalog::PlatformSummary& s = r.platforms[p];
    std::cout << catalog::kTargetPlatforms[p].key << ": " << Plural(s.packages, "package") << ", "
              << Plural(s.hardwareIds, "hardware ID") << ", " << s.shadowed << " shadowed\n";
  }
  std::cout << "descriptions: " << r.descriptionsFromFiles << " from .description.txt files, "
            << r.descriptionsFromModels << " from the first device of their .inf\n";
  // The archives line appears only with a package root, and only when catalogs were written or
  // some archive was written or kept.
  if (!a.packageRoot.empty() && (r.written || r.archivesWritten + r.archivesKept > 0)) {
    std::cout << "archives: " << r.archivesWritten << " written, " << r.archivesKept << " up to date\n";
  }
  std::cout << "indexcatalog build: " << Plural(r.infFiles, ".inf file") << ", " << Plural(r.errors, "error")
            << ", " << Plural(r.warnings, "warning");
  if (r.packagesInError > 0 && r.written)
    std::cout << " (" << Plural(r.packagesInError, "package") << " left out)";
  std::cout << "; " << (r.written ? "catalogs written to " + out : out + " left as it was") << '\n';
  // Errors give status 1 even when --keep-going wrote the catalogs without the packages in error.
  return r.errors > 0 ? 1 : 0;
}

// The diff command's options; operands must be OLD and NEW.
struct DiffArgs {
  std::string codePage;
  bool json = false;
  bool help = false;
  std::vector<std::string> operands;
};

idx::CommandLine DiffCommandLine(DiffArgs& a) {
  idx::CommandLine cl;
  CodePageOption(cl, a.codePage, "catalog files");
  cl.Flag("json", a.json, "print one JSON object instead of text lines");
  cl.Flag("help", a.help, "show this text", 'h');
  return cl;
}

std::string DiffUsage() {
  DiffArgs unused;
  return "Usage: indexcatalog diff [options] OLD NEW\n"
         "\n"
         "Loads the catalogs of the folders OLD and NEW as the server does and lists,\n"
         "per platform, the packages added, removed and changed and the hardware IDs\n"
         "added, removed, re-pointed to another package or entry, and given another\n"
         "driver value (a downgrade when the new value orders before the old one).\n"
         "\n" +
         DiffCommandLine(unused).Help() +
         "\n"
         "Exit status: 0 compared, 1 a folder does not load, 2 bad command line.\n";
}

// Wall time since `start`, in seconds.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Two decimals: 1.234 gives "1.23".
std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", s);
  return text;
}

// Loads both sets timing each, streams the findings as text or JSON, then prints the per-platform
// totals and the timings; a set that does not load gives status 1.
int RunDiff(const std::vector<std::string>& args) {
  DiffArgs a;
  try {
    a.operands = DiffCommandLine(a).Parse(args);
    if (!a.help && a.operands.size() != 2) throw idx::UsageError("needs OLD and NEW");
    if (!a.help) {
      // Each operand is replaced by what ParseDirectory makes of it, under the label its messages
      // use.
      for (std::string& dir : a.operands) dir = idx::ParseDirectory("OLD and NEW", dir);
    }
  } catch (const idx::UsageError& e) {
    return BadCommandLine("diff", e.what(), DiffUsage());
  }
  if (a.help) {
    std::fputs(DiffUsage().c_str(), stdout);
    return 0;
  }
  std::optional<idx::CodePage> ansi;
  try {
    ansi.emplace(a.codePage.empty() ? idx::HostAnsiCodePageName() : a.codePage);
  } catch (const idx::Error& e) {
    return BadCommandLine("diff", e.what(), "");
  }
  const std::string& oldDir = a.operands[0];
  const std::string& newDir = a.operands[1];
  idx::Catalogs before;
  idx::Catalogs after;
  double loadSeconds[2] = {0, 0};
  // OLD is loaded first; the first set that fails stops the command before any comparison.
  for (int side = 0; side < 2; ++side) {
    const auto start = std::chrono::steady_clock::now();
    try {
      (side == 0 ? before : after).LoadAll(side == 0 ? oldDir : newDir, *ansi);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "indexcatalog diff: %s does not load: %s\n", (side == 0 ? oldDir : newDir).c_str(),
                   e.what());
      return 1;
    }
    loadSeconds[side] = SecondsSince(start);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t startCpu = std::clock();
  int64_t findings = 0;
  const char* separator = "";
  // The JSON object is written piece by piece: its head now, each finding as it comes, the totals
  // and timings after the comparison.
  if (a.json) {
    std::cout << "{\"old\":" << catalog::JsonString(oldDir) << ",\"new\":" << catalog::JsonString(newDir)
              << ",\"findings\":[";
  }
  const std::vector<catalog::PlatformDiffTotals> totals =
      catalog::DiffCatalogs(before, after, [&](const catalog::DiffFinding& f) {
        ++findings;
        if (a.json) {
          // The separator is empty for the first finding and a comma after, so the array never
          // starts with a comma.
          std::cout << separator << '\n' << catalog::DiffFindingJson(f);
          separator = ",";
        } else {
          std::cout << catalog::FormatDiffFinding(f) << '\n';
        }
      });
  const double compareSeconds = SecondsSince(start);
  // On a busy machine the wall time says little; the processor time of the
  // comparison (one thread) is what it costs.
  const double compareCpuSeconds = static_cast<double>(std::clock() - startCpu) / CLOCKS_PER_SEC;
  // Closes the findings array, adds the totals and timings, and ends the object; the text summary
  // below is skipped.
  if (a.json) {
    std::cout << "\n],\"platforms\":[";
    for (size_t p = 0; p < totals.size(); ++p) {
      std::cout << (p > 0 ? "," : "") << '\n' << catalog::DiffTotalsJson(totals[p]);
    }
    std::cout << "\n],\"findingCount\":" << findings
              << ",\"seconds\":{\"loadOld\":" << Seconds(loadSeconds[0])
              << ",\"loadNew\":" << Seconds(loadSeconds[1]) << ",\"compare\":" << Seconds(compareSeconds)
              << ",\"compareCpu\":" << Seconds(compareCpuSeconds) << "}}\n";
    return 0;
  }
  // Text mode: one totals line per platform, then the overall line.
  for (const catalog::PlatformDiffTotals& t : totals) std::cout << catalog::FormatDiffTotals(t) << '\n';
  std::cout << "indexcatalog diff: " << Plural(static_cast<size_t>(findings), "finding") << "; " << oldDir
            << " loaded in " << Seconds(loadSeconds[0]) << " s, " << newDir << " in "
            << Seconds(loadSeconds[1]) << " s, compared in " << Seconds(compareSeconds) << " s ("
            << Seconds(compareCpuSeconds) << " s of processor time)\n";
  return 0;
}

// The explain command's options; the key is required and picks the platform catalog.
struct ExplainArgs {
  std::string key;
  std::string codePage;
  std::string packageRoot;
  bool help = false;
  std::vector<std::string> operands;
};

idx::CommandLine ExplainCommandLine(ExplainArgs& a) {
  idx::CommandLine cl;
  // Only the platform keys are accepted, which guarantees the lookup in RunExplain finds one.
  cl.Choice("key", a.key, {idx::kPlatformKeys.begin(), idx::kPlatformKeys.end()},
            "the platform key the client sends (required)");
  CodePageOption(cl, a.codePage, "catalog files");
  cl.Directory("package-root", a.packageRoot,
               "the server's package root, for the archive sizes\n"
               "(without it every size is -1, as for a missing archive)");
  cl.Flag("help", a.help, "show this text", 'h');
  return cl;
}

std::string ExplainUsage() {
  ExplainArgs unused;
  return "Usage: indexcatalog explain --key KEY [options] DIR DEVICES\n"
         "\n"
         "Loads the catalogs of the folder DIR as the server does and explains, for\n"
         "each device group of the device list DEVICES (a file as indexclient query\n"
         "sends it), which index line each hardware ID finds and why the group is\n"
         "offered a package or nothing; then prints the server's answer.\n"
         "\n" +
         ExplainCommandLine(unused).Help() +
         "\n"
         "Exit status: 0 explained, 1 DIR or DEVICES does not load or a record\n"
         "abandons the query, 2 bad command line.\n";
}

// Answers every archive as missing: explain without a package root.
class NoArchives final : public idx::FileSizer {
 public:
  // Every path is missing, so every size reads -1.
  int64_t SizeOf(const std::string&) const override { return -1; }
};

// Explains the device list against one platform's catalog, then runs MatchDrivers on the same
// input and checks that both agree; disagreement or an abandoned query gives status 1.
int RunExplain(const std::vector<std::string>& args) {
  ExplainArgs a;
  try {
    a.operands = ExplainCommandLine(a).Parse(args);
    if (!a.help && a.key.empty()) throw idx::UsageError("needs --key");
    if (!a.help && a.operands.size() != 2) throw idx::UsageError("needs DIR and DEVICES");
    if (!a.help) a.operands[0] = idx::ParseDirectory("DIR", a.operands[0]);
  } catch (const idx::UsageError& e) {
    return BadCommandLine("explain", e.what(), ExplainUsage());
  }
  if (a.help) {
    std::fputs(ExplainUsage().c_str(), stdout);
    return 0;
  }
  std::optional<idx::CodePage> ansi;
  try {
    ansi.emplace(a.codePage.empty() ? idx::HostAnsiCodePageName() : a.codePage);
  } catch (const idx::Error& e) {
    return BadCommandLine("explain", e.what(), "");
  }
  const std::string& dir = a.operands[0];
  const std::string& file = a.operands[1];
  idx::TextList devices;
  idx::Catalogs catalogs;
  try {
    devices = catalog::ReadDeviceList(file);
    catalogs.LoadAll(dir, *ansi);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "indexcatalog explain: %s\n", e.what());
    return 1;
  }
  // Finds the key's place in kPlatformKeys; the Choice option already made sure the key is among
  // them.
  size_t position = 0;
  while (idx::kPlatformKeys[position] != a.key) ++position;
  const idx::PlatformCatalog& catalog = catalogs.At(static_cast<int>(position));
  const idx::StatFileSizer stat;
  const NoArchives none;
  // The static_cast gives both branches the base type, so the conditional yields a reference to
  // either sizer.
  const idx::FileSizer& sizer = a.packageRoot.empty() ? static_cast<const idx::FileSizer&>(none) : stat;
  // Explanation and answer use the same catalog, package root and sizer, so their answers can be
  // compared line for line.
  const catalog::Explanation e = catalog::ExplainMatch(devices, catalog, a.packageRoot, sizer);
  for (const std::string& line : catalog::FormatExplanation(e, file)) std::cout << line << '\n';
  std::cout << "answer:\n";
  std::vector<std::u16string> answer;
  std::string error;
  try {
    answer = idx::MatchDrivers(devices, catalog.packages, catalog.index, catalog.key, a.packageRoot, sizer)
                 .Lines();
    for (const std::u16string& line : answer) std::cout << idx::ToUtf8(line) << '\n';
  } catch (const idx::Error& x) {
    error = x.what();
    std::cout << "(none: the query is abandoned: " << error << ")\n";
  }
  // Both the answer lines and the abandon message must match; either differing means the
  // explanation is wrong.
  if (answer != e.Answer() || error != e.error) {
    std::cout.flush();
    std::fprintf(stderr, "indexcatalog explain: the explanation above disagrees with the server's answer\n");
    return 1;
  }
  // A query a record abandons is a finding, so it exits 1 even when the explanation agrees.
  return e.abandoned ? 1 : 0;
}

// A percentage as --max-changed and --max-withdrawn take it: a decimal
// number from 0 to 100.
void CheckPercent(const std::string& text) {
  // A decimal from 0 to 100 with nothing after it: "1.5" passes, "1.5%" fails because stod used
  // only 3 of 4 characters, "150" fails the range and "nan" fails both comparisons.
  size_t used = 0;
  double value = -1;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || !(value >= 0 && value <= 100))
    throw idx::Error("not a percentage from 0 to 100: '" + text + "'");
}

// An option not given becomes -1, which ReplayGate takes as not set; a given one was already
// validated by CheckPercent.
double PercentOf(const std::string& text) { return text.empty() ? -1 : std::stod(text); }

// The help text names the host's code page as found at run time.
std::string CodePageHelp() {
  return "code page of catalog files without a byte-order mark\n"
         "(default: the host's ANSI code page, here " +
         idx::HostAnsiCodePageName() + ")";
}

// Shared by replay and demand; top is used only by demand, and the package root, threads and
// thresholds only by replay.
struct ReplayArgs {
  std::vector<std::string> captures;
  std::string codePage;
  std::string packageRoot;
  uint64_t threads = 0;
  std::string maxChanged;
  std::string maxWithdrawn;
  uint64_t top = 50;
  bool json = false;
  bool help = false;
  std::vector<std::string> operands;
};

// `demand` picks which of the two commands' options are declared, so each rejects the other's.
idx::CommandLine ReplayCommandLine(ReplayArgs& a, bool demand) {
  idx::CommandLine cl;
  cl.Files("capture", a.captures,
           "a query capture of the server's (--capture); give\n"
           "FILE.1 before FILE (required, repeatable)");
  cl.CodePageName("codepage", a.codePage, CodePageHelp(), idx::CheckCodePageName);
  if (demand) {
    // From 1 to 1000000, the number of hardware IDs listed per platform.
    cl.Count("top", a.top, 1, 1000000, "hardware IDs listed per platform (default 50)");
  } else {
    cl.Directory("package-root", a.packageRoot,
                 "the server's package root, for the archive sizes\n"
                 "(without it every size is -1 on both sides)");
    cl.Count("threads", a.threads, 0, 256, "replaying threads (default 0: one per processor)");
    cl.Text("max-changed", a.maxChanged, "PCT",
            "exit status 1 when more than PCT percent of the\nqueries get another answer", CheckPercent);
    cl.Text("max-withdrawn", a.maxWithdrawn, "PCT",
            "exit status 1 when more than PCT percent of the\nqueries lose an update line", CheckPercent);
  }
  cl.Flag("json", a.json, "print one JSON object instead of text lines");
  cl.Flag("help", a.help, "show this text", 'h');
  return cl;
}

std::string ReplayUsage() {
  ReplayArgs unused;
  return "Usage: indexcatalog replay --capture FILE [--capture FILE...] [options] OLD NEW\n"
         "\n"
         "Answers every captured query from the catalog sets OLD and NEW (catalog\n"
         "folders, or catalogs roots, whose current generation is taken) as the\n"
         "server would, and reports the queries whose answer changes, the device\n"
         "answers newly offered, withdrawn and offered another package or value,\n"
         "the queries a broken record abandons, the packages with the most changes\n"
         "and some of the devices behind each kind.\n"
         "\n" +
         ReplayCommandLine(unused, false).Help() +
         "\n"
         "Exit status: 0 replayed (and within the thresholds), 1 past a threshold\n"
         "or a set or capture does not load, 2 bad command line.\n";
}

std::string DemandUsage() {
  ReplayArgs unused;
  return "Usage: indexcatalog demand --capture FILE [--capture FILE...] [options] DIR\n"
         "\n"
         "Lists, per platform, the hardware IDs the captured queries ask for that the\n"
         "catalogs of DIR (a folder, or a catalogs root's current generation) have\n"
         "no index line for: each device group none of whose IDs has an index line\n"
         "counts once, under its first hardware ID, most asked first. A group that\n"
         "gets nothing because its driver is already as new as the catalog's is not\n"
         "counted: the catalogs know it.\n"
         "\n" +
         ReplayCommandLine(unused, true).Help() +
         "\n"
         "Exit status: 0 listed, 1 DIR or a capture does not load, 2 bad command line.\n";
}

void PrintWarnings(const std::vector<std::string>& warnings) {
  std::cout.flush();
  for (const std::string& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
}

// Loads the operands' served folders, then either lists the unanswered demand against one set or
// replays the captures against OLD and NEW and applies the gate; any load or capture failure gives
// status 1.
int RunReplay(const std::vector<std::string>& args, bool demand) {
  const std::string command = demand ? "demand" : "replay";
  ReplayArgs a;
  const std::string usage = demand ? DemandUsage() : ReplayUsage();
  try {
    a.operands = ReplayCommandLine(a, demand).Parse(args);
    if (!a.help) {
      if (a.captures.empty()) throw idx::UsageError("needs --capture FILE");
      if (demand && a.operands.size() != 1) throw idx::UsageError("needs DIR");
      if (!demand && a.operands.size() != 2) throw idx::UsageError("needs OLD and NEW");
      for (std::string& dir : a.operands) dir = idx::ParseDirectory(demand ? "DIR" : "OLD and NEW", dir);
    }
  } catch (const idx::UsageError& e) {
    return BadCommandLine(command, e.what(), usage);
  }
  if (a.help) {
    std::fputs(usage.c_str(), stdout);
    return 0;
  }
  std::optional<idx::CodePage> ansi;
  try {
    ansi.emplace(a.codePage.empty() ? idx::HostAnsiCodePageName() : a.codePage);
  } catch (const idx::Error& e) {
    return BadCommandLine(command, e.what(), "");
  }
  // Taken before loading, so the seconds printed at the end include the loading.
  const auto start = std::chrono::steady_clock::now();
  try {
    std::vector<std::string> folders;
    // An operand may be a catalog folder or a catalogs root; ServedFolder gives the folder
    // actually loaded, which the messages then name.
    for (const std::string& dir : a.operands) folders.push_back(catalog::ServedFolder(dir));
    std::vector<std::unique_ptr<idx::Catalogs>> sets;
    for (const std::string& folder : folders) {
      sets.push_back(std::make_unique<idx::Catalogs>());
      try {
        sets.back()->LoadAll(folder, *ansi);
      } catch (const std::exception& e) {
        // The folder's name is put in front of the loader's message.
        throw idx::Error(folder + " does not load: " + e.what());
      }
    }
    if (demand) {
      const catalog::DemandReport r = catalog::FindDemand(a.captures, *sets[0], static_cast<size_t>(a.top));
      PrintWarnings(r.warnings);
      if (a.json) {
        std::cout << catalog::DemandReportJson(r, folders[0]) << '\n';
        return 0;
      }
      for (const std::string& line : catalog::FormatDemandReport(r)) std::cout << line << '\n';
      std::cout << "indexcatalog demand: " << r.queries << (r.queries == 1 ? " query" : " queries")
                << " from " << Plural(a.captures.size(), "capture") << " against " << folders[0] << '\n';
      return 0;
    }
    catalog::ReplayOptions options;
    options.packageRoot = a.packageRoot;
    options.threads = static_cast<unsigned>(a.threads);
    // Thresholds as percentages, -1 for each one not given.
    const catalog::ReplayGate gate{PercentOf(a.maxChanged), PercentOf(a.maxWithdrawn)};
    const catalog::ReplayReport r = catalog::ReplayCaptures(a.captures, *sets[0], *sets[1], options);
    const double seconds = SecondsSince(start);
    // Warnings go to standard error after standard output is flushed, ahead of the report.
    PrintWarnings(r.warnings);
    const std::vector<std::string> failures = catalog::GateFailures(r, gate);
    if (a.json) {
      std::cout << catalog::ReplayReportJson(r, folders[0], folders[1], gate) << '\n';
    } else {
      for (const std::string& line : catalog::FormatReplayReport(r)) std::cout << line << '\n';
      for (const std::string& f : failures) std::cout << "gate: " << f << '\n';
      std::cout << "indexcatalog replay: " << folders[0] << " -> " << folders[1] << ", " << r.queries
                << (r.queries == 1 ? " query" : " queries") << " (" << r.matched
                << " run through the matcher) in " << Seconds(seconds) << " s with loading ("
                << Seconds(r.cpuSeconds) << " s of processor time replaying)\n";
    }
    // Status 1 when any threshold was passed, 0 otherwise.
    return failures.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::fprintf(stderr, "indexcatalog %s: %s\n", command.c_str(), e.what());
    return 1;
  }
}

// deploy, rollback and init: one set of options, each verb declaring those
// it takes.
struct RootArgs {
  std::string root;
  std::string from;
  std::string reload = catalog::DefaultReloadMethod();
  std::string unit;
  std::string pidFile;
  uint64_t timeout = 60;
  uint64_t keep = 5;
  std::string codePage;
  std::string packageRoot;
  std::vector<std::string> captures;
  std::string maxChanged;
  std::string maxWithdrawn;
  uint64_t threads = 0;
  bool dryRun = false;
  bool help = false;
  std::vector<std::string> operands;
};

enum class RootVerb { kDeploy, kRollback, kInit };

// Rejects white space and slashes: "indexserver" passes, "index server" and "a/b" throw.
void CheckUnitName(const std::string& name) {
  if (name.find_first_of(" \t\r\n/\\") != std::string::npos)
    throw idx::Error("not a unit name: '" + name + "'");
}

// Init alone takes --from; the reload options are not offered to init; keep, capture, thresholds,
// threads and dry run are for deploy; rollback takes no code page or package root.
idx::CommandLine RootCommandLine(RootVerb verb, RootArgs& a) {
  idx::CommandLine cl;
  cl.Directory("root", a.root, "the catalogs root (required)");
  if (verb == RootVerb::kInit)
    cl.Directory("from", a.from, "the catalog folder that becomes the first\ngeneration (required)");
  if (verb != RootVerb::kInit) {
    cl.Choice("reload", a.reload, catalog::ReloadMethods(),
              "how the server is asked to load the generation\n(default " + catalog::DefaultReloadMethod() +
                  "; none: only ROOT/current is switched)");
    cl.Text("unit", a.unit, "NAME", "the server's systemd unit or Windows service\n(default indexserver)",
            CheckUnitName);
    cl.File("pid-file", a.pidFile, "--reload pid: the file holding the server's\nprocess id");
    cl.Count("timeout", a.timeout, 1, 86400, "seconds to wait for the server's answer\n(default 60)");
  }
  if (verb == RootVerb::kDeploy) {
    // At least one generation kept, at most kMaxGeneration.
    cl.Count("keep", a.keep, 1, catalog::kMaxGeneration,
             "generations kept after a deploy (default 5); the\ncurrent one and the one before always stay");
    cl.Files("capture", a.captures,
             "replay this query capture against the current\n"
             "generation and STAGING first (repeatable; FILE.1\n"
             "before FILE)");
    cl.Text("max-changed", a.maxChanged, "PCT",
            "stop when more than PCT percent of the captured\nqueries get another answer", CheckPercent);
    cl.Text("max-withdrawn", a.maxWithdrawn, "PCT",
            "stop when more than PCT percent of the captured\nqueries lose an update line", CheckPercent);
    cl.Count("threads", a.threads, 0, 256, "replaying threads (default 0: one per processor)");
    cl.Flag("dry-run", a.dryRun,
            "check and replay, print it all, change nothing; the\nexit status is the deploy's");
  }
  if (verb != RootVerb::kRollback) {
    CodePageOption(cl, a.codePage, "files");
    cl.Directory("package-root", a.packageRoot, "also report package archives missing under DIR");
  }
  cl.Flag("help", a.help, "show this text", 'h');
  return cl;
}

// The verb's options' help inside its own text; init leaves the switch and uses the text after it.
std::string RootUsage(RootVerb verb) {
  RootArgs unused;
  const std::string options = RootCommandLine(verb, unused).Help();
  switch (verb) {
    case RootVerb::kDeploy:
      return "Usage: indexcatalog deploy --root ROOT [options] STAGING\n"
             "\n"
             "Checks the ten catalog files of STAGING as the server loads them, copies\n"
             "them into ROOT's next generation ROOT/gen-NNNNNN, points ROOT/current at\n"
             "it and has the server load it, waiting for its answer in ROOT/served-<pid>.\n"
             "A set the checker finds errors in changes nothing; a set the server\n"
             "refuses, or no answer in time, puts ROOT/current back and removes the new\n"
             "generation. One deploy or rollback at a time per ROOT (ROOT/.deploy.lock).\n"
             "With --capture, the captured queries are first answered from the current\n"
             "generation and from STAGING (indexcatalog replay); past --max-changed or\n"
             "--max-withdrawn the deploy stops as for a checker error.\n"
             "\n" +
             options +
             "\n"
             "Last line: \"deployed gen-NNNNNN (served by pid N) in ROOT\", or\n"
             "\"refused: <reason>; gen-NNNNNN serves again from ROOT\".\n"
             "Exit status: 0 deployed, 1 not deployed, 2 bad command line.\n";
    case RootVerb::kRollback:
      return "Usage: indexcatalog rollback --root ROOT [options]\n"
             "\n"
             "Points ROOT/current back to the highest generation below the current one\n"
             "and has the server load it; when the server refuses it or does not answer,\n"
             "ROOT/current goes back to where it was.\n"
             "\n" +
             options +
             "\n"
             "Exit status: 0 rolled back, 1 not rolled back (or no earlier generation),\n"
             "2 bad command line.\n";
    case RootVerb::kInit:
      break;
  }
  return "Usage: indexcatalog init --root ROOT --from DIR [options]\n"
         "\n"
         "Makes ROOT (created when missing) a catalogs root: checks the ten catalog\n"
         "files of DIR, copies them into ROOT/gen-000001 and writes ROOT/current.\n"
         "No server is asked; it serves the generation from its next start or reload.\n"
         "\n" +
         options +
         "\n"
         "Exit status: 0 done, 1 not done, 2 bad command line.\n";
}

// Checks the combination of options, builds DeployOptions and the reload, runs the verb and turns
// its outcome into the exit status; a thrown error gives status 1.
int RunRootVerb(RootVerb verb, const std::vector<std::string>& args) {
  const std::string command = verb == RootVerb::kDeploy     ? "deploy"
                              : verb == RootVerb::kRollback ? "rollback"
                                                            : "init";
  RootArgs a;
  try {
    a.operands = RootCommandLine(verb, a).Parse(args);
    if (!a.help) {
      if (a.root.empty()) throw idx::UsageError("needs --root ROOT");
      if (verb == RootVerb::kInit && a.from.empty()) throw idx::UsageError("needs --from DIR");
      if (verb == RootVerb::kDeploy && a.operands.size() != 1)
        throw idx::UsageError("needs one STAGING folder");
      if (verb != RootVerb::kDeploy && !a.operands.empty()) throw idx::UsageError("takes no operands");
      // Thresholds without a capture are refused; only deploy declares these options, so only
      // deploy can reach this.
      if (a.captures.empty() && (!a.maxChanged.empty() || !a.maxWithdrawn.empty()))
        throw idx::UsageError("--max-changed and --max-withdrawn need --capture FILE");
      // The pid method needs its file, and the file belongs to that method alone.
      if (a.reload == "pid" && a.pidFile.empty()) throw idx::UsageError("--reload pid needs --pid-file FILE");
      if (a.reload != "pid" && !a.pidFile.empty()) throw idx::UsageError("--pid-file is for --reload pid");
      // A unit name only means something to the default method, which the message names.
      if (!a.unit.empty() && (a.reload == "pid" || a.reload == "none")) {
        throw idx::UsageError("--unit is for --reload " + catalog::DefaultReloadMethod());
      }
    }
  } catch (const idx::UsageError& e) {
    return BadCommandLine(command, e.what(), RootUsage(verb));
  }
  if (a.help) {
    std::fputs(RootUsage(verb).c_str(), stdout);
    return 0;
  }
  catalog::DeployOptions options;
  options.root = a.root;
  options.codePage = a.codePage.empty() ? idx::HostAnsiCodePageName() : a.codePage;
  options.packageRoot = a.packageRoot;
  options.timeout = std::chrono::seconds(a.timeout);
  options.keep = static_cast<size_t>(a.keep);
  options.captures = a.captures;
  options.gate = {PercentOf(a.maxChanged), PercentOf(a.maxWithdrawn)};
  options.replayThreads = static_cast<unsigned>(a.threads);
  options.dryRun = a.dryRun;
  try {
    catalog::ReloadOptions reloadOptions;
    // Init never asks a server, whatever --reload holds by default, so MakeServerReload returns
    // null for it.
    reloadOptions.method = verb == RootVerb::kInit ? "none" : a.reload;
    // Without --unit the ReloadOptions default unit name stays.
    if (!a.unit.empty()) reloadOptions.unit = a.unit;
    reloadOptions.pidFile = a.pidFile;
    // Null for "none"; the verb functions receive the raw pointer, so the server is not asked.
    const std::unique_ptr<catalog::ServerReload> reload = catalog::MakeServerReload(reloadOptions);
    catalog::Outcome outcome;
    if (verb == RootVerb::kDeploy) {
      outcome = catalog::DeployCatalogs(a.operands[0], options, reload.get(), std::cout);
    } else if (verb == RootVerb::kRollback) {
      outcome = catalog::RollBackCatalogs(options, reload.get(), std::cout);
    } else {
      outcome = catalog::InitRoot(a.from, options, std::cout);
    }
    // ExitStatus turns the outcome into 0 or 1 as each verb's usage states.
    return catalog::ExitStatus(outcome);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::fprintf(stderr, "indexcatalog %s: %s\n", command.c_str(), e.what());
    return 1;
  }
}

}  // namespace

// The first argument is the command and is removed; the rest go to the command's own parser.
int main(int argc, char** argv) {
  std::vector<std::string> args = idx::ProgramArguments(argc, argv);
  if (args.empty()) return BadCommandLine("", "needs a command", MainUsage());
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "build") return RunBuild(args);
  // The same check as catalogcheck, with messages headed "indexcatalog check".
  if (command == "check") return RunCatalogCheck("indexcatalog check", args);
  if (command == "diff") return RunDiff(args);
  if (command == "explain") return RunExplain(args);
  if (command == "replay") return RunReplay(args, false);
  if (command == "demand") return RunReplay(args, true);
  if (command == "deploy") return RunRootVerb(RootVerb::kDeploy, args);
  if (command == "rollback") return RunRootVerb(RootVerb::kRollback, args);
  if (command == "init") return RunRootVerb(RootVerb::kInit, args);
  // Help is asked for in any of three spellings and exits 0.
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(MainUsage().c_str(), stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("indexcatalog %s\n", idx::ProgramVersion());
    return 0;
  }
  // Anything else is a bad command line, status 2, with the main usage.
  return BadCommandLine("", "unknown command '" + command + "'", MainUsage());
}
