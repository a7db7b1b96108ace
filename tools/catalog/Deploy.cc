/*
 * Deploys a checked folder of catalogs as a new generation of a catalogs root, rolls a root back
 * to the generation before its current one, and turns a folder into a root. A deploy checks the
 * staging folder, takes the root's lock (not on a dry run) and may replay captured queries against
 * the current and staged sets. It then copies the files into a new generation, points `current` at
 * it and, when a ServerReload is given, asks the server to reload and waits for its served-<pid>
 * answer. A refused or missing answer points the root back at what it named before and, for a
 * deploy, removes the new generation; old generations are pruned only after a confirmed switch or
 * when no server was asked.
 */
#include "tools/catalog/Deploy.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "base/Env.h"
#include "base/Error.h"
#include "base/Process.h"
#include "base/Unicode.h"
#include "index/CatalogChecker.h"
#include "index/CodePage.h"
#include "index/FileSizer.h"
#include "tools/catalog/CatalogRoot.h"
#include "tools/catalog/RootFiles.h"

namespace catalog {
namespace {

// A server that writes its time with fewer digits than we read the clock
// with may show a time a little before the request it answers.
constexpr double kClockSlack = 1.0;

double UnixNow() {
  // Wall-clock seconds, because this value is compared with the time the server writes to
  // served-<pid>.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Example: Plural(1, "error") is "1 error"; Plural(0, "error") is "0 errors".
std::string Plural(int64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string NameOr(const std::optional<uint32_t>& generation, const char* none) {
  return generation ? GenerationName(*generation) : none;
}

// Checks the ten files of `dir` as the server would load them; true when
// nothing would abandon a query. A missing file is an error naming it.
bool CheckFolder(const std::string& dir, const DeployOptions& o, std::ostream& out) {
  const idx::CodePage ansi(o.codePage);
  idx::PrintingCheckReport report(out);
  idx::CatalogChecker checker(ansi, report);
  const idx::StatFileSizer sizer;
  if (!o.packageRoot.empty()) {
    struct stat st {};
    // The package root must be an existing directory before archives under it are checked;
    // otherwise the run throws instead of reporting missing archives.
    if (idx::Env::Default().Stat(o.packageRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw idx::Error("package root " + o.packageRoot + " is not a directory");
    }
    checker.CheckArchivesUnder(o.packageRoot, sizer);
  }
  checker.CheckDirectory(dir);
  const idx::CheckTotals& t = checker.Totals();
  out << "check of " << dir << ": " << Plural(t.errors, "error") << ", " << Plural(t.warnings, "warning");
  if (!o.packageRoot.empty()) out << ", " << Plural(t.missing, "missing archive");
  out << '\n';
  // Only errors fail the check; warnings and missing archives are printed but let the run go on.
  return t.errors == 0;
}

// Replays options.captures against the current generation and `staging`
// and prints the report; true when the roll-out may go on. A root without
// a current generation has nothing to compare with: it goes on.
bool GatePasses(const CatalogRoot& root, const std::string& staging, const DeployOptions& o,
                std::ostream& out) {
  const std::optional<uint32_t> current = root.Current();
  if (!current) {
    out << "replay skipped: " << root.Path() << " serves no generation to compare with" << std::endl;
    return true;
  }
  const std::string served = root.PathOf(GenerationName(*current));
  const idx::CodePage ansi(o.codePage);
  idx::Catalogs before;
  idx::Catalogs after;
  // Both sets are loaded whole, with the same code page, before any query is replayed.
  before.LoadAll(served, ansi);
  after.LoadAll(staging, ansi);
  ReplayOptions replay;
  replay.packageRoot = o.packageRoot;
  replay.threads = o.replayThreads;
  const ReplayReport r = ReplayCaptures(o.captures, before, after, replay);
  for (const std::string& w : r.warnings) out << w << '\n';
  out << "replay of the captured queries, " << served << " -> " << staging << ":\n";
  for (const std::string& line : FormatReplayReport(r)) out << line << '\n';
  const std::vector<std::string> failures = GateFailures(r, o.gate);
  if (failures.empty()) {
    if (o.gate.Set()) out << "replay gate passed" << std::endl;
    return true;
  }
  std::string reason;
  // Example: failures f1 and f2 give "f1; f2", followed by up to three packages from the report's
  // list.
  for (const std::string& f : failures) reason += (reason.empty() ? "" : "; ") + f;
  if (!r.packages.empty()) {
    reason += "; top packages:";
    const size_t shown = std::min<size_t>(r.packages.size(), 3);
    for (size_t i = 0; i < shown; ++i) {
      const PackageChanges& p = r.packages[i];
      // count[0], count[1] and count[2] are printed as offered, withdrawn and other.
      reason += (i > 0 ? ", " : " ") + idx::ToUtf8(p.package) + " (" + std::to_string(p.count[0]) +
                " offered, " + std::to_string(p.count[1]) + " withdrawn, " + std::to_string(p.count[2]) +
                " other)";
    }
  }
  out << "deploy stopped: " << reason << "; " << o.root << " left as it was" << std::endl;
  return false;
}

struct Answer {
  enum Kind { kLoaded, kRefused, kRequestFailed, kNone, kEnded } kind;
  std::string reason;
};

// Asks the server `pid` to reload and waits for its answer about
// `generation` in ROOT/served-<pid>: one written after the request (the
// file as it was before the request does not count).
Answer AskAndWait(const CatalogRoot& root, ServerReload& reload, uint64_t pid, uint32_t generation,
                  const DeployOptions& o, std::ostream& out) {
  const std::string name = GenerationName(generation);
  // The state is read before the request, so an answer already in the file from an earlier reload
  // is not taken for this one.
  const std::optional<ServedState> before = root.Served(pid);
  const double asked = UnixNow();
  out << "asking pid " << pid << " to load " << name << ": " << reload.Describe() << std::endl;
  try {
    reload.Request();
  } catch (const idx::Error& e) {
    return {Answer::kRequestFailed, e.what()};
  }
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  for (;;) {
    const std::optional<ServedState> now = root.Served(pid);
    // An answer counts only when it differs from that earlier state, names this generation and was
    // written no earlier than the request time less kClockSlack: asked at 1000.4, a server time of
    // 1000 passes (1000 >= 999.4) and 999 does not.
    if (now && now != before && now->generation == name && now->time >= asked - kClockSlack) {
      if (now->loaded) return {Answer::kLoaded, {}};
      return {Answer::kRefused, now->reason.empty() ? "(the server gave no reason)" : now->reason};
    }
    // The process is checked only after the file was read, and the file is read once more on its
    // end, so an answer written just before the process ended is still found.
    if (idx::ProcessEnded(pid)) {
      const std::optional<ServedState> last = root.Served(pid);
      if (last && last != now) continue;  // it answered as it ended: read that answer
      return {Answer::kEnded, "pid " + std::to_string(pid) + " ended before it answered in " +
                                  root.PathOf("served-" + std::to_string(pid))};
    }
    // The deadline uses the steady clock, so a change of wall-clock time neither shortens nor
    // stretches the wait.
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto seconds = std::chrono::duration<double>(o.timeout).count();
      std::ostringstream reason;
      reason << "pid " << pid << " wrote no result for " << name << " to "
             << root.PathOf("served-" + std::to_string(pid)) << " within " << seconds << " s";
      return {Answer::kNone, reason.str()};
    }
    std::this_thread::sleep_for(o.poll);
  }
}

Outcome OutcomeOf(const Answer& a) {
  // A failed request counts as a refusal, since the server did not switch in either case; a server
  // that ended or stayed silent gives kNoAnswer.
  switch (a.kind) {
    case Answer::kLoaded:
      return Outcome::kDone;
    case Answer::kRefused:
    case Answer::kRequestFailed:
      return Outcome::kRefused;
    case Answer::kNone:
    case Answer::kEnded:
      break;
  }
  return Outcome::kNoAnswer;
}

// "refused: <reason>", "reload failed: <reason>" or "no answer: <reason>".
std::string Failure(const Answer& a) {
  const char* label = a.kind == Answer::kRefused         ? "refused: "
                      : a.kind == Answer::kRequestFailed ? "reload failed: "
                                                         : "no answer: ";
  return label + a.reason;
}

// Points ROOT back to `previous` (none: removes the pointer) after a failed
// switch; the line says what serves now.
std::string PointBack(const CatalogRoot& root, const std::optional<uint32_t>& previous, const Answer& a) {
  if (previous) {
    root.PointTo(*previous);
    // After a refusal or a failed request the server did not switch, so the line can say the
    // previous set serves again; after no answer only the pointer is known to be back.
    if (a.kind == Answer::kRefused || a.kind == Answer::kRequestFailed) {
      return GenerationName(*previous) + " serves again from " + root.Path();
    }
    return root.PathOf("current") + " names " + GenerationName(*previous) + " again";
  }
  // With no previous generation the pointer is removed, so the folder is again served as plain
  // files.
  root.RemovePointer();
  return root.PathOf("current") + " removed: " + root.Path() + " is a plain catalog folder again";
}

// A server that did not answer may still be loading what it was asked for:
// one more request makes it end on what the pointer names now.
void AskAgain(ServerReload& reload, const Answer& a, std::ostream& out) {
  // Only a silent server is asked again; one that ended cannot be asked, and after a refusal or
  // failed request nothing new was loaded.
  if (a.kind != Answer::kNone) return;
  try {
    reload.Request();
    out << "asked again (" << reload.Describe() << "), so that the server ends on what the pointer names\n";
  } catch (const idx::Error& e) {
    out << "warning: " << e.what() << '\n';
  }
}

void Prune(const CatalogRoot& root, uint32_t current, size_t keep, std::ostream& out) {
  // A generation that cannot be removed gives a warning; the rest are still tried and the deploy
  // still counts as done.
  for (const uint32_t g : GenerationsToPrune(root.Generations(), current, keep)) {
    try {
      root.RemoveGeneration(g);
      out << "removed " << root.PathOf(GenerationName(g)) << " (--keep " << keep << ")\n";
    } catch (const idx::Error& e) {
      out << "warning: " << e.what() << '\n';
    }
  }
}

void RequireFolder(const std::string& root) {
  std::error_code error;
  const std::filesystem::path p(std::u8string(root.begin(), root.end()));
  // A lookup error counts as not a folder.
  if (!std::filesystem::is_directory(p, error))
    throw idx::Error("the catalogs root " + root + " is not a folder");
}

std::string LockPath(const CatalogRoot& root) { return root.PathOf(".deploy.lock"); }

}  // namespace

// Every outcome but kDone exits with status 1.
int ExitStatus(Outcome outcome) { return outcome == Outcome::kDone ? 0 : 1; }

Outcome DeployCatalogs(const std::string& staging, const DeployOptions& o, ServerReload* reload,
                       std::ostream& out) {
  const CatalogRoot root(o.root);
  RequireFolder(o.root);
  // The staging folder is checked before the lock is taken, so another deploy is not held off
  // while the check runs.
  if (!CheckFolder(staging, o, out)) {
    out << "deploy stopped: " << staging << " has errors; " << o.root << " left as it was" << std::endl;
    return Outcome::kCheckFailed;
  }
  // A dry run changes nothing, so it need not keep another deploy out.
  std::optional<DeployLock> lock;
  if (!o.dryRun) lock.emplace(LockPath(root), o.lockWait);
  // The gate runs under the lock and also on a dry run, which thereby reports whether it would
  // pass.
  if (!o.captures.empty() && !GatePasses(root, staging, o, out)) return Outcome::kGateStopped;
  if (o.dryRun) {
    out << "dry run: " << staging << " would be deployed to " << o.root << "; nothing changed" << std::endl;
    return Outcome::kDone;
  }
  // Leftovers are removed only while the lock is held, so temporaries of another deploy still at
  // work are not touched.
  root.RemoveLeftovers();
  // The pointer is read before switching so that a failure can point back to it.
  const std::optional<uint32_t> previous = root.Current();
  const uint32_t next = NextGeneration(root.Generations());
  const uint64_t pid = reload != nullptr ? reload->ServerPid() : 0;
  const std::string name = GenerationName(next);

  // The new generation is complete and renamed into place before the pointer names it.
  root.AddGeneration(staging, next);
  out << "copied " << staging << " to " << root.PathOf(name) << '\n';
  root.PointTo(next);
  out << root.PathOf("current") << ": " << NameOr(previous, "(none)") << " -> " << name << std::endl;
  if (reload == nullptr) {
    // Without a server to ask, the switch is taken as done and old generations are pruned at once.
    Prune(root, next, o.keep, out);
    out << "switched " << o.root << " to " << name << "; no server was asked to reload (--reload none)"
        << std::endl;
    return Outcome::kDone;
  }

  const Answer answer = AskAndWait(root, *reload, pid, next, o, out);
  if (answer.kind == Answer::kLoaded) {
    Prune(root, next, o.keep, out);
    out << "deployed " << name << " (served by pid " << pid << ") in " << o.root << std::endl;
    return Outcome::kDone;
  }
  // The pointer is moved back before the new generation is removed, so it never names a missing
  // folder.
  const std::string now = PointBack(root, previous, answer);
  try {
    root.RemoveGeneration(next);
  } catch (const idx::Error& e) {
    out << "warning: " << e.what() << '\n';
  }
  // The server is asked again only after the pointer is back, so a late reload ends on the
  // previous set.
  AskAgain(*reload, answer, out);
  out << Failure(answer) << "; " << now << std::endl;
  return OutcomeOf(answer);
}

Outcome RollBackCatalogs(const DeployOptions& o, ServerReload* reload, std::ostream& out) {
  const CatalogRoot root(o.root);
  RequireFolder(o.root);
  // A rollback always takes the lock; it has no dry run.
  const DeployLock lock(LockPath(root), o.lockWait);
  root.RemoveLeftovers();
  const std::optional<uint32_t> current = root.Current();
  if (!current)
    throw idx::Error(o.root + " is no catalogs root: " + root.PathOf("current") + " is not there");
  // The target is the highest generation below the current one, whether or not it was ever served.
  const std::optional<uint32_t> previous = PreviousGeneration(root.Generations(), *current);
  if (!previous) {
    throw idx::Error("no generation before " + GenerationName(*current) + " in " + o.root +
                     " to roll back to");
  }
  const uint64_t pid = reload != nullptr ? reload->ServerPid() : 0;
  const std::string name = GenerationName(*previous);

  // Nothing is copied or removed: only the pointer moves, and no generation is pruned.
  root.PointTo(*previous);
  out << root.PathOf("current") << ": " << GenerationName(*current) << " -> " << name << std::endl;
  if (reload == nullptr) {
    out << "rolled back " << o.root << " to " << name << "; no server was asked to reload (--reload none)"
        << std::endl;
    return Outcome::kDone;
  }
  const Answer answer = AskAndWait(root, *reload, pid, *previous, o, out);
  if (answer.kind == Answer::kLoaded) {
    out << "rolled back to " << name << " (served by pid " << pid << ") in " << o.root << std::endl;
    return Outcome::kDone;
  }
  // On failure the pointer goes back to the generation that was current.
  const std::string now = PointBack(root, current, answer);
  AskAgain(*reload, answer, out);
  out << Failure(answer) << "; " << now << std::endl;
  return OutcomeOf(answer);
}

Outcome InitRoot(const std::string& from, const DeployOptions& o, std::ostream& out) {
  const CatalogRoot root(o.root);
  std::error_code error;
  // The root is made when missing; an existing folder is accepted.
  std::filesystem::create_directories(std::filesystem::path(std::u8string(o.root.begin(), o.root.end())),
                                      error);
  if (error) throw idx::Error("Cannot make the catalogs root \"" + o.root + "\": " + error.message());
  RequireFolder(o.root);
  if (!CheckFolder(from, o, out)) {
    out << "init stopped: " << from << " has errors; " << o.root << " left as it was" << std::endl;
    return Outcome::kCheckFailed;
  }
  const DeployLock lock(LockPath(root), o.lockWait);
  // A folder that already has a pointer is refused, so init never replaces a served generation.
  if (const std::optional<uint32_t> current = root.Current()) {
    throw idx::Error(o.root + " is a catalogs root already (" + root.PathOf("current") + " names " +
                     GenerationName(*current) + "); deploy to it instead");
  }
  root.RemoveLeftovers();
  // Generation folders already present without a pointer are kept, and numbering continues after
  // the highest of them.
  const uint32_t first = NextGeneration(root.Generations());
  const std::string name = GenerationName(first);
  root.AddGeneration(from, first);
  out << "copied " << from << " to " << root.PathOf(name) << '\n';
  root.PointTo(first);
  out << "initialized " << o.root << ": " << root.PathOf("current") << " names " << name
      << "; the server serves it from its next start or reload" << std::endl;
  return Outcome::kDone;
}

}  // namespace catalog
