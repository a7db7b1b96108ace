/*
 * Reads one INF into a DriverPackage. [Version] gives the date, version, provider and class. Each
 * [Manufacturer] line names a models section and optional target OS decorations, and for each
 * entry of kTargetPlatforms SelectDecoration picks the one section that applies. The device lines
 * of that section become models shared by every platform through their hardware ID. Problems are
 * gathered as BuildFindings, and only error findings make the read fail. DriverDate and
 * CompareVersions normalise and order the DriverVer fields.
 */
#include "tools/catalog/DriverPackage.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/Unicode.h"
#include "index/HardwareIndex.h"
#include "index/TextRules.h"

namespace catalog {

// Indexed in the same order as DriverPackage::platforms (TakeModels fills out_.platforms[p] for
// entry p). SelectDecoration reads each entry's arch, major, minor and build.
const std::array<TargetPlatform, kPlatformCount> kTargetPlatforms = {{
    {"5x86", Arch::kX86, 5, 1, 2600},
    {"7x86", Arch::kX86, 6, 1, 7601},
    {"7x64", Arch::kAmd64, 6, 1, 7601},
    {"8x86", Arch::kX86, 6, 2, 9200},
    {"8x64", Arch::kAmd64, 6, 2, 9200},
}};

namespace {

// Digits as a number; false for an empty or non-decimal text or one past
// 32 bits. "0x" numbers are taken too (product types and suite masks are
// often written so).
bool ParseNumber(std::u16string_view text, uint32_t& value) {
  // 64 bits, so ten digits can be summed without wrapping before the UINT32_MAX check; ten hex
  // digits stay below 2^40.
  uint64_t v = 0;
  int base = 10;
  // Needs a digit after the prefix: a bare "0x" stays decimal and then fails on the 'x'.
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 10) return false;
  for (const char16_t c : text) {
    int digit;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (base == 16 && c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (base == 16 && c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    } else {
      return false;
    }
    // For example, "0x1F" gives 1*16 + 15 = 31.
    v = v * base + static_cast<uint64_t>(digit);
  }
  if (v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

std::string Utf8(std::u16string_view text) { return idx::ToUtf8(text); }

// Upper-cases unit by unit, so the length never changes; SameHardwareId compares IDs this way,
// ignoring case.
std::u16string UpperUnits(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = idx::UpperUnit(c);
  return out;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Lower-cases the text only for matching; d.text keeps the original spelling, which is later
// joined to the models name to form the section name. A decoration without a dot gives an
// architecture alone.
Decoration ParseDecoration(std::u16string_view text) {
  Decoration d;
  d.decorated = true;
  d.text = text;
  const std::u16string lower = LowerAscii(text);
  if (lower.size() < 2 || lower[0] != u'n' || lower[1] != u't') {
    d.valid = false;
    return d;
  }
  std::u16string_view rest = std::u16string_view(lower).substr(2);
  const size_t dot = rest.find(u'.');
  d.arch = rest.substr(0, dot);
  if (!d.arch.empty() && d.arch != u"x86" && d.arch != u"amd64" && d.arch != u"ia64" && d.arch != u"arm" &&
      d.arch != u"arm64") {
    d.valid = false;
    return d;
  }
  if (dot == std::u16string_view::npos) return d;
  rest.remove_prefix(dot + 1);
  // major.minor.productType.suiteMask.build, each may be empty ("NTamd64...1").
  std::array<uint32_t, 5> parts{};
  // Empty parts stay 0. For example, "NTamd64...1" leaves major and minor at 0 and sets
  // productType to 1.
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t next = rest.find(u'.');
    const std::u16string_view part = rest.substr(0, next);
    if (!part.empty() && !ParseNumber(part, parts[i])) {
      d.valid = false;
      return d;
    }
    if (next == std::u16string_view::npos) break;
    rest.remove_prefix(next + 1);
    // A dot after the fifth part means a sixth part, so the decoration is rejected.
    if (i + 1 == parts.size()) {
      d.valid = false;  // more parts than the form has
      return d;
    }
  }
  // Clamped because major and minor are int. The suite mask (parts[3]) is only checked to be a
  // number and is not kept.
  d.major = static_cast<int>(std::min<uint32_t>(parts[0], INT32_MAX));
  d.minor = static_cast<int>(std::min<uint32_t>(parts[1], INT32_MAX));
  d.productType = parts[2];
  d.build = parts[4];
  return d;
}

// Returns the index of the candidate to use, or -1. An empty architecture fits x86 only; otherwise
// only "x86" or "amd64" can fit. The undecorated candidate is used only on x86, and only when no
// decoration applies.
int SelectDecoration(const std::vector<Decoration>& candidates, const TargetPlatform& platform) {
  int best = -1;
  int undecorated = -1;
  // What ranks an applicable decoration: version, build, architecture given.
  std::tuple<int, int, uint32_t, bool> bestRank{};
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Decoration& d = candidates[i];
    if (!d.valid) continue;
    if (!d.decorated) {
      if (platform.arch == Arch::kX86 && undecorated < 0) undecorated = static_cast<int>(i);
      continue;
    }
    const bool archFits = d.arch.empty()
                              ? platform.arch == Arch::kX86
                              : (platform.arch == Arch::kX86 ? d.arch == u"x86" : d.arch == u"amd64");
    if (!archFits) continue;
    // Take a platform whose entry has 6.1: "NTx86.6.2" is skipped, while "NTx86.6.1" ranks
    // (6,1,0,true) and beats "NTx86.5.1" at (5,1,0,true).
    if (std::pair(d.major, d.minor) > std::pair(platform.major, platform.minor)) continue;
    if (d.productType != 0 && d.productType != 1) continue;  // clients are workstations
    // A build of 0 means none was given, so it fits any platform build.
    if (d.build != 0 && d.build > static_cast<uint32_t>(platform.build)) continue;
    const std::tuple<int, int, uint32_t, bool> rank{d.major, d.minor, d.build, !d.arch.empty()};
    // Strict '>', so of two equal ranks the earlier candidate stays. An explicit architecture
    // outranks an empty one at the same version and build.
    if (best < 0 || rank > bestRank) {
      best = static_cast<int>(i);
      bestRank = rank;
    }
  }
  return best >= 0 ? best : undecorated;
}

// kKinds is indexed by the FindingKind value. The result reads "file:line: kind: text", and the
// line is left out when it is 0.
std::string FormatBuildFinding(const BuildFinding& f) {
  static constexpr const char* kKinds[] = {"error", "warning", "shadowed"};
  std::string text = f.file;
  if (f.line > 0) text += ":" + std::to_string(f.line);
  return text + ": " + kKinds[static_cast<int>(f.kind)] + ": " + f.text;
}

bool SameHardwareId(const DriverModel& a, const DriverModel& b) {
  // The hash is the cheap filter. Equal bytes come next, then a case-blind compare, so
  // "PCI\VEN_ab" matches "PCI\VEN_AB".
  if (a.nameHash != b.nameHash) return false;
  return a.hardwareId == b.hardwareId ||
         UpperUnits(idx::FromUtf8(a.hardwareId)) == UpperUnits(idx::FromUtf8(b.hardwareId));
}

bool DriverPackage::OnAnyPlatform() const {
  return std::any_of(platforms.begin(), platforms.end(), [](const auto& p) { return !p.empty(); });
}

// Accepts m/d/yyyy with a one- or two-digit month and day and a four-digit year, checks the
// calendar, and returns yyyy/mm/dd so dates sort as text. For example, "2/29/2024" gives
// "2024/02/29", while "2/29/2023" gives an empty result.
std::u16string DriverDate(std::u16string_view text) {
  int parts[3] = {0, 0, 0};
  int digits[3] = {0, 0, 0};
  int part = 0;
  for (const char16_t c : text) {
    if (c == u'/') {
      // Rejecting a third slash here keeps `part` at 2 or below, so parts and digits are never
      // indexed past their end.
      if (++part > 2) return {};
    } else if (c >= u'0' && c <= u'9') {
      // The digit cap also keeps each value at most 9999, so the int cannot overflow.
      if (++digits[part] > 4) return {};
      parts[part] = parts[part] * 10 + (c - u'0');
    } else {
      return {};
    }
  }
  const int month = parts[0], day = parts[1], year = parts[2];
  if (part != 2 || digits[0] < 1 || digits[0] > 2 || digits[1] < 1 || digits[1] > 2 || digits[2] != 4)
    return {};
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || year < 1) return {};
  if (day > kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0)) return {};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", year, month, day);
  return idx::FromUtf8(buf);
}

// Compares part by part between dots. When both parts are numbers they compare by value; otherwise
// they compare as text. A missing part counts as 0, so "1.2" equals "1.2.0" and "1.10" is after
// "1.9".
int CompareVersions(std::u16string_view a, std::u16string_view b) {
  while (!a.empty() || !b.empty()) {
    const size_t da = a.find(u'.'), db = b.find(u'.');
    const std::u16string_view pa = a.substr(0, da), pb = b.substr(0, db);
    uint32_t na = 0, nb = 0;
    const bool numA = pa.empty() || ParseNumber(pa, na);
    const bool numB = pb.empty() || ParseNumber(pb, nb);
    if (numA && numB) {
      if (na != nb) return na < nb ? -1 : 1;
    } else if (const int c = idx::CompareOrdinal(pa, pb); c != 0) {
      return c;
    }
    // Without a dot the whole rest is consumed, which lets the loop end once both sides are used
    // up.
    a.remove_prefix(da == std::u16string_view::npos ? a.size() : da + 1);
    b.remove_prefix(db == std::u16string_view::npos ? b.size() : db + 1);
  }
  return 0;
}

namespace {

// Reads one INF into a package, collecting findings.
class PackageReader {
 public:
  // Holds references only, so inf, file, options, out and findings must outlive the reader;
  // ReadDriverPackage uses it as a temporary.
  PackageReader(const InfFile& inf, const std::string& file, const PackageReadOptions& options,
                DriverPackage& out, std::vector<BuildFinding>& findings)
      : inf_(inf), file_(file), options_(options), out_(out), findings_(findings) {}

