// Replay: what a new catalog set does to real clients, found by answering
// the queries a server captured (--capture) from the set served now (OLD)
// and from the new one (NEW), exactly as the server would, and comparing
// the answers.
//
// A query is answered by idx::MatchDrivers against the catalog its key
// selects (net::SelectCatalog; a key that selects none gets the empty
// answer from both). Its answer changed when the answer lines differ, or
// when a broken record abandons it on one side only. The changed device
// answers of a query are told apart by device group (the list's start and
// each empty line begin one; MatchDrivers gives a group at most one line):
//   offered    the group has an update line from NEW and had none from OLD;
//   withdrawn  it had one from OLD and has none from NEW;
//   other      both give one and the lines differ (another package, entry,
//              description, value or archive size).
// Each is charged to a package: the one NEW offers (offered, other) or the
// one OLD offered (withdrawn), as the answer names it (Drivers\<key>\...).
//
// Most queries touch no hardware ID that the two sets resolve differently.
// Before reading a capture, both indexes are walked once and every name
// whose record leads, in OLD and in NEW, to another driver value, package
// line, description, entry or error (or that either side cannot read) is
// put in a set of hashes per platform. A query none of whose looked-up
// lines hashes into its platform's set gets, line for line, the same
// lookups, comparisons and answer bytes from both sets, and no abandon, so
// it is counted unchanged without running the matcher; every other query is
// answered by MatchDrivers on both sides. A hash collision only costs the
// matcher's time.
//
// Archive sizes: with a package root, StatFileSizer once per archive path
// for the whole run (both sides share the figure, so a size alone never
// shows as a change); without one every size is -1.
// Thread safety: ReplayCaptures reads the catalogs only and runs its own
// threads, joined before it returns; the catalogs must not change meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "index/PlatformCatalog.h"

namespace catalog {

enum class AnswerChange { kOffered, kWithdrawn, kOther };
inline constexpr size_t kAnswerChangeKinds = 3;

struct ReplayOptions {
  std::string packageRoot;  // empty: every archive size is -1
  unsigned threads = 0;     // 0: one per processor
};

struct PackageChanges {
  std::u16string package;  // as answered: Drivers\<key>\<folders>\<file>.inf
  std::array<int64_t, kAnswerChangeKinds> count{};
  int64_t Total() const { return count[0] + count[1] + count[2]; }
};

struct ReplayReport {
  int64_t queries = 0;    // replayed
  int64_t unchanged = 0;  // the same answer bytes from both (abandoned by both included)
  int64_t changed = 0;    // queries + unchanged + changed
  int64_t abandonedOld = 0;
  int64_t abandonedNew = 0;
  int64_t abandonedEither = 0;
  // Queries that lose an update line: a withdrawn device answer, or
  // abandoned by NEW only (the client gets no answer at all).
  int64_t withdrawnQueries = 0;
  int64_t matched = 0;                                // queries run through MatchDrivers (both sides)
  std::array<int64_t, kAnswerChangeKinds> answers{};  // changed device answers by kind
  // The packages with the most changed device answers, most first (then by
  // path), at most kTopPackages.
  std::vector<PackageChanges> packages;
  // Per kind, the first kSamples distinct hardware IDs (as the client sent
  // them) whose device answers changed so, in capture order.
  std::array<std::vector<std::u16string>, kAnswerChangeKinds> samples;
  std::vector<std::string> warnings;  // the capture reader's, in order
  double cpuSeconds = 0;              // processor time of the whole run, all threads

  static constexpr size_t kTopPackages = 10;
  static constexpr size_t kSamples = 5;
};

// Replays the queries of `captures` (read in that order, streaming) against
// `before` and `after`. Throws idx::Error when a capture cannot be opened or
// read.
ReplayReport ReplayCaptures(const std::vector<std::string>& captures, const idx::Catalogs& before,
                            const idx::Catalogs& after, const ReplayOptions& options);

// Thresholds in percent of the queries replayed; a negative one is not set.
struct ReplayGate {
  double maxChanged = -1;
  double maxWithdrawn = -1;
  bool Set() const { return maxChanged >= 0 || maxWithdrawn >= 0; }
};

// "changed" and "withdrawn" shares as percentages (0 for no query).
double ChangedPercent(const ReplayReport& r);
double WithdrawnPercent(const ReplayReport& r);

// One line per threshold passed, e.g. "12 of 1000 queries changed
// (1.20 %), past --max-changed 1"; empty when the roll-out may go on.
std::vector<std::string> GateFailures(const ReplayReport& r, const ReplayGate& gate);

// "offered", "withdrawn", "other".
const char* AnswerChangeName(AnswerChange kind);

// The report as text lines, UTF-8: totals, the top packages, the sample
// devices (the reader's warnings are not among them).
std::vector<std::string> FormatReplayReport(const ReplayReport& r);

// The report as one JSON object (members listed in the README, "Rolling
// out catalogs"): `old` and `new` name the sets, `gate` and its failures
// are included when set.
std::string ReplayReportJson(const ReplayReport& r, const std::string& oldDir, const std::string& newDir,
                             const ReplayGate& gate);

}  // namespace catalog
