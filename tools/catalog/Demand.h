// Demand: the hardware IDs clients ask for and no catalog answers, from the
// queries a server captured (--capture): what the catalogs' maintainers
// should add next.
//
// A query's device groups are split as the matcher splits them (the list's
// start and each empty line begin one). A group is demand when it holds at
// least one hardware ID and none of its lines has an index line in the
// catalog the query's key selects: a group that got nothing because its
// driver is already as new as the catalog's is not. Each such group counts
// once, under its first hardware ID (the first line that is neither empty
// nor name=value), upper-cased as the index compares names; the spelling
// shown is the first one met. Queries whose key selects no catalog are
// counted, not looked into.
// Thread safety: FindDemand reads the catalogs only; any number may run at
// once on catalogs nobody changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/PlatformCatalog.h"

namespace catalog {

struct DemandEntry {
  std::u16string id;    // the first spelling met
  int64_t devices = 0;  // groups
};

struct PlatformDemand {
  std::string key;
  int64_t queries = 0;
  int64_t groups = 0;            // groups holding a hardware ID
  int64_t unanswered = 0;        // of them, groups no index line answers
  int64_t distinct = 0;          // distinct first IDs among those
  std::vector<DemandEntry> top;  // most devices first, then by ID; at most the top asked for
};

struct DemandReport {
  int64_t queries = 0;
  int64_t otherKeys = 0;                  // queries whose key selects no catalog
  std::vector<PlatformDemand> platforms;  // kPlatformKeys order
  std::vector<std::string> warnings;      // the capture reader's
};

// Reads `captures` in order, streaming; keeps the `top` most asked IDs per
// platform. Throws idx::Error when a capture cannot be opened or read.
DemandReport FindDemand(const std::vector<std::string>& captures, const idx::Catalogs& catalogs, size_t top);

// The report as a table, UTF-8, one line per ID under a heading per
// platform.
std::vector<std::string> FormatDemandReport(const DemandReport& r);
// The report as one JSON object (README, "Rolling out catalogs").
std::string DemandReportJson(const DemandReport& r, const std::string& dir);

}  // namespace catalog
