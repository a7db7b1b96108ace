#include "shell/CatalogSource.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Error.h"
#include "base/FilePath.h"
#include "base/Process.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

fs::path FsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir == "." ? name : dir + "/" + name;
}

std::string ServedFile(const std::string& dir) {
  return Join(dir, kServedPrefix + std::to_string(idx::ThisProcessId()));
}

}  // namespace

CatalogSource::Resolved CatalogSource::Resolve() const {
  const std::string pointer = Join(dir_, kCurrentPointer);
  std::error_code error;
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
  if (resolved.generation.empty()) return true;
  std::string oneLine = reason;
  for (char& c : oneLine) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char time[64];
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

}  // namespace shell
