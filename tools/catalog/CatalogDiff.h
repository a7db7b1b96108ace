// CatalogDiff: what a new set of catalogs changes for clients against the
// set served now, platform by platform, as the server would see both sets.
//
// Hardware IDs are the index names a lookup reaches: the first line of each
// name (names compared after upper-casing each UTF-16 code unit) whose
// record is not empty. An ID's record leads, as a query picking it would
// read it, to the driver value (field 0), the package path (package list
// line b) and the entry (line b+8+k); a record a query would break on is
// compared by the error it raises.
//
// Packages are the blocks those records point to (the server never walks
// the package list, so a block no record reaches is no package a client can
// be offered), identified by their path; two blocks of one path are the
// first one. A package's entries are the lines after its 8 header lines:
// as many as its count line (b+7) says when that is a count that fits the
// list, otherwise up to the first empty line or the next block a record
// points to.
//
// Each side is read in one pass over its index with the index's own lookup
// table for the other side, and one hash map of package paths per side: the
// time grows with the catalogs' lines, never with their square.
// Thread safety: DiffPlatform and DiffCatalogs only read the catalogs; any
// number may run at once on catalogs nobody changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index/PlatformCatalog.h"

namespace catalog {

enum class DiffKind {
  kPackageRemoved,
  kPackageAdded,
  kPackageChanged,  // version, date, description or entries differ
  kIdRemoved,
  kIdAdded,
  kIdRepointed,  // another package path, entry line or record error
  kIdValue,      // another driver value
};

// Where an ID's record leads.
struct IdTarget {
  std::u16string value;    // field 0; empty when the record has no field
  std::u16string package;  // the package path, line b
  std::u16string entry;    // line b+8+k (empty when that is before line 0)
  std::string broken;      // the error a query picking the record raises; empty when none
  friend bool operator==(const IdTarget&, const IdTarget&) = default;
};

// One of the header lines a changed package has changed.
struct FieldChange {
  std::string what;  // "version", "date", "description"
  std::u16string before;
  std::u16string after;
  friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

struct DiffFinding {
  std::string key;  // the platform, "7x64"
  DiffKind kind = DiffKind::kPackageAdded;
  // The package path, or the hardware ID as the new index spells it (the
  // old index's spelling for a removed one).
  std::u16string subject;
  // The ID kinds: `before` (not for kIdAdded) and `after` (not for
  // kIdRemoved).
  IdTarget before;
  IdTarget after;
  bool downgrade = false;  // kIdValue: the new value orders before the old one
  // kPackageChanged: the header lines that differ, and the entry lines
  // only one side has (of a line the old side has more often, its later
  // copies).
  std::vector<FieldChange> fields;
  std::vector<std::u16string> entriesAdded;
  std::vector<std::u16string> entriesRemoved;
  bool entriesReordered = false;  // the same entry lines in another order
  friend bool operator==(const DiffFinding&, const DiffFinding&) = default;
};

struct PlatformDiffTotals {
  std::string key;
  int64_t oldPackages = 0;
  int64_t newPackages = 0;
  int64_t oldIds = 0;
  int64_t newIds = 0;
  int64_t packagesAdded = 0;
  int64_t packagesRemoved = 0;
  int64_t packagesChanged = 0;
  int64_t idsAdded = 0;
  int64_t idsRemoved = 0;
  int64_t idsRepointed = 0;
  int64_t valuesChanged = 0;
  int64_t downgrades = 0;  // of valuesChanged
  int64_t Findings() const {
    return packagesAdded + packagesRemoved + packagesChanged + idsAdded + idsRemoved + idsRepointed +
           valuesChanged;
  }
};

using DiffSink = std::function<void(const DiffFinding&)>;

// Compares one platform's catalogs; `report` gets each finding as it is
// found: removed packages in the old list's order, then added and changed
// ones in the new list's order, then removed IDs in the old index's order,
// then added, re-pointed and revalued ones in the new index's order.
PlatformDiffTotals DiffPlatform(const idx::PlatformCatalog& before, const idx::PlatformCatalog& after,
                                const DiffSink& report);

// The five platforms in kPlatformKeys order.
std::vector<PlatformDiffTotals> DiffCatalogs(const idx::Catalogs& before, const idx::Catalogs& after,
                                             const DiffSink& report);

// "7x64: hardware ID PCI\VEN_8086&DEV_15B8: value 2019/05/21 -> 2018/03/01
// (downgrade)", in UTF-8 (an unpaired surrogate as U+FFFD).
std::string FormatDiffFinding(const DiffFinding& f);
// "7x64: packages 1 added, 0 removed, 2 changed; hardware IDs ...".
std::string FormatDiffTotals(const PlatformDiffTotals& t);

// The same as JSON objects (members listed in the README, "Looking into
// catalogs").
std::string DiffFindingJson(const DiffFinding& f);
std::string DiffTotalsJson(const PlatformDiffTotals& t);
// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view utf8);

}  // namespace catalog
