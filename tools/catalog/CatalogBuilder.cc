/*
 * Builds the per-platform driver catalogs from the .inf files under SOURCE/Drivers/Files.
 * FindInfFiles lists the files in path order, and ReadAll reads them in parallel into ReadResults.
 * From the readable packages, BuildPlatforms runs BuildPlatform once per platform: Winners picks
 * the one package that answers each hardware ID, and the two catalog texts are written into a
 * fresh folder. The indices of the `packages` vector tie Winners, Shadowed and ReportShadowed
 * together. Each package folder then goes to options.packer with its archive paths before
 * ReplaceFolder swaps the fresh folder in for OUT, so the archives are in place before the
 * catalogs that name them.
 */
#include "tools/catalog/CatalogBuilder.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/Error.h"
#include "base/Process.h"
#include "base/Unicode.h"
#include "index/PlatformCatalog.h"
#include "index/TextFile.h"
#include "index/TextRules.h"
#include "tools/catalog/FolderPublish.h"
#include "tools/catalog/InfFile.h"

namespace catalog {
namespace fs = std::filesystem;

namespace {

// Building from a std::u8string makes std::filesystem take the bytes as UTF-8 on every host,
// rather than in the narrow native encoding.
fs::path FsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Utf8Of(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

// Names shorter than five bytes are refused, so a bare ".inf" is not taken. The last four bytes
// are lowercased as ASCII, so "a.INF" matches as well.
bool EndsWithInf(const std::string& name) {
  if (name.size() < 5) return false;
  const std::u16string ext = LowerAscii(idx::FromUtf8(name.substr(name.size() - 4)));
  return ext == u".inf";
}

// A .inf found in the tree.
struct InfEntry {
  std::string file;                  // its path as opened (UTF-8)
  std::string relative;              // below Drivers/Files, '/'-separated: the order of the build
  std::vector<std::string> folders;  // the folders below Drivers/Files
  std::string name;                  // the file's name
};

// The walk keeps every file, but each error, whether on opening or on any step, aborts the whole
// build naming `filesText`. Sorting by `relative` gives a byte-ordered build that does not depend
// on the order in which the system lists folders.
std::vector<InfEntry> FindInfFiles(const fs::path& files, const std::string& filesText) {
  std::vector<InfEntry> found;
  std::error_code error;
  fs::recursive_directory_iterator it(files, fs::directory_options::none, error);
  if (error) throw idx::Error("Cannot read folder \"" + filesText + "\": " + error.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) throw idx::Error("Cannot read folder \"" + filesText + "\": " + error.message());
    const fs::directory_entry& entry = *it;
    if (!entry.is_regular_file(error)) continue;
    const std::string name = Utf8Of(entry.path().filename());
    if (!EndsWithInf(name)) continue;
    InfEntry e;
    const fs::path rel = entry.path().lexically_relative(files);
    // For a rel of "Net/Intel/x.inf", folders becomes {"Net","Intel"}, name becomes "x.inf" and
    // relative becomes "Net/Intel/x.inf".
    for (const fs::path& part : rel.parent_path()) e.folders.push_back(Utf8Of(part));
    e.name = name;
    e.relative = Utf8Of(rel.generic_u8string());
    // Named with '/' below SOURCE on every host, as the operator gave it.
    e.file = filesText + "/" + e.relative;
    found.push_back(std::move(e));
  }
  // A failing last step can end the loop with `error` set without entering the body, so it is
  // checked once more here.
  if (error) throw idx::Error("Cannot read folder \"" + filesText + "\": " + error.message());
  std::sort(found.begin(), found.end(),
            [](const InfEntry& a, const InfEntry& b) { return a.relative < b.relative; });
  return found;
}

// Text is taken as UTF-8 only when decoding it to UTF-16 and encoding it back gives the same
// bytes.
bool IsUtf8(const std::string& text) { return idx::ToUtf8(idx::FromUtf8(text)) == text; }

// One .inf read: its package and what was found in it.
struct ReadResult {
  DriverPackage package;
  std::vector<BuildFinding> findings;
  // Stays false on every early return, and a later check can reset it; only packages with `ok` set
  // reach the catalogs.
  bool ok = false;
  bool descriptionFromFile = false;
};

// The first line of a description file, blanks around it removed.
std::u16string FirstLine(const std::u16string& text) {
  // For "  Intel LAN \r\nmore" the result is "Intel LAN". A first line that is blank gives an
  // empty string, which ReadOne ignores.
  const size_t end = text.find_first_of(u"\r\n");
  std::u16string line = text.substr(0, end);
  const size_t b = line.find_first_not_of(u" \t");
  if (b == std::u16string::npos) return {};
  const size_t e = line.find_last_not_of(u" \t");
  return line.substr(b, e - b + 1);
}

// Each problem becomes a finding instead of an exception, so one bad .inf costs only its own
// package. The checks run in order: folder, UTF-8 path, load, catalog path, description file.
ReadResult ReadOne(const InfEntry& entry, const idx::CodePage& ansi, const PackageReadOptions& options) {
  ReadResult r;
  auto error = [&](int line, std::string text) {
    r.findings.push_back({FindingKind::kError, entry.file, line, std::move(text)});
  };
  // An .inf lying directly in Drivers/Files has no folder to archive.
  if (entry.folders.empty()) {
    error(
        0,
        "an .inf must sit in a folder of its own under Drivers/Files (its folder is its package's archive)");
    return r;
  }
  if (!IsUtf8(entry.relative)) {
    error(0, "the file's path is not UTF-8 text, so no catalog can name it");
    return r;
  }
  // Any exception from loading or reading is turned into a finding. An InfError keeps its line
  // number.
  try {
    const InfFile inf = InfFile::Load(entry.file, ansi);
    r.ok = ReadDriverPackage(inf, entry.file, options, r.package, r.findings);
  } catch (const InfError& e) {
    error(e.Line(), e.what());
    return r;
  } catch (const std::exception& e) {
    error(0, e.what());
    return r;
  }
  // For folders {"Net","Intel"} and name "x.inf", the path is Drivers\Files\Net\Intel\x.inf,
  // always with backslashes.
  std::u16string path = u"Drivers\\Files";
  for (const std::string& folder : entry.folders) path += u"\\" + idx::FromUtf8(folder);
  path += u"\\" + idx::FromUtf8(entry.name);
  if (path.find(u'~') != std::u16string::npos) {
    error(0, "the package path holds a '~', which would break the answer line");
    r.ok = false;
  }
  r.package.path = std::move(path);
  // For ".../x.inf" this is ".../x.description.txt". A missing file is not an error, because the
  // error code from is_regular_file is ignored. A file that exists but cannot be read drops the
  // package.
  const std::string descriptionFile = DescriptionFileFor(entry.file);
  std::error_code exists;
  if (fs::is_regular_file(FsPath(descriptionFile), exists)) {
    try {
      const std::u16string line = FirstLine(idx::LoadText(descriptionFile, ansi));
      if (!line.empty()) {
        r.package.description = line;
        r.descriptionFromFile = true;
      }
    } catch (const std::exception& e) {
      r.findings.push_back({FindingKind::kError, descriptionFile, 0, e.what()});
      r.ok = false;
    }
  }
  // Checked after the description file may have replaced the description, so the finding names the
  // file the text came from.
  if (r.package.description.find(u'~') != std::u16string::npos) {
    r.findings.push_back({FindingKind::kError, r.descriptionFromFile ? descriptionFile : entry.file, 0,
                          "the description holds a '~', which would break the answer line"});
    r.ok = false;
  }
  return r;
}

// Reads every entry on `threads` threads; results in the entries' order.
std::vector<ReadResult> ReadAll(const std::vector<InfEntry>& entries, const idx::CodePage& ansi,
                                const PackageReadOptions& options, unsigned threads) {
  // The atomic counter hands each index to exactly one thread, so each result slot has a single
  // writer and needs no lock.
  std::vector<ReadResult> results(entries.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < entries.size(); i = next.fetch_add(1)) {
      results[i] = ReadOne(entries[i], ansi, options);
    }
  };
  // Zero threads means the hardware's thread count, or 1 when that is unknown. The count is capped
  // at the number of entries: with 3 entries and 8 threads, two threads are spawned and the caller
  // is the third.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(1, entries.size())));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return results;
}

// The catalog text of one platform, UTF-8 with a mark and CR LF line ends.
class CatalogText {
 public:
  // Starts with the UTF-8 byte order mark. Lines counts lines, not bytes, and BuildPlatform uses
  // that count as the number of a package's first line.
  CatalogText() : text_("\xEF\xBB\xBF") {}
  void Line(std::u16string_view line) { Line(idx::ToUtf8(line)); }
  void Line(std::string_view utf8) {
    text_ += utf8;
    text_ += "\r\n";
    ++lines_;
  }
  int64_t Lines() const { return lines_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  int64_t lines_ = 0;
};

// Whether package `a` ranks before `b` for a hardware ID both name.
bool Better(const DriverPackage& a, const DriverPackage& b) {
  // The later date wins, compared as text; on equal dates the higher version wins. When neither is
  // higher the result is false, so the package already held keeps the ID.
  if (const int c = idx::CompareOrdinal(a.date, b.date); c != 0) return c > 0;
  return CompareVersions(a.version, b.version) > 0;
}

// A package's hardware ID on a platform answered by another package.
struct Shadowed {
  // This and `model` are indices: loser and winner index the packages vector, and model indexes
  // the loser's models.
  uint32_t loser;   // package
  uint32_t model;   // of the loser
  uint32_t winner;  // package
  uint32_t platform;
};

// Finds, for each hardware ID of platform `p`, the package that answers it:
// an open-addressing table of (package, entry) keyed by the ID's hash.
class Winners {
 public:
  // base_ is a running sum of entry counts. For packages with 3, 0 and 2 entries on `p` it is
  // {0,3,3,5}. The table has the smallest power of two that is at least 16 and at least twice the
  // entry count, so for 20 entries it has 64 slots; staying at most half full keeps every probe
  // finite.
  Winners(const std::vector<const DriverPackage*>& packages, size_t p, std::vector<Shadowed>& shadowed)
      : packages_(packages) {
    size_t entries = 0;
    base_.reserve(packages.size() + 1);
    for (const DriverPackage* pkg : packages) {
      base_.push_back(entries);
      entries += pkg->platforms[p].size();
    }
    base_.push_back(entries);
    size_t size = 16;
    while (size < 2 * entries) size *= 2;
    slots_.assign(size, Slot{});
    for (uint32_t i = 0; i < packages.size(); ++i) {
      const std::vector<uint32_t>& list = packages[i]->platforms[p];
      for (uint32_t k = 0; k < list.size(); ++k) {
        const DriverModel& model = packages[i]->models[list[k]];
        // Linear probing from the hash. A slot whose ID differs only shares the hash, so the probe
        // moves on.
        for (size_t at = model.nameHash & (size - 1);; at = (at + 1) & (size - 1)) {
          Slot& slot = slots_[at];
          if (!slot.used) {
            slot = Slot{true, i, k};
            break;
          }
          const DriverModel& held = Model(slot, p);
          if (!SameHardwareId(held, model)) continue;
          // On a tie the package seen first, which is the earlier path, keeps the ID. A second
          // entry of the same package with the same ID is also recorded here, with that package as
          // both loser and winner.
          if (Better(*packages[i], *packages[slot.package])) {
            shadowed.push_back({slot.package, packages[slot.package]->platforms[p][slot.entry], i,
                                static_cast<uint32_t>(p)});
            slot.package = i;
            slot.entry = k;
          } else {
            shadowed.push_back({i, list[k], slot.package, static_cast<uint32_t>(p)});
          }
          break;
        }
      }
    }
    // Only the entry left in a slot is marked, so each hardware ID is answered by exactly one
    // entry.
    answers_.assign(entries, false);
    for (const Slot& slot : slots_) {
      if (slot.used) answers_[base_[slot.package] + slot.entry] = true;
    }
  }

