#include "tools/catalog/CatalogBuilder.h"

#include <algorithm>
#include <atomic>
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

fs::path FsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Utf8Of(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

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
    e.file = Utf8Of(entry.path());
    const fs::path rel = entry.path().lexically_relative(files);
    for (const fs::path& part : rel.parent_path()) e.folders.push_back(Utf8Of(part));
    e.name = name;
    e.relative = Utf8Of(rel.generic_u8string());
    found.push_back(std::move(e));
  }
  if (error) throw idx::Error("Cannot read folder \"" + filesText + "\": " + error.message());
  std::sort(found.begin(), found.end(),
            [](const InfEntry& a, const InfEntry& b) { return a.relative < b.relative; });
  return found;
}

std::u16string UpperUnits(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = idx::UpperUnit(c);
  return out;
}

bool IsUtf8(const std::string& text) { return idx::ToUtf8(idx::FromUtf8(text)) == text; }

// One .inf read: its package and what was found in it.
struct ReadResult {
  DriverPackage package;
  std::vector<BuildFinding> findings;
  bool ok = false;
  bool descriptionFromFile = false;
};

// The first line of a description file, blanks around it removed.
std::u16string FirstLine(const std::u16string& text) {
  const size_t end = text.find_first_of(u"\r\n");
  std::u16string line = text.substr(0, end);
  const size_t b = line.find_first_not_of(u" \t");
  if (b == std::u16string::npos) return {};
  const size_t e = line.find_last_not_of(u" \t");
  return line.substr(b, e - b + 1);
}

ReadResult ReadOne(const InfEntry& entry, const idx::CodePage& ansi, const PackageReadOptions& options) {
  ReadResult r;
  auto error = [&](int line, std::string text) {
    r.findings.push_back({FindingKind::kError, entry.file, line, std::move(text)});
  };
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
  std::u16string path = u"Drivers\\Files";
  for (const std::string& folder : entry.folders) path += u"\\" + idx::FromUtf8(folder);
  path += u"\\" + idx::FromUtf8(entry.name);
  if (path.find(u'~') != std::u16string::npos) {
    error(0, "the package path holds a '~', which would break the answer line");
    r.ok = false;
  }
  r.package.path = std::move(path);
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
  std::vector<ReadResult> results(entries.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < entries.size(); i = next.fetch_add(1)) {
      results[i] = ReadOne(entries[i], ansi, options);
    }
  };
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
  CatalogText() : text_("\xEF\xBB\xBF") {}
  void Line(std::u16string_view line) {
    text_ += idx::ToUtf8(line);
    text_ += "\r\n";
    ++lines_;
  }
  void Line(const std::string& utf8) {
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
  if (const int c = idx::CompareOrdinal(a.date, b.date); c != 0) return c > 0;
  return CompareVersions(a.version, b.version) > 0;
}

struct PlatformFiles {
  CatalogText packages;
  CatalogText index;
};

// Writes one platform's two catalogs; shadowed hardware IDs go to
// `shadowed` keyed by (losing package, model, winning package).
void BuildPlatform(size_t p, const std::vector<const DriverPackage*>& packages, PlatformFiles& files,
                   PlatformSummary& summary,
                   std::map<std::tuple<size_t, uint32_t, size_t>, std::vector<size_t>>& shadowed) {
  // The winner of each hardware ID: package and entry.
  std::unordered_map<std::u16string, std::pair<size_t, size_t>> winners;
  for (size_t i = 0; i < packages.size(); ++i) {
    const std::vector<uint32_t>& entries = packages[i]->platforms[p];
    for (size_t k = 0; k < entries.size(); ++k) {
      const std::u16string name = UpperUnits(packages[i]->models[entries[k]].hardwareId);
      auto [it, fresh] = winners.emplace(name, std::pair(i, k));
      if (fresh) continue;
      const auto [j, kj] = it->second;
      if (Better(*packages[i], *packages[j])) {
        shadowed[{j, packages[j]->platforms[p][kj], i}].push_back(p);
        it->second = {i, k};
      } else {
        shadowed[{i, entries[k], j}].push_back(p);
      }
    }
  }
  for (size_t i = 0; i < packages.size(); ++i) {
    const DriverPackage& pkg = *packages[i];
    const std::vector<uint32_t>& entries = pkg.platforms[p];
    if (entries.empty()) continue;
    ++summary.packages;
    const int64_t b = files.packages.Lines();
    files.packages.Line(pkg.path);
    files.packages.Line(pkg.version);
    files.packages.Line(pkg.date);
    files.packages.Line(pkg.provider);
    files.packages.Line(pkg.description);
    files.packages.Line(pkg.className);
    files.packages.Line(pkg.classGuid);
    files.packages.Line(std::to_string(entries.size()));
    for (const uint32_t m : entries)
      files.packages.Line(pkg.models[m].hardwareId + u"=" + pkg.models[m].deviceName);
    files.packages.Line(std::u16string_view());
    const std::string record = "," + std::to_string(b) + ",";
    for (size_t k = 0; k < entries.size(); ++k) {
      const DriverModel& model = pkg.models[entries[k]];
      const auto& winner = winners.at(UpperUnits(model.hardwareId));
      if (winner.first != i || winner.second != k) continue;
      ++summary.hardwareIds;
      files.index.Line(idx::ToUtf8(model.hardwareId) + "=" + idx::ToUtf8(pkg.date) + record +
                       std::to_string(k));
    }
  }
}

