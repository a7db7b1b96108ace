/*
 * Counts the device groups in captured queries that no index line of the selected platform catalog
 * answers, keyed by each group's upper-cased first hardware ID. FindDemand streams the captures
 * through QueryCaptureReader, routes each query to the platform its key selects and lets
 * CountGroups fill that platform's tally. Afterwards each tally becomes a PlatformDemand whose
 * list is ordered and cut to the top entries. FormatDemandReport and DemandReportJson only render
 * a finished report.
 */
#include "tools/catalog/Demand.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_map>

#include "base/Unicode.h"
#include "index/QueryCaptureReader.h"
#include "index/TextRules.h"
#include "net/QueryService.h"
#include "tools/catalog/CatalogDiff.h"

namespace catalog {
namespace {

constexpr size_t kPlatforms = idx::kPlatformKeys.size();

std::string Queries(int64_t n) { return std::to_string(n) + (n == 1 ? " query" : " queries"); }

struct Counted {
  std::u16string spelling;
  int64_t devices = 0;
};

struct PlatformTally {
  int64_t queries = 0, groups = 0, unanswered = 0;
  std::unordered_map<std::u16string, Counted> ids;  // by the upper-cased ID
};

// Counts the groups of `devices` no index line answers.
void CountGroups(const idx::TextList& devices, const idx::HardwareIndex& index, PlatformTally& t,
                 std::u16string& upper) {
  const std::vector<std::u16string>& lines = devices.Lines();
  size_t i = 0;
  // Example: the lines "PCI\A", "X=1", "", "USB\B", "USB\C" form two groups: the first two lines,
  // then the empty line with the two after it.
  while (i < lines.size()) {
    // One group: line i (the start or an empty line) up to the next empty line.
    size_t end = i + 1;
    while (end < lines.size() && !lines[end].empty()) ++end;
    const std::u16string* first = nullptr;
    bool known = false;
    for (size_t at = i; at < end && !known; ++at) {
      const std::u16string& line = lines[at];
      // name=value lines are neither taken as the first hardware ID nor looked up.
      if (idx::FindUnit(line, u'=') != std::u16string::npos) continue;
      if (first == nullptr && !line.empty()) first = &line;
      // The scan stops at the first line the index knows; the group still counts in `groups` but
      // not in `unanswered`.
      known = !index.Lookup(line).empty();
    }
    if (first != nullptr) {
      ++t.groups;
      if (!known) {
        ++t.unanswered;
        // `upper` is one buffer the caller keeps across all groups and reuses to build each lookup
        // key.
        upper.resize(first->size());
        for (size_t k = 0; k < first->size(); ++k) upper[k] = idx::UpperUnit((*first)[k]);
        Counted& c = t.ids[upper];
        // The spelling kept is that of the first group counted under this key.
        if (c.devices++ == 0) c.spelling = *first;
      }
    }
    i = end;
  }
}

}  // namespace

DemandReport FindDemand(const std::vector<std::string>& captures, const idx::Catalogs& catalogs, size_t top) {
  std::array<PlatformTally, kPlatforms> tallies;
  DemandReport r;
  idx::QueryCaptureReader reader(captures);
  idx::CapturedQuery q;
  std::u16string upper;
  while (reader.Next(q)) {
    ++r.queries;
    // A negative position means the key selects no catalog; any other value indexes both the
    // tallies and catalogs.At.
    const int position = net::SelectCatalog(q.key);
    if (position < 0) {
      ++r.otherKeys;
      continue;
    }
    PlatformTally& t = tallies[static_cast<size_t>(position)];
    ++t.queries;
    CountGroups(q.devices, catalogs.At(position).index, t, upper);
  }
  for (size_t p = 0; p < kPlatforms; ++p) {
    PlatformTally& t = tallies[p];
    PlatformDemand d;
    d.key = idx::kPlatformKeys[p];
    d.queries = t.queries;
    d.groups = t.groups;
    d.unanswered = t.unanswered;
    d.distinct = static_cast<int64_t>(t.ids.size());
    // Spellings are moved out of the map, which is not read again.
    for (auto& [unused, c] : t.ids) d.top.push_back({std::move(c.spelling), c.devices});
    const size_t keep = std::min(top, d.top.size());
    // Only the first `keep` places are ordered: most devices first, ties by ID code units
    // ascending. Example: top 2 of A:3, B:5, C:3 gives B:5, A:3; a top of 0 leaves the list empty.
    std::partial_sort(d.top.begin(), d.top.begin() + static_cast<ptrdiff_t>(keep), d.top.end(),
                      [](const DemandEntry& a, const DemandEntry& b) {
                        return a.devices != b.devices ? a.devices > b.devices : a.id < b.id;
                      });
    d.top.resize(keep);
    r.platforms.push_back(std::move(d));
  }
  r.warnings = reader.Warnings();
  return r;
}

std::vector<std::string> FormatDemandReport(const DemandReport& r) {
  std::vector<std::string> out;
  for (const PlatformDemand& d : r.platforms) {
    // Platforms that no query selected are left out of the table, although the JSON still lists
    // them.
    if (d.queries == 0) continue;
    out.push_back(d.key + ": " + Queries(d.queries) + ", " + std::to_string(d.unanswered) + " of " +
                  std::to_string(d.groups) + " devices with no index line, " + std::to_string(d.distinct) +
                  " distinct first hardware IDs");
    if (d.top.empty()) continue;
    out.push_back("  devices  hardware ID");
    for (const DemandEntry& e : d.top) {
      char count[32];
      // Counts are right-aligned in seven columns under the heading.
      std::snprintf(count, sizeof count, "  %7lld  ", static_cast<long long>(e.devices));
      out.push_back(count + idx::ToUtf8(e.id));
    }
  }
  if (r.otherKeys > 0) {
    out.push_back(Queries(r.otherKeys) +
                  (r.otherKeys == 1 ? " with a key that selects" : " with keys that select") + " no catalog");
  }
  return out;
}

std::string DemandReportJson(const DemandReport& r, const std::string& dir) {
  std::string j = "{\"catalogs\":" + JsonString(dir) + ",\"queries\":" + std::to_string(r.queries) +
                  ",\"otherKeys\":" + std::to_string(r.otherKeys) + ",\"platforms\":[";
  for (size_t p = 0; p < r.platforms.size(); ++p) {
    const PlatformDemand& d = r.platforms[p];
    // The JSON member "devices" carries `groups`.
    j += (p > 0 ? "," : "") + std::string("{\"key\":") + JsonString(d.key) +
         ",\"queries\":" + std::to_string(d.queries) + ",\"devices\":" + std::to_string(d.groups) +
         ",\"unanswered\":" + std::to_string(d.unanswered) + ",\"distinct\":" + std::to_string(d.distinct) +
         ",\"top\":[";
    for (size_t i = 0; i < d.top.size(); ++i) {
      j += (i > 0 ? "," : "") + std::string("{\"id\":") + JsonString(idx::ToUtf8(d.top[i].id)) +
           ",\"devices\":" + std::to_string(d.top[i].devices) + "}";
    }
    j += "]}";
  }
  j += "],\"warnings\":[";
  for (size_t i = 0; i < r.warnings.size(); ++i) j += (i > 0 ? "," : "") + JsonString(r.warnings[i]);
  return j + "]}";
}

}  // namespace catalog