  // Whether entry `k` of package `i` is the one its hardware ID's index line names.
  bool Answers(size_t i, size_t k) const { return answers_[base_[i] + k]; }

 private:
  struct Slot {
    bool used = false;
    uint32_t package = 0;
    uint32_t entry = 0;
  };
  const DriverModel& Model(const Slot& slot, size_t p) const {
    const DriverPackage& pkg = *packages_[slot.package];
    return pkg.models[pkg.platforms[p][slot.entry]];
  }

  const std::vector<const DriverPackage*>& packages_;
  std::vector<size_t> base_;  // each package's first entry in answers_
  std::vector<Slot> slots_;
  std::vector<bool> answers_;
};

// Builds platform `p`'s two catalogs and, when `dir` is not empty, writes
// them there; the shadowed hardware IDs are added to `shadowed`.
void BuildPlatform(size_t p, const std::vector<const DriverPackage*>& packages, const std::string& dir,
                   PlatformSummary& summary, std::vector<Shadowed>& shadowed) {
  const Winners winners(packages, p, shadowed);
  CatalogText list, index;
  for (size_t i = 0; i < packages.size(); ++i) {
    const DriverPackage& pkg = *packages[i];
    const std::vector<uint32_t>& entries = pkg.platforms[p];
    if (entries.empty()) continue;
    ++summary.packages;
    const int64_t b = list.Lines();
    list.Line(pkg.path);
    list.Line(pkg.version);
    list.Line(pkg.date);
    list.Line(pkg.provider);
    list.Line(pkg.description);
    list.Line(pkg.className);
    list.Line(pkg.classGuid);
    list.Line(std::to_string(entries.size()));
    std::string line;
    for (const uint32_t m : entries) {
      line.assign(pkg.models[m].hardwareId).append("=").append(pkg.models[m].deviceName);
      list.Line(line);
    }
    list.Line(std::string_view());
    const std::string record = "=" + idx::ToUtf8(pkg.date) + "," + std::to_string(b) + ",";
    for (size_t k = 0; k < entries.size(); ++k) {
      if (!winners.Answers(i, k)) continue;
      ++summary.hardwareIds;
      line.assign(pkg.models[entries[k]].hardwareId).append(record).append(std::to_string(k));
      index.Line(line);
    }
  }
  // With no folder, only the summary and the shadowed IDs are produced; this is the run that will
  // not publish.
  if (dir.empty()) return;
  const std::string key = kTargetPlatforms[p].key;
  WriteFileSynced(dir + "/HwidsList_" + key + ".txt", list.Text());
  WriteFileSynced(dir + "/IndexList_" + key + ".txt", index.Text());
}

// Builds the five platforms on `threads` threads, a platform's text in
// memory only while it is written.
void BuildPlatforms(const std::vector<const DriverPackage*>& packages, const std::string& dir,
                    unsigned threads, std::array<PlatformSummary, kPlatformCount>& summaries,
                    std::vector<Shadowed>& shadowed) {
  // Each platform writes only its own slot in summaries, found and failed, so the threads share no
  // written state.
  std::array<std::vector<Shadowed>, kPlatformCount> found;
  std::array<std::exception_ptr, kPlatformCount> failed;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t p = next.fetch_add(1); p < kPlatformCount; p = next.fetch_add(1)) {
      try {
        BuildPlatform(p, packages, dir, summaries[p], found[p]);
      } catch (...) {
        failed[p] = std::current_exception();
      }
    }
  };
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  // No more than kPlatformCount threads run, counting the caller.
  for (unsigned t = 1; t < std::min<unsigned>(threads, kPlatformCount); ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  // The first failed platform in platform order is rethrown, after all threads have joined.
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
  // Merged in platform order, so the result does not depend on the thread count.
  for (std::vector<Shadowed>& f : found) shadowed.insert(shadowed.end(), f.begin(), f.end());
}

// One finding per package whose hardware IDs another package answers,
// naming the first ID, how many more and on which platforms.
void ReportShadowed(std::vector<Shadowed>& shadowed, const std::vector<const DriverPackage*>& packages,
                    std::array<PlatformSummary, kPlatformCount>& summaries,
                    const std::function<void(const BuildFinding&)>& report) {
  // Counted per platform before grouping. The sort puts each loser-and-winner pair into one run,
  // with equal models side by side, so each pair yields one finding.
  for (const Shadowed& s : shadowed) ++summaries[s.platform].shadowed;
  std::sort(shadowed.begin(), shadowed.end(), [](const Shadowed& a, const Shadowed& b) {
    return std::tie(a.loser, a.winner, a.model, a.platform) <
           std::tie(b.loser, b.winner, b.model, b.platform);
  });
  for (size_t i = 0; i < shadowed.size();) {
    size_t end = i;
    bool platforms[kPlatformCount] = {};
    size_t ids = 0;
    uint32_t lastModel = UINT32_MAX;
    while (end < shadowed.size() && shadowed[end].loser == shadowed[i].loser &&
           shadowed[end].winner == shadowed[i].winner) {
      platforms[shadowed[end].platform] = true;
      // Records (4,p0), (4,p1) and (7,p0) give ids 2 and the text "X and 1 more hardware ID on ...
      // are answered by". X is the ID of model 4, the lowest model index in the run.
      if (shadowed[end].model != lastModel) ++ids;
      lastModel = shadowed[end].model;
      ++end;
    }
    const DriverPackage& lost = *packages[shadowed[i].loser];
    const DriverPackage& won = *packages[shadowed[i].winner];
    const DriverModel& first = lost.models[shadowed[i].model];
    std::string keys;
    for (size_t p = 0; p < kPlatformCount; ++p) {
      if (platforms[p]) keys += (keys.empty() ? "" : ", ") + std::string(kTargetPlatforms[p].key);
    }
    std::string text = first.hardwareId;
    text += ids > 1 ? " and " + std::to_string(ids - 1) + " more hardware ID" + (ids > 2 ? "s" : "") +
                          " on " + keys + " are answered by "
                    : " on " + keys + " is answered by ";
    text += idx::ToUtf8(won.path) + " (" + idx::ToUtf8(won.date) +
            (won.version.empty() ? "" : ", " + idx::ToUtf8(won.version)) + ")";
    report({FindingKind::kShadowed, lost.file, first.line, std::move(text)});
    i = end;
  }
}

// OUT must be a folder of catalogs (or not there): never someone's other files.
void CheckOutFolder(const std::string& out) {
  // An error from exists is treated as the folder being absent. Any name that is not one of the
  // two catalog files per platform key is refused, subfolders included.
  std::error_code error;
  const fs::path path = FsPath(out);
  if (!fs::exists(path, error)) return;
  if (!fs::is_directory(path, error)) throw idx::Error("\"" + out + "\" is not a folder");
  std::set<std::string> catalogFiles;
  for (const char* key : idx::kPlatformKeys) {
    catalogFiles.insert(std::string("HwidsList_") + key + ".txt");
    catalogFiles.insert(std::string("IndexList_") + key + ".txt");
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
    const std::string name = Utf8Of(entry.path().filename());
    if (!catalogFiles.count(name)) {
      throw idx::Error("\"" + out + "\" holds \"" + name +
                       "\", which is not a catalog file: the build replaces the whole folder, so give it a "
                       "folder of its own");
    }
  }
  if (error) throw idx::Error("Cannot read folder \"" + out + "\": " + error.message());
}

// For root R, key K and folders {"Net","Intel"}, the path is R/Drivers/K/Net/Intel.7z.
std::string ArchivePath(const std::string& root, const char* key, const std::vector<std::string>& folders) {
  std::string path = root + "/Drivers/" + key;
  for (const std::string& folder : folders) path += "/" + folder;
  return path + ".7z";
}

}  // namespace