// OUT must be a folder of catalogs (or not there): never someone's other files.
void CheckOutFolder(const std::string& out) {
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

std::string ArchivePath(const std::string& root, const char* key, const std::vector<std::string>& folders) {
  std::string path = root + "/Drivers/" + key;
  for (const std::string& folder : folders) path += "/" + folder;
  return path + ".7z";
}

}  // namespace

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
    if (!read[i].package.OnAnyPlatform()) continue;
    ++(read[i].descriptionFromFile ? result.descriptionsFromFiles : result.descriptionsFromModels);
    packages.push_back(&read[i].package);
    packageEntries.push_back(&entries[i]);
  }

  std::array<PlatformFiles, kPlatformCount> platformFiles;
  std::map<std::tuple<size_t, uint32_t, size_t>, std::vector<size_t>> shadowed;
  for (size_t p = 0; p < kPlatformCount; ++p) {
    BuildPlatform(p, packages, platformFiles[p], result.platforms[p], shadowed);
  }
  for (const auto& [key, platforms] : shadowed) {
    const auto& [loser, model, winner] = key;
    const DriverPackage& lost = *packages[loser];
    const DriverPackage& won = *packages[winner];
    std::string keys;
    for (const size_t p : platforms) {
      keys += (keys.empty() ? "" : ", ") + std::string(kTargetPlatforms[p].key);
      ++result.platforms[p].shadowed;
    }
    report({FindingKind::kShadowed, lost.file, lost.models[model].line,
            idx::ToUtf8(lost.models[model].hardwareId) + " on " + keys + " is answered by " +
                idx::ToUtf8(won.path) + " (" + idx::ToUtf8(won.date) +
                (won.version.empty() ? "" : ", " + idx::ToUtf8(won.version)) + ")"});
  }

  if (result.errors > 0 && !options.keepGoing) return result;

  // The archives first: a published catalog never names one not yet there.
  if (!options.packageRoot.empty()) {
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
      for (const size_t p : platforms)
        archives.push_back(ArchivePath(options.packageRoot, kTargetPlatforms[p].key, folderParts));
      const size_t written = options.packer(folder, archives);
      result.archivesWritten += written;
      result.archivesKept += archives.size() - written;
    }
  }

  const fs::path outPath = FsPath(out);
  fs::path parent = outPath.parent_path();
  if (parent.empty()) parent = ".";
  const std::string fresh = Utf8Of(
      parent / ("." + Utf8Of(outPath.filename()) + ".building-" + std::to_string(idx::ThisProcessId())));
  fs::remove_all(FsPath(fresh), error);
  if (!fs::create_directory(FsPath(fresh), error)) {
    throw idx::Error("Cannot create folder \"" + fresh + "\": " + error.message());
  }
  try {
    for (size_t p = 0; p < kPlatformCount; ++p) {
      const std::string key = kTargetPlatforms[p].key;
      WriteFileSynced(fresh + "/HwidsList_" + key + ".txt", platformFiles[p].packages.Text());
      WriteFileSynced(fresh + "/IndexList_" + key + ".txt", platformFiles[p].index.Text());
    }
    ReplaceFolder(fresh, out);
  } catch (...) {
    fs::remove_all(FsPath(fresh), error);
    throw;
  }
  result.written = true;
  return result;
}

}  // namespace catalog
