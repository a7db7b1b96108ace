#include "index/CatalogChecker.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Error.h"
#include "index/MatchDrivers.h"
#include "index/TextRules.h"

namespace idx {
namespace {

const char* SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kError:
      return "error";
    case Severity::kWarning:
      return "warning";
    case Severity::kMissing:
      return "missing";
  }
  return "error";
}

std::string Quoted(std::u16string_view text) { return "\"" + ToUtf8(text) + "\""; }

// Parses a record field as the query does; on failure, the query's message.
bool ParseField(std::u16string_view text, int64_t& value, std::string& message) {
  try {
    value = StrToInt(text);
    return true;
  } catch (const Error& e) {
    message = e.what();
    return false;
  }
}

}  // namespace

std::string FormatFinding(const Finding& finding) {
  std::string out = finding.file;
  if (finding.line > 0) out += ":" + std::to_string(finding.line);
  out += ": ";
  out += SeverityName(finding.severity);
  out += ": ";
  out += finding.text;
  return out;
}

void ValueShape(std::u16string_view value, std::u16string& shape) {
  shape.clear();
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] < u'0' || value[i] > u'9') {
      shape += value[i++];
      continue;
    }
    size_t run = 0;
    while (i < value.size() && value[i] >= u'0' && value[i] <= u'9') ++i, ++run;
    for (char c : std::to_string(run)) shape += static_cast<char16_t>(c);
  }
}

CatalogChecker::CatalogChecker(const CodePage& ansi, CheckReport& report) : ansi_(ansi), report_(report) {}

void CatalogChecker::CheckArchivesUnder(std::string packageRoot, const FileSizer& sizer) {
  while (packageRoot.size() > 1 && packageRoot.back() == '/') packageRoot.pop_back();
  if (packageRoot == "/") packageRoot.clear();  // archive paths start with "/"
  packageRoot_ = std::move(packageRoot);
  sizer_ = &sizer;
}

void CatalogChecker::Report(Severity severity, const std::string& file, int64_t line, std::string text) {
  switch (severity) {
    case Severity::kError:
      ++totals_.errors;
      break;
    case Severity::kWarning:
      ++totals_.warnings;
      break;
    case Severity::kMissing:
      ++totals_.missing;
      break;
  }
  report_.OnFinding(Finding{severity, file, line, std::move(text)});
}

void CatalogChecker::AbandonIfAsked(int64_t line) const {
  // Often enough for a stop to wait a few milliseconds at most.
  if (line % 4096 == 0 && abandon_ != nullptr && abandon_->load(std::memory_order_relaxed)) {
    throw LoadCancelled();
  }
}

void CatalogChecker::CheckCatalogs(const Catalogs& catalogs, const std::string& dir) {
  for (size_t i = 0; i < kPlatformKeys.size(); ++i) {
    const std::string key = kPlatformKeys[i];
    CheckCatalog(catalogs.At(static_cast<int>(i)), CatalogFilePath(dir, PackageListFile(key)),
                 CatalogFilePath(dir, IndexListFile(key)));
  }
}

void CatalogChecker::CheckDirectory(const std::string& dir, Env& env, const LoadControl& control) {
  for (const char* keyName : kPlatformKeys) {
    const std::string key = keyName;
    CatalogSummary summary;
    summary.key = key;
    summary.packageFile = CatalogFilePath(dir, PackageListFile(key));
    summary.indexFile = CatalogFilePath(dir, IndexListFile(key));
    // One catalog at a time: it is released before the next one loads.
    PlatformCatalog catalog;
    catalog.key = FromUtf8(key);
    bool loaded = true;
    try {
      catalog.packages = LineStore::Load(summary.packageFile, ansi_, env, control);
    } catch (const Error& e) {
      Report(Severity::kError, summary.packageFile, 0, e.what());
      loaded = false;
    }
    try {
      catalog.index = HardwareIndex::Load(summary.indexFile, ansi_, env, control);
    } catch (const Error& e) {
      Report(Severity::kError, summary.indexFile, 0, e.what());
      loaded = false;
    }
    summary.loaded = loaded;
    summary.packageLines = catalog.packages.Count();
    summary.indexLines = catalog.index.Count();
    report_.OnCatalog(summary);
    // Records are not checked against a half-loaded catalog: every one of
    // them would point past an empty package list.
    if (loaded) CheckCatalog(catalog, summary.packageFile, summary.indexFile);
  }
}

