/*
 * Compares two sets of platform catalogs and reports each difference to a sink as a finding, with
 * per-platform totals, and formats findings and totals as text lines or JSON objects. For each
 * platform, Side first collects the index lines a lookup reaches that have a non-empty record, and
 * the package blocks those records point at, keyed by each block's path. DiffPackages then reports
 * packages removed, added or changed by path, before DiffIds reports hardware IDs removed, added,
 * re-pointed or given a new value. RecordReader parses each record in the order a query does, so a
 * broken record carries the query's own error text.
 */
#include "tools/catalog/CatalogDiff.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/Error.h"
#include "base/Unicode.h"
#include "index/TextRules.h"

namespace catalog {

namespace {

using idx::LineStore;
using idx::LineView;

// Line `i` of `store`, or the empty text where the list has none.
LineView LineOrEmpty(const LineStore& store, int64_t i) {
  // A negative line or one past the list's end gives the empty text, so a short or truncated block
  // reads as empty fields instead of failing.
  return i >= 0 && i < store.Count() ? store.LineAt(i) : LineView();
}

// Reads index records as a query picking them reads them, in the same
// order of steps, so that a broken record is told by the query's own error.
class RecordReader {
 public:
  struct Result {
    std::u16string_view value;  // views the reader's copy of the record
    LineView package;
    LineView entry;
    int64_t block = -1;  // line b when it is in the package list
    std::string broken;
  };

  // The record is copied into record_ so that fields_ and the returned value view stay valid, but
  // only until the next Read on this reader. The returned reference is overwritten by that call,
  // which is why DiffIds keeps one reader per catalog.
  const Result& Read(LineView record, const LineStore& packages) {
    record_.clear();
    record.AppendTo(record_);
    idx::CutFields(record_, fields_);
    // Resets every member, so nothing from the previous record survives a failure part-way
    // through.
    r_ = Result();
    try {
      // Each missing field is reported with its index (0, 1 or 2), as the query would report it.
      if (fields_.empty()) idx::ThrowListIndexError(0);
      r_.value = fields_[0];
      if (fields_.size() < 2) idx::ThrowListIndexError(1);
      const int64_t b = idx::StrToInt(fields_[1]);
      r_.package = packages.Line(b);
      r_.block = b;
      // Line b+4 is read only so that its check runs as in a query; its text is not kept.
      packages.Line(b + 4);
      if (fields_.size() < 3) idx::ThrowListIndexError(2);
      const int64_t entry = b + 8 + idx::StrToInt(fields_[2]);
      // A line before the list's start is answered as the empty text.
      if (entry >= 0) r_.entry = packages.Line(entry);
    } catch (const idx::Error& e) {
      // The value read so far is kept; package and entry are cleared so that two broken records
      // compare by their error text alone.
      r_.broken = e.what();
      r_.package = LineView();
      r_.entry = LineView();
    }
    return r_;
  }

 private:
  std::u16string record_;
  std::vector<std::u16string_view> fields_;
  Result r_;
};

// Copies every view into owned strings, because the result's views die with the reader's next
// Read.
IdTarget ToTarget(const RecordReader::Result& r) {
  IdTarget t;
  t.value = std::u16string(r.value);
  t.package = r.package.str();
  t.entry = r.entry.str();
  t.broken = r.broken;
  return t;
}

// The value is left out on purpose: a value change is reported separately, as kIdValue.
bool SameTarget(const RecordReader::Result& a, const RecordReader::Result& b) {
  return a.broken == b.broken && a.package == b.package && a.entry == b.entry;
}

// The count on a block's count line: decimal digits only, as the catalogs
// are written; -1 for anything else.
int64_t BlockCount(LineView line) {
  // At most nine digits, so n cannot overflow: "12" gives 12, while "", "1a" and "1234567890" give
  // -1.
  if (line.empty() || line.size() > 9) return -1;
  int64_t n = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char16_t c = line[i];
    if (c < u'0' || c > u'9') return -1;
    n = n * 10 + (c - u'0');
  }
  return n;
}

// One catalog as the comparison sees it: the index lines a lookup reaches
// and the package blocks their records point to.
struct Side {
  struct Block {
    int64_t start = 0;
    int64_t entriesEnd = 0;  // entries are lines start+8 .. entriesEnd-1
  };