  // Strings are loaded first because both sections resolve their tokens through them. The platform
  // check runs only when there are no errors yet. It tells apart an INF with no device at all (an
  // error) from one whose devices serve none of the five platforms (a warning).
  bool Read() {
    out_.file = file_;
    strings_ = inf_.Strings(options_.language);
    ReadVersion();
    ReadManufacturers();
    if (errors_ == 0 && !out_.OnAnyPlatform()) {
      if (!ListsAnyDevice()) {
        Add(FindingKind::kError, 0, "no hardware ID: no models section lists a device");
      } else {
        Add(FindingKind::kWarning, 0,
            "supports none of the platforms 5x86, 7x86, 7x64, 8x86, 8x64 (no models section applies to "
            "them)");
      }
    }
    if (!out_.models.empty() && out_.description.empty()) {
      out_.description = idx::FromUtf8(out_.models.front().deviceName);
    }
    // True when this read added no error finding; findings may already hold entries from other
    // files.
    return errors_ == 0;
  }

 private:
  void Add(FindingKind kind, int line, std::string text) {
    if (kind == FindingKind::kError) ++errors_;
    findings_.push_back({kind, file_, line, std::move(text)});
  }

  // Reports the unknown tokens of line `line` among `unknown`.
  void ReportUnknown(const std::vector<UnknownToken>& unknown, int line) {
    for (const UnknownToken& u : unknown) {
      if (u.line == line) {
        Add(FindingKind::kError, line,
            "unknown string token %" + Utf8(u.token) + "% (no such key in [Strings])");
      }
    }
  }