void CatalogChecker::CheckCatalog(const PlatformCatalog& catalog, const std::string& packageFile,
                                  const std::string& indexFile) {
  const LineStore& lines = catalog.index.Lines();
  const LineStore& packages = catalog.packages;
  const int64_t count = lines.Count();
  const int64_t packageCount = packages.Count();
  const std::string packageLines =
      "the package list (" + std::to_string(packageCount) + (packageCount == 1 ? " line)" : " lines)");

  // The line's record when a lookup of its name finds this line, or an
  // empty view when no lookup finds it or its record is empty.
  const std::vector<bool> first = catalog.index.FirstLines();
  std::u16string recordText;  // the fields below are views into it
  const auto reachableRecord = [&](int64_t i) -> std::u16string_view {
    if (!first[static_cast<size_t>(i)]) return {};
    const LineView line = lines.LineAt(i);
    recordText.clear();
    line.substr(line.find(u'=') + 1).AppendTo(recordText);
    return recordText;
  };

  struct ShapeStat {
    int64_t count = 0;
    int64_t firstLine = 0;
  };
  std::unordered_map<std::u16string, ShapeStat> shapes;
  std::unordered_set<int64_t> checkedBlocks;
  std::unordered_set<std::string> checkedArchives;
  std::vector<std::u16string_view> fields;
  std::u16string shape;
  std::string message;
  int64_t values = 0;

  for (int64_t i = 0; i < count; ++i) {
    AbandonIfAsked(i);
    const std::u16string_view record = reachableRecord(i);
    if (record.empty()) continue;
    const int64_t at = i + 1;
    CutFields(record, fields);
    if (fields.empty()) {
      Report(Severity::kError, indexFile, at, "record " + Quoted(record) + " has no fields");
      continue;
    }
    ValueShape(fields[0], shape);
    ++shapes.try_emplace(shape, ShapeStat{0, i}).first->second.count;
    ++values;

    if (fields.size() < 3) {
      Report(Severity::kError, indexFile, at,
             "record " + Quoted(record) + " has " + std::to_string(fields.size()) +
                 (fields.size() == 1 ? " field" : " fields") +
                 "; a query needs three: driver value, block start, entry offset");
      continue;
    }
    int64_t b = 0;
    if (!ParseField(fields[1], b, message)) {
      Report(Severity::kError, indexFile, at, "block start: " + message);
      continue;
    }
    if (b < 0 || b >= packageCount) {
      Report(Severity::kError, indexFile, at,
             "block start " + std::to_string(b) + " is outside " + packageLines);
      continue;
    }
    if (sizer_ != nullptr && checkedBlocks.insert(b).second) {
      const std::u16string rel = RewritePackagePath(packages.LineAt(b).str(), catalog.key);
      std::string archive = ArchivePath(rel, packageRoot_);
      // Packages of one folder share an archive: each is measured once.
      if (checkedArchives.insert(archive).second && sizer_->SizeOf(archive) < 0) {
        Report(Severity::kMissing, packageFile, b + 1,
               "archive " + archive + " of package " + Quoted(packages.LineAt(b).str()) + " does not exist");
      }
    }
    if (b + 4 >= packageCount) {
      Report(Severity::kError, indexFile, at,
             "description line " + std::to_string(b + 4) + " (block start + 4) is outside " + packageLines);
      continue;
    }
    int64_t k = 0;
    if (!ParseField(fields[2], k, message)) {
      Report(Severity::kError, indexFile, at, "entry offset: " + message);
      continue;
    }
    if (b + 8 + k >= packageCount) {
      Report(Severity::kError, indexFile, at,
             "entry line " + std::to_string(b + 8 + k) + " (block start + 8 + entry offset " +
                 std::to_string(k) + ") is outside " + packageLines);
    }
  }

  // Driver values compare as text, so only values of one fixed-width shape
  // order as dates or versions. The most common shape is taken as intended;
  // a tie goes to the shape seen first.
  const std::u16string* usual = nullptr;
  ShapeStat best;
  for (const auto& [s, stat] : shapes) {
    if (usual == nullptr || stat.count > best.count ||
        (stat.count == best.count && stat.firstLine < best.firstLine)) {
      usual = &s;
      best = stat;
    }
  }
  if (shapes.size() < 2) return;
  const std::string usualText = ToUtf8(*usual);
  for (int64_t i = 0; i < count; ++i) {
    AbandonIfAsked(i);
    const std::u16string_view record = reachableRecord(i);
    if (record.empty()) continue;
    CutFields(record, fields);
    if (fields.empty()) continue;
    ValueShape(fields[0], shape);
    if (shape == *usual) continue;
    Report(Severity::kWarning, indexFile, i + 1,
           "driver value " + Quoted(fields[0]) + " has the shape " + ToUtf8(shape) + ", but " +
               std::to_string(best.count) + " of " + std::to_string(values) + " values have " + usualText +
               "; compared as text, it may order wrongly against them");
  }
}

}  // namespace idx
