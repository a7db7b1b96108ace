// Deploy: the roll-out verbs on a catalogs root (CatalogRoot.h has the
// layout). A deploy checks a staging folder as the server would load it,
// copies it into a new generation, points ROOT/current at it, asks the
// server to reload and waits for its answer in ROOT/served-<pid>; when the
// server refuses the set or does not answer in time, the pointer goes back
// to the generation before and the new one is removed, so what is on disk
// is always what serves (or will serve at the next start). A rollback points
// back to the generation before the current one the same way. Each holds
// ROOT/.deploy.lock for its whole run.
//
// Every line a verb prints goes to `out`, one line per step, the last one
// the outcome, so that a script can grep it:
//   deployed gen-000008 (served by pid 1234) in ROOT
//   refused: <the server's reason>; gen-000007 serves again from ROOT
// Errors that stop a verb before it changes anything (a damaged pointer,
// the lock held, no server running) are thrown as idx::Error naming the
// path concerned.
// Thread safety: one verb at a time per process; the lock keeps processes
// apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "tools/catalog/Replay.h"
#include "tools/catalog/ServerReload.h"

namespace catalog {

struct DeployOptions {
  std::string root;                          // the catalogs root
  std::string codePage;                      // the code page files without a mark are read in (never empty)
  std::string packageRoot;                   // empty: archives are not checked
  std::chrono::milliseconds timeout{60000};  // for the server's answer
  size_t keep = 5;                           // generations kept after a deploy
  std::chrono::milliseconds lockWait{5000};  // for another deploy's lock
  std::chrono::milliseconds poll{50};        // between two looks at served-<pid>
  // The gate: the queries of these captures replayed against the current
  // generation and the staged set before anything changes; past a
  // threshold of `gate` the deploy stops. Empty: no replay.
  std::vector<std::string> captures;
  ReplayGate gate;
  unsigned replayThreads = 0;  // 0: one per processor
  // Check and replay, print it all, change nothing; the outcome is the one
  // the deploy would have had before its switch (kDone when it would go on).
  bool dryRun = false;
};

enum class Outcome {
  kDone,         // deployed, rolled back, or (without a server) switched
  kCheckFailed,  // the checker found errors: nothing changed
  kGateStopped,  // the replayed queries changed past a threshold: nothing changed
  kRefused,      // the server refused the set, or the request failed: the pointer is back
  kNoAnswer,     // no answer in time, or the server ended: the pointer is back
};

// The exit status for an outcome: 0 for kDone, 1 for the others.
int ExitStatus(Outcome outcome);

// Deploys the ten catalog files of `staging` to options.root as its next
// generation. `reload` null: only the pointer is switched (--reload none).
// With options.captures, the captured queries are replayed first against
// the current generation (when the root has one) and `staging`, the report
// printed, and a roll-out past options.gate stops like a checker error, with
// a last line "deploy stopped: <counts>; top packages: ...; ROOT left as it
// was".
// A root without a pointer gets its first generation; if the server
// refuses it, the pointer is removed again. After a deploy, generations
// beyond options.keep are removed, oldest first.
Outcome DeployCatalogs(const std::string& staging, const DeployOptions& options, ServerReload* reload,
                       std::ostream& out);

// Points options.root back to the generation before the current one and
// has the server load it; when the server refuses, the pointer goes back to
// where it was. Throws idx::Error when there is no earlier generation.
Outcome RollBackCatalogs(const DeployOptions& options, ServerReload* reload, std::ostream& out);

// Makes options.root (created when missing) a catalogs root whose first
// generation is a copy of the catalog folder `from`, checked first. Asks no
// server: the server serves it from its next start or reload. Throws
// idx::Error when options.root already has a pointer.
Outcome InitRoot(const std::string& from, const DeployOptions& options, std::ostream& out);

}  // namespace catalog
