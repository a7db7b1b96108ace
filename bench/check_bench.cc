// check_bench: what the catalog check adds to a start. Generates a catalog
// for each of the five platform keys (bench/catalog_gen), then times, each
// the best of several runs with the files in the page cache: `wc -l` on the
// ten files (the yardstick), Catalogs::LoadAll (the start's load),
// CatalogChecker::CheckCatalogs on the loaded set (the check a start and a
// reload run), the two together (a whole start), and
// CatalogChecker::CheckDirectory (what catalogcheck and --check run). See
// README.md in this folder.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/catalog_gen.h"
#include "index/CatalogChecker.h"
#include "index/CodePage.h"
#include "index/PlatformCatalog.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMB = 1e6;

double Once(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The CPU time this thread has taken, in seconds.
double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Best(int reps, const std::function<void()>& fn) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) best = std::min(best, Once(fn));
  return best;
}

struct Options {
  int64_t lines = 170000;  // index lines per key: about 130 MB for the ten files
  std::string codePage = "CP936";
  std::string baseDir;
  std::string catalogs;  // a folder of ten files to measure instead of generating
  int reps = 5;
  bool keep = false;
};

// Counts the findings and keeps the first few to show.
class CountingReport final : public idx::CheckReport {
 public:
  void OnCatalog(const idx::CatalogSummary&) override {}
  void OnFinding(const idx::Finding& f) override {
    ++findings;
    if (first.size() < 3) first.push_back(idx::FormatFinding(f));
  }
  int64_t findings = 0;
  std::vector<std::string> first;
};