  // Keys are matched case-blind, and only the first value counts, except that DriverVer also gives
  // the version from its second value. A DriverVer with a bad date still counts as present.
  void ReadVersion() {
    std::vector<UnknownToken> unknown;
    const std::vector<InfLine> lines = inf_.Lines(u"Version", strings_, unknown);
    bool driverVer = false;
    for (const InfLine& l : lines) {
      if (!l.hasKey) continue;
      const std::u16string key = LowerAscii(l.key);
      const std::u16string value = l.values.empty() ? std::u16string() : l.values.front();
      if (key == u"driverver") {
        ReportUnknown(unknown, l.number);
        driverVer = true;
        out_.date = DriverDate(value);
        if (out_.date.empty()) {
          Add(FindingKind::kError, l.number,
              "DriverVer date '" + Utf8(value) + "' is not a date (mm/dd/yyyy)");
        }
        out_.version = l.values.size() > 1 ? l.values[1] : std::u16string();
      } else if (key == u"provider") {
        ReportUnknown(unknown, l.number);
        out_.provider = value;
      } else if (key == u"class") {
        ReportUnknown(unknown, l.number);
        out_.className = value;
      } else if (key == u"classguid") {
        ReportUnknown(unknown, l.number);
        out_.classGuid = value;
      }
    }
    if (!driverVer) {
      // A line of 0 stands for a missing [Version] section, as the message chosen below shows.
      const int line = inf_.SectionLine(u"Version");
      Add(FindingKind::kError, line,
          line == 0 ? "no [Version] section, so no DriverVer" : "no DriverVer in [Version]");
    }
  }