// Drops the last four characters, which callers pass as the ".inf" that EndsWithInf accepted.
std::string DescriptionFileFor(const std::string& infPath) {
  return infPath.substr(0, infPath.size() - 4) + ".description.txt";
}

BuildResult BuildCatalogs(const std::string& source, const std::string& out, const idx::CodePage& ansi,
                          const BuildOptions& options,
                          const std::function<void(const BuildFinding&)>& report) {
  BuildResult result;
  const std::string filesText = source + "/Drivers/Files";
  std::error_code error;
  const fs::path files = FsPath(filesText);
  if (!fs::is_directory(files, error)) {
    throw idx::Error("\"" + filesText +
                     "\" is not a folder: SOURCE holds the driver folders under Drivers/Files");
  }
  CheckOutFolder(out);
  const std::vector<InfEntry> entries = FindInfFiles(files, filesText);
  result.infFiles = entries.size();
  std::vector<ReadResult> read = ReadAll(entries, ansi, options.read, options.threads);

  std::vector<const DriverPackage*> packages;
  std::vector<const InfEntry*> packageEntries;
  // Findings are reported in path order, whatever order the threads finished in.
  for (size_t i = 0; i < read.size(); ++i) {
    for (const BuildFinding& f : read[i].findings) {
      if (f.kind == FindingKind::kError) ++result.errors;
      if (f.kind == FindingKind::kWarning) ++result.warnings;
      report(f);
    }
    if (!read[i].ok) {
      ++result.packagesInError;
      continue;
    }
    // A package that targets no platform is left out without a finding.
    if (!read[i].package.OnAnyPlatform()) continue;
    ++(read[i].descriptionFromFile ? result.descriptionsFromFiles : result.descriptionsFromModels);
    packages.push_back(&read[i].package);
    packageEntries.push_back(&entries[i]);
  }

  // Without publishing, the platforms are still built in memory for the summaries and the shadowed
  // findings, but nothing is written.
  const bool publish = result.errors == 0 || options.keepGoing;
  const fs::path outPath = FsPath(out);
  fs::path parent = outPath.parent_path();
  if (parent.empty()) parent = ".";
  // The folder is built beside OUT as ".<name>.building-<pid>", so it shares OUT's parent.
  // remove_all clears anything left over under that name before it is created.
  const std::string fresh = publish ? Utf8Of(parent / ("." + Utf8Of(outPath.filename()) + ".building-" +
                                                       std::to_string(idx::ThisProcessId())))
                                    : std::string();
  if (publish) {
    fs::remove_all(FsPath(fresh), error);
    if (!fs::create_directory(FsPath(fresh), error)) {
      throw idx::Error("Cannot create folder \"" + fresh + "\": " + error.message());
    }
  }
  try {
    std::vector<Shadowed> shadowed;
    BuildPlatforms(packages, fresh, options.threads, result.platforms, shadowed);
    ReportShadowed(shadowed, packages, result.platforms, report);
    if (!publish) return result;
    // The archives before the catalogs are published: a published catalog
    // never names one not yet there.
    if (!options.packageRoot.empty()) {
      // Keyed by folder, so several .inf files in one folder are packed once, for the union of
      // their platforms. The map's order also fixes the packing order.
      std::map<std::vector<std::string>, std::set<size_t>> folders;  // folder -> platforms
      for (size_t i = 0; i < packages.size(); ++i) {
        for (size_t p = 0; p < kPlatformCount; ++p) {
          if (!packages[i]->platforms[p].empty()) folders[packageEntries[i]->folders].insert(p);
        }
      }
      for (const auto& [folderParts, platforms] : folders) {
        std::string folder = filesText;
        for (const std::string& part : folderParts) folder += "/" + part;
        std::vector<std::string> archives;
        for (const size_t p : platforms) {
          archives.push_back(ArchivePath(options.packageRoot, kTargetPlatforms[p].key, folderParts));
        }
        // The count returned is taken as the archives written; the rest of the folder's archives
        // count as kept.
        const size_t written = options.packer(folder, archives);
        result.archivesWritten += written;
        result.archivesKept += archives.size() - written;
      }
    }
    ReplaceFolder(fresh, out);
  } catch (...) {
    // On any failure the half-built folder is removed before the exception goes on.
    if (publish) fs::remove_all(FsPath(fresh), error);
    throw;
  }
  result.written = true;
  return result;
}

}  // namespace catalog