  explicit Side(const idx::PlatformCatalog& c) : catalog(c) {
    const LineStore& lines = c.index.Lines();
    const LineStore& packages = c.packages;
    // Only the lines marked here are ones a lookup reaches; the others are skipped.
    const std::vector<bool> first = c.index.FirstLines();
    std::vector<bool> referenced(static_cast<size_t>(packages.Count()));
    RecordReader reader;
    for (int64_t i = 0; i < lines.Count(); ++i) {
      if (!first[static_cast<size_t>(i)]) continue;
      const LineView line = lines.LineAt(i);
      // With no '=', find returns npos, and npos+1 wraps to 0, so the whole line is taken as the
      // record.
      const LineView record = line.substr(line.find(u'=') + 1);
      // An empty record is no line to a lookup.
      if (record.empty()) continue;
      ids.push_back(i);
      const int64_t b = reader.Read(record, packages).block;
      // A block is marked as soon as the record's line b was read, even when the record breaks at
      // a later step.
      if (b >= 0) referenced[static_cast<size_t>(b)] = true;
    }
    // Scanning b upward leaves blocks sorted by start, which the next loop needs to find each
    // block's successor.
    for (int64_t b = 0; b < packages.Count(); ++b) {
      if (referenced[static_cast<size_t>(b)]) blocks.push_back(Block{b, 0});
    }
    byPath.reserve(blocks.size());
    for (size_t j = 0; j < blocks.size(); ++j) {
      // The next referenced block's start bounds the fallback scan in EntriesEnd; the last block
      // is bounded by the list's end.
      const int64_t next = j + 1 < blocks.size() ? blocks[j + 1].start : packages.Count();
      blocks[j].entriesEnd = EntriesEnd(blocks[j].start, next);
      // emplace keeps an existing key, so byPath maps each path to its lowest-starting block;
      // later blocks with that path are not compared.
      byPath.emplace(packages.LineAt(blocks[j].start).str(), j);
    }
  }

  // The count on line start+7 is trusted when it parses and fits in the list: start 40 with count
  // "3" gives entries 48..50 and end 51. Otherwise entries run to the first empty line, the next
  // block or the list's end.
  int64_t EntriesEnd(int64_t start, int64_t next) const {
    const LineStore& packages = catalog.packages;
    const int64_t begin = start + 8;
    const int64_t n = BlockCount(LineOrEmpty(packages, start + 7));
    if (n >= 0 && begin + n <= packages.Count()) return begin + n;
    int64_t end = begin;
    while (end < next && end < packages.Count() && !packages.LineAt(end).empty()) ++end;
    return end;
  }

  // Whether block j is the first block of its path.
  bool FirstOfPath(size_t j, const std::u16string& path) const {
    const auto it = byPath.find(path);
    return it != byPath.end() && it->second == j;
  }