  void ReadManufacturers() {
    std::vector<UnknownToken> unknown;
    const std::vector<InfLine> lines = inf_.Lines(u"Manufacturer", strings_, unknown);
    for (const InfLine& l : lines) {
      ReportUnknown(unknown, l.number);
      // "name = models[, decoration...]", or a name that is the models section's.
      std::u16string models =
          l.hasKey ? (l.values.empty() ? std::u16string() : l.values.front()) : l.values.front();
      if (models.empty()) {
        Add(FindingKind::kError, l.number, "manufacturer line names no models section");
        continue;
      }
      // Candidate 0 is always the plain models name, and decorations start at index 1.
      // SelectDecoration falls back to the plain one on x86 only.
      std::vector<Decoration> candidates;
      Decoration plain;
      plain.text.clear();
      candidates.push_back(plain);
      const bool listsDecorations = l.hasKey && l.values.size() > 1;
      for (size_t i = 1; l.hasKey && i < l.values.size(); ++i) {
        // Empty decoration values are skipped and never become candidates.
        if (l.values[i].empty()) continue;
        Decoration d = ParseDecoration(l.values[i]);
        if (!d.valid) {
          Add(FindingKind::kWarning, l.number,
              "'" + Utf8(l.values[i]) +
                  "' is not a target OS decoration (NT[arch][.major[.minor...]]): ignored");
        }
        // Invalid decorations are still kept: SelectDecoration skips them, but their section names
        // still go to namedSections_.
        candidates.push_back(std::move(d));
      }
      // ListsAnyDevice searches every section named here, including ones that no platform selects.
      namedSections_.push_back(models);
      for (size_t i = 1; i < candidates.size(); ++i)
        namedSections_.push_back(models + u"." + candidates[i].text);
      // Several platforms may pick the same section; TakeModels cuts it once and reuses the
      // result.
      for (size_t p = 0; p < kPlatformCount; ++p) {
        const int chosen = SelectDecoration(candidates, kTargetPlatforms[p]);
        if (chosen < 0) continue;
        const Decoration& d = candidates[static_cast<size_t>(chosen)];
        const std::u16string section = d.decorated ? models + u"." + d.text : models;
        if (!inf_.HasSection(section)) {
          // The undecorated section is only implied when decorations are
          // listed: without it Windows finds no device there either.
          if (!d.decorated && listsDecorations) continue;
          ReportMissing(section, l.number);
          continue;
        }
        TakeModels(section, p);
      }
      // A decorated section named but missing is an error where a platform
      // would use it (above), a warning otherwise.
      for (size_t i = 1; i < candidates.size(); ++i) {
        if (!candidates[i].valid) continue;
        const std::u16string section = models + u"." + candidates[i].text;
        // reportedMissing_ is shared with ReportMissing, so a section already reported as an error
        // is not reported again as a warning.
        if (!inf_.HasSection(section) && reportedMissing_.insert(LowerAscii(section)).second) {
          Add(FindingKind::kWarning, l.number,
              "models section [" + Utf8(section) + "] is named but missing (no platform here uses it)");
        }
      }
    }
  }

  // Whether some models section named in [Manufacturer] lists a device,
  // whatever platform it is for.
  bool ListsAnyDevice() const {
    // Models were taken, so some section lists a device.
    if (!out_.models.empty()) return true;
    for (const std::u16string& section : namedSections_) {
      std::vector<UnknownToken> unknown;
      for (const InfLine& l : inf_.Lines(section, strings_, unknown)) {
        // A device counts only with a key and a non-empty hardware ID in values[1].
        if (l.hasKey && l.values.size() > 1 && !l.values[1].empty()) return true;
      }
    }
    return false;
  }

  void ReportMissing(const std::u16string& section, int line) {
    if (reportedMissing_.insert(LowerAscii(section)).second) {
      Add(FindingKind::kError, line, "models section [" + Utf8(section) + "] is named but missing");
    }
  }