// Runs `wc -l` on `files`, its output to /dev/null; throws when it fails.
void RunWc(const std::vector<std::string>& files) {
  std::vector<std::string> args = {"wc", "-l"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "wc", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error("cannot run wc");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("wc -l failed");
}

// Writes the ten catalog files into `dir`: a generated catalog per key.
void Generate(const Options& o, const std::string& dir) {
  for (const char* key : idx::kPlatformKeys) {
    const std::string work = dir + "/gen_" + key;
    std::filesystem::create_directory(work);
    bench::GenerateOptions g;
    g.dir = work;
    g.indexLines = o.lines;
    g.deviceGroups = 1;
    g.codePage = o.codePage;
    g.key = key;
    g.writeUtf8Index = false;
    g.seed = 20190521 + static_cast<uint64_t>(key[0]) * 31 + static_cast<uint64_t>(key[2]);
    bench::GenerateCatalog(g);
    const bench::CatalogFiles files = bench::CatalogFilesIn(work);
    std::filesystem::rename(files.index, idx::CatalogFilePath(dir, idx::IndexListFile(key)));
    std::filesystem::rename(files.packages, idx::CatalogFilePath(dir, idx::PackageListFile(key)));
    std::filesystem::remove_all(work);
  }
}

void Measure(const Options& o, const std::string& dir) {
  const idx::CodePage cp(o.codePage);
  std::vector<std::string> files;
  uintmax_t bytes = 0;
  for (const char* key : idx::kPlatformKeys) {
    for (const std::string& name : {idx::PackageListFile(key), idx::IndexListFile(key)}) {
      files.push_back(idx::CatalogFilePath(dir, name));
      bytes += std::filesystem::file_size(files.back());
    }
  }
  RunWc(files);  // the files into the page cache
  const double wc = Best(o.reps, [&] { RunWc(files); });

  auto catalogs = std::make_unique<idx::Catalogs>();
  const double load = Best(o.reps, [&] {
    catalogs = std::make_unique<idx::Catalogs>();
    catalogs->LoadAll(dir, cp);
  });
  int64_t lines = 0;
  for (size_t i = 0; i < idx::kPlatformKeys.size(); ++i) {
    lines +=
        catalogs->At(static_cast<int>(i)).packages.Count() + catalogs->At(static_cast<int>(i)).index.Count();
  }

  CountingReport shown;
  const double check = Best(o.reps, [&] {
    CountingReport report;
    idx::CatalogChecker checker(cp, report);
    checker.CheckCatalogs(*catalogs, dir);
    shown = report;
  });
  // The same checks with the platforms one after another on this thread:
  // what the check costs in CPU time, and what the threads gain.
  double serialCpu = 1e300;
  const double serial = Best(o.reps, [&] {
    const double cpu0 = ThreadCpu();
    CountingReport report;
    idx::CatalogChecker checker(cp, report);
    for (size_t i = 0; i < idx::kPlatformKeys.size(); ++i) {
      const std::string key = idx::kPlatformKeys[i];
      checker.CheckCatalog(catalogs->At(static_cast<int>(i)),
                           idx::CatalogFilePath(dir, idx::PackageListFile(key)),
                           idx::CatalogFilePath(dir, idx::IndexListFile(key)));
    }
    serialCpu = std::min(serialCpu, ThreadCpu() - cpu0);
  });
  int64_t indexLines = 0;
  for (size_t i = 0; i < idx::kPlatformKeys.size(); ++i)
    indexLines += catalogs->At(static_cast<int>(i)).index.Count();
  catalogs.reset();

  const double start = Best(o.reps, [&] {
    idx::Catalogs set;
    set.LoadAll(dir, cp);
    CountingReport report;
    idx::CatalogChecker checker(cp, report);
    checker.CheckCatalogs(set, dir);
  });
  const double directory = Best(o.reps, [&] {
    CountingReport report;
    idx::CatalogChecker checker(cp, report);
    checker.CheckDirectory(dir);
  });

  std::printf("catalogs               %s: ten files, %.1f MB, %lld lines\n", dir.c_str(), bytes / kMB,
              static_cast<long long>(lines));
  std::printf("wc -l                  %.4f s   (the yardstick)\n", wc);
  std::printf("Catalogs::LoadAll      %.4f s   %5.1fx wc -l\n", load, load / wc);
  std::printf("CheckCatalogs          %.4f s   %5.1fx wc -l   %.0f ns per line   %lld findings\n", check,
              check / wc, check / static_cast<double>(lines) * 1e9, static_cast<long long>(shown.findings));
  for (const std::string& f : shown.first) std::printf("                         %s\n", f.c_str());
  std::printf(
      "CheckCatalog x5        %.4f s   %5.1fx wc -l   CPU %.4f s = %.0f ns per index line   (the platforms "
      "in "
      "turn, one thread)\n",
      serial, serial / wc, serialCpu, serialCpu / static_cast<double>(indexLines) * 1e9);
  std::printf("start (load + check)   %.4f s   %5.1fx wc -l\n", start, start / wc);
  std::printf("CheckDirectory         %.4f s   %5.1fx wc -l   (catalogcheck, --check)\n", directory,
              directory / wc);
  std::printf("(best of %d runs each; %ld CPUs)\n", o.reps, ::sysconf(_SC_NPROCESSORS_ONLN));
}

void Usage() {
  std::printf(
      "usage: check_bench [--lines N] [--codepage CP936|CP1252] [--dir BASE] [--keep] [--reps N]\n"
      "       check_bench --catalogs DIR [--codepage CP] [--reps N]\n"
      "  --lines     index lines of each key's generated catalog (default 170000)\n"
      "  --codepage  code page of the package lists and of loading (default CP936, i.e. GBK)\n"
      "  --dir       where to create the temporary folder (default $TMPDIR or /tmp)\n"
      "  --keep      keep the generated files\n"
      "  --reps      runs of each measurement; the best counts (default 5)\n"
      "  --catalogs  measure the ten files of DIR instead\n");
}

int64_t ParsePositive(const std::string& option, const std::string& text) {
  size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || n <= 0) {
    throw std::runtime_error(option + " wants a positive whole number, not \"" + text + "\"");
  }
  return n;
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--lines") {
      o.lines = ParsePositive(a, next());
    } else if (a == "--codepage") {
      o.codePage = next();
    } else if (a == "--dir") {
      o.baseDir = next();
    } else if (a == "--catalogs") {
      o.catalogs = next();
    } else if (a == "--reps") {
      o.reps = static_cast<int>(std::min<int64_t>(ParsePositive(a, next()), 100));
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return false;
    } else {
      throw std::runtime_error("unknown argument " + a);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    if (!ParseArgs(argc, argv, o)) return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "check_bench: %s\n", e.what());
    Usage();
    return 2;
  }
  try {
    if (!o.catalogs.empty()) {
      Measure(o, o.catalogs);
      return 0;
    }
    if (o.baseDir.empty()) {
      const char* t = std::getenv("TMPDIR");
      o.baseDir = t != nullptr && *t != '\0' ? t : "/tmp";
    }
    std::string templ = o.baseDir + "/check_bench.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr)
      throw std::runtime_error("cannot create a folder in " + o.baseDir);
    const std::string dir = templ;
    try {
      Generate(o, dir);
      std::fflush(stdout);
      Measure(o, dir);
    } catch (...) {
      if (!o.keep) std::filesystem::remove_all(dir);
      throw;
    }
    if (!o.keep) std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "check_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