  const idx::PlatformCatalog& catalog;
  std::vector<int64_t> ids;                           // index lines a lookup reaches, with a record
  std::vector<Block> blocks;                          // referenced blocks, by start
  std::unordered_map<std::u16string, size_t> byPath;  // path -> its first block
};

// Fills the package changes of block `a` of `before` against block `b` of
// `after` into `f`; false when there are none.
bool ComparePackages(const Side& before, const Side::Block& a, const Side& after, const Side::Block& b,
                     DiffFinding& f) {
  const LineStore& pa = before.catalog.packages;
  const LineStore& pb = after.catalog.packages;
  // Offsets from the block's first line, which holds the path used as its key.
  static constexpr std::pair<int, const char*> kFields[] = {{1, "version"}, {2, "date"}, {4, "description"}};
  for (const auto& [offset, what] : kFields) {
    const LineView x = LineOrEmpty(pa, a.start + offset);
    const LineView y = LineOrEmpty(pb, b.start + offset);
    if (!(x == y)) f.fields.push_back(FieldChange{what, x.str(), y.str()});
  }
  const int64_t na = a.entriesEnd - (a.start + 8);
  const int64_t nb = b.entriesEnd - (b.start + 8);
  bool sameEntries = na == nb;
  for (int64_t i = 0; sameEntries && i < na; ++i) {
    sameEntries = pa.LineAt(a.start + 8 + i) == pb.LineAt(b.start + 8 + i);
  }
  // Matching works on counts, not positions. With old [A,B,A] and new [A,C], the new A matches one
  // old A and C is added; the old scan then consumes the first A and reports B and the second A as
  // removed.
  if (!sameEntries) {
    // Each new line is matched with an old copy of it while there are
    // unmatched ones; an old line's first copies are the matched ones.
    std::unordered_map<std::u16string, int64_t> unmatched;
    for (int64_t i = a.start + 8; i < a.entriesEnd; ++i) ++unmatched[pa.LineAt(i).str()];
    std::unordered_map<std::u16string, int64_t> matched;
    for (int64_t i = b.start + 8; i < b.entriesEnd; ++i) {
      std::u16string line = pb.LineAt(i).str();
      const auto it = unmatched.find(line);
      if (it != unmatched.end() && it->second > 0) {
        --it->second;
        ++matched[std::move(line)];
      } else {
        f.entriesAdded.push_back(std::move(line));
      }
    }
    for (int64_t i = a.start + 8; i < a.entriesEnd; ++i) {
      std::u16string line = pa.LineAt(i).str();
      const auto it = matched.find(line);
      if (it != matched.end() && it->second > 0) {
        --it->second;
      } else {
        f.entriesRemoved.push_back(std::move(line));
      }
    }
    // Entries that differ only in order leave nothing added or removed, so they are reported as
    // reordered.
    f.entriesReordered = f.entriesAdded.empty() && f.entriesRemoved.empty();
  }
  return !f.fields.empty() || !sameEntries;
}

// Totals count distinct paths. Removals are reported in before's block order, then additions and
// changes in after's block order.
void DiffPackages(const Side& before, const Side& after, const std::string& key, PlatformDiffTotals& t,
                  const DiffSink& report) {
  t.oldPackages = static_cast<int64_t>(before.byPath.size());
  t.newPackages = static_cast<int64_t>(after.byPath.size());
  std::u16string path;
  for (size_t j = 0; j < before.blocks.size(); ++j) {
    path = before.catalog.packages.LineAt(before.blocks[j].start).str();
    // Only a path's first block stands for it, and it counts as removed only when no referenced
    // block in after has that path.
    if (!before.FirstOfPath(j, path) || after.byPath.count(path) != 0) continue;
    DiffFinding f;
    f.key = key;
    f.kind = DiffKind::kPackageRemoved;
    f.subject = path;
    ++t.packagesRemoved;
    report(f);
  }
  for (size_t j = 0; j < after.blocks.size(); ++j) {
    path = after.catalog.packages.LineAt(after.blocks[j].start).str();
    if (!after.FirstOfPath(j, path)) continue;
    DiffFinding f;
    f.key = key;
    f.subject = path;
    const auto old = before.byPath.find(path);
    if (old == before.byPath.end()) {
      f.kind = DiffKind::kPackageAdded;
      ++t.packagesAdded;
      report(f);
    } else if (ComparePackages(before, before.blocks[old->second], after, after.blocks[j], f)) {
      f.kind = DiffKind::kPackageChanged;
      ++t.packagesChanged;
      report(f);
    }
  }
}

// IDs are matched by name through the other catalog's lookup, so a name whose record is empty
// there counts as absent.
void DiffIds(const Side& before, const Side& after, const std::string& key, PlatformDiffTotals& t,
             const DiffSink& report) {
  t.oldIds = static_cast<int64_t>(before.ids.size());
  t.newIds = static_cast<int64_t>(after.ids.size());
  const idx::PlatformCatalog& a = before.catalog;
  const idx::PlatformCatalog& b = after.catalog;
  RecordReader readA;
  RecordReader readB;
  std::u16string name;
  for (const int64_t i : before.ids) {
    const LineView line = a.index.Lines().LineAt(i);
    const size_t eq = line.find(u'=');
    name.clear();
    line.substr(0, eq).AppendTo(name);
    if (!b.index.Lookup(name).empty()) continue;
    DiffFinding f;
    f.key = key;
    f.kind = DiffKind::kIdRemoved;
    f.subject = name;
    f.before = ToTarget(readA.Read(line.substr(eq + 1), a.packages));
    ++t.idsRemoved;
    report(f);
  }
  for (const int64_t i : after.ids) {
    const LineView line = b.index.Lines().LineAt(i);
    const size_t eq = line.find(u'=');
    name.clear();
    line.substr(0, eq).AppendTo(name);
    const LineView old = a.index.Lookup(name);
    // Read before the absence check, so an added ID also gets its target.
    const RecordReader::Result& y = readB.Read(line.substr(eq + 1), b.packages);
    if (old.empty()) {
      DiffFinding f;
      f.key = key;
      f.kind = DiffKind::kIdAdded;
      f.subject = name;
      f.after = ToTarget(y);
      ++t.idsAdded;
      report(f);
      continue;
    }
    // readA holds x while readB holds y; reading both through one reader would overwrite y.
    const RecordReader::Result& x = readA.Read(old, a.packages);
    if (!SameTarget(x, y)) {
      DiffFinding f;
      f.key = key;
      f.kind = DiffKind::kIdRepointed;
      f.subject = name;
      f.before = ToTarget(x);
      f.after = ToTarget(y);
      ++t.idsRepointed;
      report(f);
    }
    // A single ID can produce both a re-pointed and a value finding.
    if (x.value != y.value) {
      DiffFinding f;
      f.key = key;
      f.kind = DiffKind::kIdValue;
      f.subject = name;
      f.before.value = std::u16string(x.value);
      f.after.value = std::u16string(y.value);
      // A downgrade here means only that the new value sorts ordinally before the old one.
      f.downgrade = idx::CompareOrdinal(y.value, x.value) < 0;
      ++t.valuesChanged;
      if (f.downgrade) ++t.downgrades;
      report(f);
    }
  }
}

std::string Quoted(const std::u16string& text) { return "\"" + idx::ToUtf8(text) + "\""; }

// A broken record shows its error instead of a package and entry.
std::string TargetText(const IdTarget& t) {
  if (!t.broken.empty()) return "broken record (" + t.broken + ")";
  return "package " + idx::ToUtf8(t.package) + ", entry " + Quoted(t.entry);
}

// Names the kind in the JSON findings.
const char* KindName(DiffKind kind) {
  switch (kind) {
    case DiffKind::kPackageRemoved:
      return "package-removed";
    case DiffKind::kPackageAdded:
      return "package-added";
    case DiffKind::kPackageChanged:
      return "package-changed";
    case DiffKind::kIdRemoved:
      return "id-removed";
    case DiffKind::kIdAdded:
      return "id-added";
    case DiffKind::kIdRepointed:
      return "id-repointed";
    case DiffKind::kIdValue:
      return "id-value";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

// Converts UTF-16 text to UTF-8 before it is escaped as a JSON string.
std::string J(const std::u16string& text) { return JsonString(idx::ToUtf8(text)); }

// The value is always written; a broken target has "error" in place of "package" and "entry".
std::string TargetJson(const IdTarget& t) {
  std::string out = "{\"value\":" + J(t.value);
  if (t.broken.empty()) {
    out += ",\"package\":" + J(t.package) + ",\"entry\":" + J(t.entry);
  } else {
    out += ",\"error\":" + JsonString(t.broken);
  }
  return out + "}";
}

std::string JsonList(const std::vector<std::u16string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + J(items[i]);
  return out + "]";
}

}  // namespace

PlatformDiffTotals DiffPlatform(const idx::PlatformCatalog& before, const idx::PlatformCatalog& after,
                                const DiffSink& report) {
  PlatformDiffTotals t;
  // The key from after wins; before's key is used when after's is empty.
  t.key = idx::ToUtf8(after.key.empty() ? before.key : after.key);
  const Side a(before);
  const Side b(after);
  DiffPackages(a, b, t.key, t, report);
  DiffIds(a, b, t.key, t, report);
  return t;
}

std::vector<PlatformDiffTotals> DiffCatalogs(const idx::Catalogs& before, const idx::Catalogs& after,
                                             const DiffSink& report) {
  std::vector<PlatformDiffTotals> totals;
  for (int p = 0; p < static_cast<int>(idx::kPlatformKeys.size()); ++p) {
    totals.push_back(DiffPlatform(before.At(p), after.At(p), report));
    // The totals take the fixed key of platform p, while findings already reported keep the key
    // chosen in DiffPlatform.
    totals.back().key = idx::kPlatformKeys[static_cast<size_t>(p)];
  }
  return totals;
}

std::string FormatDiffFinding(const DiffFinding& f) {
  const std::string subject = idx::ToUtf8(f.subject);
  std::string out = f.key + ": ";
  switch (f.kind) {
    case DiffKind::kPackageRemoved:
      return out + "package removed: " + subject;
    case DiffKind::kPackageAdded:
      return out + "package added: " + subject;
    case DiffKind::kPackageChanged: {
      out += "package changed: " + subject + ":";
      const char* sep = " ";
      for (const FieldChange& c : f.fields) {
        // Only descriptions are quoted; versions and dates are printed bare.
        const bool quote = c.what == "description";
        out += sep + c.what + " " + (quote ? Quoted(c.before) : idx::ToUtf8(c.before)) + " -> " +
               (quote ? Quoted(c.after) : idx::ToUtf8(c.after));
        sep = "; ";
      }
      // A reordering has no added or removed entries, so at most one of these two notes is
      // written.
      if (f.entriesReordered) {
        out += std::string(sep) + "entries reordered";
      } else if (!f.entriesAdded.empty() || !f.entriesRemoved.empty()) {
        out += std::string(sep) + "entries +" + std::to_string(f.entriesAdded.size()) + " -" +
               std::to_string(f.entriesRemoved.size());
      }
      return out;
    }
    case DiffKind::kIdRemoved:
      return out + "hardware ID " + subject + ": removed (was value " + idx::ToUtf8(f.before.value) + ", " +
             TargetText(f.before) + ")";
    case DiffKind::kIdAdded:
      return out + "hardware ID " + subject + ": added: value " + idx::ToUtf8(f.after.value) + ", " +
             TargetText(f.after);
    case DiffKind::kIdRepointed: {
      out += "hardware ID " + subject + ": ";
      const IdTarget& x = f.before;
      const IdTarget& y = f.after;
      // When either side is broken, both targets are printed whole.
      if (!x.broken.empty() || !y.broken.empty()) return out + TargetText(x) + " -> " + TargetText(y);
      // Across packages, the entry is added only when it changed as well.
      if (x.package != y.package) {
        out += "package " + idx::ToUtf8(x.package) + " -> " + idx::ToUtf8(y.package);
        if (x.entry != y.entry) out += ", entry " + Quoted(x.entry) + " -> " + Quoted(y.entry);
        return out;
      }
      // Same package, so only the entry moved; the package is named for context.
      return out + "entry " + Quoted(x.entry) + " -> " + Quoted(y.entry) + " (package " +
             idx::ToUtf8(y.package) + ")";
    }
    case DiffKind::kIdValue:
      return out + "hardware ID " + subject + ": value " + idx::ToUtf8(f.before.value) + " -> " +
             idx::ToUtf8(f.after.value) + (f.downgrade ? " (downgrade)" : "");
  }
  return out;
}

// Only a count of exactly 1 takes the singular "downgrade".
std::string FormatDiffTotals(const PlatformDiffTotals& t) {
  return t.key + ": packages " + std::to_string(t.oldPackages) + " -> " + std::to_string(t.newPackages) +
         " (" + std::to_string(t.packagesAdded) + " added, " + std::to_string(t.packagesRemoved) +
         " removed, " + std::to_string(t.packagesChanged) + " changed); hardware IDs " +
         std::to_string(t.oldIds) + " -> " + std::to_string(t.newIds) + " (" + std::to_string(t.idsAdded) +
         " added, " + std::to_string(t.idsRemoved) + " removed, " + std::to_string(t.idsRepointed) +
         " re-pointed, " + std::to_string(t.valuesChanged) + " values changed, " +
         std::to_string(t.downgrades) + (t.downgrades == 1 ? " downgrade)" : " downgrades)");
}

std::string DiffFindingJson(const DiffFinding& f) {
  std::string out = "{\"platform\":" + JsonString(f.key) + ",\"kind\":\"" + KindName(f.kind) +
                    "\",\"subject\":" + J(f.subject);
  // Every finding has platform, kind and subject; each kind then adds only the members it fills.
  switch (f.kind) {
    case DiffKind::kPackageRemoved:
    case DiffKind::kPackageAdded:
      break;
    case DiffKind::kPackageChanged:
      out += ",\"changes\":[";
      for (size_t i = 0; i < f.fields.size(); ++i) {
        const FieldChange& c = f.fields[i];
        out += std::string(i > 0 ? "," : "") + "{\"field\":\"" + c.what + "\",\"before\":" + J(c.before) +
               ",\"after\":" + J(c.after) + "}";
      }
      out += "],\"entriesAdded\":" + JsonList(f.entriesAdded) +
             ",\"entriesRemoved\":" + JsonList(f.entriesRemoved) +
             ",\"entriesReordered\":" + (f.entriesReordered ? "true" : "false");
      break;
    case DiffKind::kIdRemoved:
      out += ",\"before\":" + TargetJson(f.before);
      break;
    case DiffKind::kIdAdded:
      out += ",\"after\":" + TargetJson(f.after);
      break;
    case DiffKind::kIdRepointed:
      out += ",\"before\":" + TargetJson(f.before) + ",\"after\":" + TargetJson(f.after);
      break;
    case DiffKind::kIdValue:
      // A value finding carries only the two values, not the targets, which a separate re-pointed
      // finding reports.
      out += ",\"before\":{\"value\":" + J(f.before.value) + "},\"after\":{\"value\":" + J(f.after.value) +
             "},\"downgrade\":" + (f.downgrade ? "true" : "false");
      break;
  }
  return out + "}";
}

std::string DiffTotalsJson(const PlatformDiffTotals& t) {
  // Members are written in this fixed order, after "platform".
  const std::pair<const char*, int64_t> members[] = {{"oldPackages", t.oldPackages},
                                                     {"newPackages", t.newPackages},
                                                     {"oldIds", t.oldIds},
                                                     {"newIds", t.newIds},
                                                     {"packagesAdded", t.packagesAdded},
                                                     {"packagesRemoved", t.packagesRemoved},
                                                     {"packagesChanged", t.packagesChanged},
                                                     {"idsAdded", t.idsAdded},
                                                     {"idsRemoved", t.idsRemoved},
                                                     {"idsRepointed", t.idsRepointed},
                                                     {"valuesChanged", t.valuesChanged},
                                                     {"downgrades", t.downgrades}};
  std::string out = "{\"platform\":" + JsonString(t.key);
  for (const auto& [name, n] : members) out += std::string(",\"") + name + "\":" + std::to_string(n);
  return out + "}";
}

std::string JsonString(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : utf8) {
    // The cast matters where char is signed: a byte such as 0xC3 would compare as negative, fall
    // below 0x20 and split a UTF-8 sequence.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace catalog