  // Adds the devices of models section `section` to platform `p`.
  void TakeModels(const std::u16string& section, size_t p) {
    // The cache is keyed by lower-cased name, so each section is cut and its findings reported
    // once, whatever spelling each decoration uses.
    const std::u16string key = LowerAscii(section);
    auto cut = cutSections_.find(key);
    if (cut == cutSections_.end()) {
      cut = cutSections_.emplace(key, CutModels(section)).first;
    }
    std::vector<uint32_t>& list = out_.platforms[p];
    // A per-platform set keeps each model once in that platform's list, in the order it was first
    // seen.
    std::unordered_set<uint32_t>& seen = platformSeen_[p];
    for (const uint32_t model : cut->second) {
      if (seen.insert(model).second) list.push_back(model);
    }
  }

  // The models of a section, as indexes into out_.models (added there the
  // first time a hardware ID is seen).
  std::vector<uint32_t> CutModels(const std::u16string& section) {
    std::vector<UnknownToken> unknown;
    const std::vector<InfLine> lines = inf_.Lines(section, strings_, unknown);
    std::vector<uint32_t> taken;
    for (const InfLine& l : lines) {
      ReportUnknown(unknown, l.number);
      if (!l.hasKey) {
        Add(FindingKind::kWarning, l.number, "device line without '=' in [" + Utf8(section) + "]: ignored");
        continue;
      }
      // values: install section, hardware ID, compatible IDs...
      const size_t last = options_.compatibleIds ? l.values.size() : std::min<size_t>(l.values.size(), 2);
      for (size_t i = 1; i < last; ++i) {
        const std::u16string& id = l.values[i];
        if (id.empty()) continue;
        if (id.find_first_of(u"=~") != std::u16string::npos) {
          Add(FindingKind::kError, l.number,
              "hardware ID '" + Utf8(id) + "' holds a '=' or '~', which would break the index or the answer");
          continue;
        }
        // A bad device name stops the line at its first usable ID, so it is reported once and none
        // of the line's IDs are taken.
        if (l.key.find(u'~') != std::u16string::npos) {
          Add(FindingKind::kError, l.number,
              "device name '" + Utf8(l.key) + "' holds a '~', which would break the answer line");
          break;
        }
        taken.push_back(ModelFor(id, l.key, l.number));
      }
    }
    return taken;
  }

  // The model of hardware ID `id`, added the first time a package names it.
  uint32_t ModelFor(const std::u16string& id, const std::u16string& deviceName, int line) {
    // Looks up the models sharing this ID's hash and lets SameHardwareId settle collisions. On a
    // match, the device name and line already stored are the ones kept.
    DriverModel model{Utf8(id), {}, line, idx::HardwareIndex::HashOf(id)};
    auto range = modelByHash_.equal_range(model.nameHash);
    for (auto it = range.first; it != range.second; ++it) {
      if (SameHardwareId(out_.models[it->second], model)) return it->second;
    }
    model.deviceName = Utf8(deviceName);
    const auto index = static_cast<uint32_t>(out_.models.size());
    out_.models.push_back(std::move(model));
    modelByHash_.emplace(out_.models.back().nameHash, index);
    return index;
  }

  const InfFile& inf_;
  const std::string& file_;
  const PackageReadOptions& options_;
  DriverPackage& out_;
  std::vector<BuildFinding>& findings_;
  InfStrings strings_;
  int errors_ = 0;
  // Each section's model indexes, so a section chosen by several platforms is read only once.
  std::unordered_map<std::u16string, std::vector<uint32_t>> cutSections_;  // by lower-cased name
  // A multimap, because different IDs may share a hash.
  std::unordered_multimap<uint64_t, uint32_t> modelByHash_;                // hardware ID hash -> model
  std::array<std::unordered_set<uint32_t>, kPlatformCount> platformSeen_;
  std::unordered_set<std::u16string> reportedMissing_;
  std::vector<std::u16string> namedSections_;  // every models section [Manufacturer] names
};

}  // namespace

// Builds one reader per call, which fills `out` and appends to `findings`. Returns true when this
// INF produced no error.
bool ReadDriverPackage(const InfFile& inf, const std::string& file, const PackageReadOptions& options,
                       DriverPackage& out, std::vector<BuildFinding>& findings) {
  return PackageReader(inf, file, options, out, findings).Read();
}

}  // namespace catalog
