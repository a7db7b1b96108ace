/*
 * Decides which folder a start or reload loads catalogs from, records this process's verdict on a
 * generation, and turns an empty folder into a catalogs root. Resolve reads the `current` pointer
 * and checks that it names a folder directly inside the root. RecordServed writes a small
 * key=value record to `served-<pid>` through a hidden temporary file and one rename. SeedFrom
 * copies the catalog files into a hidden staging folder, renames it to a new generation, and only
 * then writes the pointer with ReplaceFile, so a pointer never names a partial set.
 */
#include "shell/CatalogSource.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/Error.h"
#include "base/FilePath.h"
#include "base/Process.h"
#include "index/PlatformCatalog.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Built from a u8string, so the bytes are taken as UTF-8 rather than in the platform's narrow
// encoding.
fs::path FsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Join(const std::string& dir, const std::string& name) {
  // An empty or "." folder gives the bare name, e.g. "current" rather than "./current".
  return dir.empty() || dir == "." ? name : dir + "/" + name;
}

std::string ServedFile(const std::string& dir) {
  // The process id keeps each server's record apart, so two processes serving one root never
  // overwrite each other's.
  return Join(dir, kServedPrefix + std::to_string(idx::ThisProcessId()));
}

// The ten catalog files' names, in load order.
std::vector<std::string> CatalogFileNames() {
  std::vector<std::string> names;
  for (const char* key : idx::kPlatformKeys) {
    names.push_back(idx::PackageListFile(key));
    names.push_back(idx::IndexListFile(key));
  }
  return names;
}

// Writes `text` to `target` through a temporary file in the same folder and
// one rename, so that a reader sees the old file or the new one, whole.
void ReplaceFile(const std::string& dir, const std::string& target, const std::string& text) {
  // One temporary name per process, truncated on open, so a leftover from an earlier run with the
  // same id is simply overwritten.
  const std::string temporary = Join(dir, ".seed-" + std::to_string(idx::ThisProcessId()) + ".tmp");
  {
    std::ofstream out(FsPath(temporary), std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw idx::Error("Cannot write \"" + idx::FullPath(temporary) + "\"");
  }
  std::error_code error;
  fs::rename(FsPath(temporary), FsPath(target), error);
  if (error) {
    fs::remove(FsPath(temporary), error);
    throw idx::Error("Cannot write \"" + idx::FullPath(target) + "\": " + error.message());
  }
}

}  // namespace

CatalogSource::Resolved CatalogSource::Resolve() const {
  const std::string pointer = Join(dir_, kCurrentPointer);
  std::error_code error;
  // No pointer means a plain folder: the files are read from the folder itself, with no generation
  // name.
  if (!fs::exists(FsPath(pointer), error)) return {dir_, {}};
  std::ifstream in(FsPath(pointer), std::ios::binary);
  std::string name;
  if (!in || !std::getline(in, name)) {
    throw idx::Error("Cannot read the catalogs pointer \"" + idx::FullPath(pointer) + "\"");
  }
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  // A generation is a folder of the root itself: never a path elsewhere.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
    throw idx::Error("The catalogs pointer \"" + idx::FullPath(pointer) + "\" names no generation: '" + name +
                     "'");
  }
  const std::string folder = Join(dir_, name);
  if (!fs::is_directory(FsPath(folder), error)) {
    throw idx::Error("The catalogs pointer \"" + idx::FullPath(pointer) + "\" names \"" + name +
                     "\", which is not a folder of the catalogs root");
  }
  return {folder, name};
}

bool CatalogSource::RecordServed(const Resolved& resolved, bool loaded, const std::string& reason) const {
  // A plain folder has no roll-out to answer, so nothing is written and the call counts as
  // success.
  if (resolved.generation.empty()) return true;
  std::string oneLine = reason;
  // The record has one key per line, so a reason spanning lines would break its parsing.
  for (char& c : oneLine) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char time[64];
  // Seconds since the epoch with six decimals, i.e. microsecond resolution.
  std::snprintf(time, sizeof time, "%.6f", now);
  const std::string text = "generation=" + resolved.generation +
                           "\nresult=" + (loaded ? "loaded" : "refused") + "\ntime=" + time +
                           "\nreason=" + oneLine + "\n";
  const std::string target = ServedFile(dir_);
  const std::string temporary =
      Join(dir_, "." + std::string(kServedPrefix) + std::to_string(idx::ThisProcessId()) + ".tmp");
  {
    std::ofstream out(FsPath(temporary), std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    // Unlike ReplaceFile, failures are returned rather than thrown, since serving continues either
    // way.
    if (!out) return false;
  }
  std::error_code error;
  fs::rename(FsPath(temporary), FsPath(target), error);
  if (error) {
    fs::remove(FsPath(temporary), error);
    return false;
  }
  return true;
}

void CatalogSource::ForgetServed() const {
  std::error_code error;
  fs::remove(FsPath(ServedFile(dir_)), error);
}

std::string CatalogSource::SeedFrom(const std::string& from) const {
  const std::vector<std::string> files = CatalogFileNames();
  std::error_code error;
  // Any pointer or catalog file already present means the folder is in use, and it is left
  // untouched.
  if (fs::exists(FsPath(Join(dir_, kCurrentPointer)), error)) return {};
  for (const std::string& file : files) {
    if (fs::exists(FsPath(Join(dir_, file)), error)) return {};
  }
  fs::create_directories(FsPath(dir_), error);
  if (error)
    throw idx::Error("Cannot create the catalogs root \"" + idx::FullPath(dir_) + "\": " + error.message());

  // A generation folder left without a pointer (an operator's, or one that
  // was being removed) is not ours to overwrite: the first free number.
  std::string generation;
  // Counts up past every taken name: with gen-000001 and gen-000002 present, the result is
  // gen-000003.
  for (int number = 1; generation.empty(); ++number) {
    char name[32];
    std::snprintf(name, sizeof name, "gen-%06d", number);
    if (!fs::exists(FsPath(Join(dir_, name)), error)) generation = name;
  }
  const std::string staging = Join(dir_, ".seed-" + std::to_string(idx::ThisProcessId()));
  // Clears a staging folder left by an earlier failed seed from a process with the same id.
  fs::remove_all(FsPath(staging), error);
  fs::create_directory(FsPath(staging), error);
  if (error) throw idx::Error("Cannot create \"" + idx::FullPath(staging) + "\": " + error.message());
  try {
    for (const std::string& file : files) {
      const std::string source = Join(from, file);
      fs::copy_file(FsPath(source), FsPath(Join(staging, file)), error);
      if (error) {
        throw idx::Error("Cannot copy the catalog \"" + idx::FullPath(source) +
                         "\" into the catalogs root: " + error.message());
      }
    }
    const std::string folder = Join(dir_, generation);
    fs::rename(FsPath(staging), FsPath(folder), error);
    if (error) throw idx::Error("Cannot create \"" + idx::FullPath(folder) + "\": " + error.message());
  } catch (...) {
    fs::remove_all(FsPath(staging), error);
    throw;
  }
  // The pointer comes last. If it cannot be written, the new generation stays unnamed, and the
  // next start seeds again under the next free number.
  ReplaceFile(dir_, Join(dir_, kCurrentPointer), generation + "\n");
  return generation;
}

}  // namespace shell
