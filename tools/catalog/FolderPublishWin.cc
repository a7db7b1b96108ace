/*
 * Publishes files on Windows, where two folders cannot be swapped in one step. The target is moved
 * to a sibling "<target>.old", the new folder is renamed in, and the old one is moved back if that
 * rename fails.
 */
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/Error.h"
#include "base/Unicode.h"
#include "tools/catalog/FolderPublish.h"

namespace catalog {
namespace {

// The bytes are handed over as char8_t, so the path is read as UTF-8 rather than in the process's
// code page.
std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

void WriteFileSynced(const std::string& path, std::string_view bytes) {
  // Mode "x" fails when the file exists; fflush and then _commit push the data to disk before the
  // close.
  std::FILE* f = _wfopen(PathOf(path).c_str(), L"wbx");
  if (f == nullptr) throw idx::Error("Cannot create file \"" + path + "\": " + std::strerror(errno));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0 &&
                  _commit(_fileno(f)) == 0;
  // errno is kept from the write steps, since fclose may change it.
  const int error = errno;
  if (std::fclose(f) != 0 || !ok) {
    throw idx::Error("Cannot write file \"" + path + "\": " + std::strerror(ok ? errno : error));
  }
}

void ReplaceFolder(const std::string& fresh, const std::string& target) {
  std::error_code error;
  const std::filesystem::path from = PathOf(fresh), to = PathOf(target);
  if (!std::filesystem::exists(to, error)) {
    std::filesystem::rename(from, to, error);
    if (error) throw idx::Error("Cannot rename the new folder to \"" + target + "\": " + error.message());
    return;
  }
  // Windows cannot exchange two folders: the old one steps aside first.
  const std::filesystem::path old = PathOf(target + ".old");
  // Any existing "<target>.old" is removed first, so the move aside has a free name.
  std::filesystem::remove_all(old, error);
  std::filesystem::rename(to, old, error);
  if (error) throw idx::Error("Cannot move \"" + target + "\" aside: " + error.message());
  std::filesystem::rename(from, to, error);
  if (error) {
    std::error_code back;
    std::filesystem::rename(old, to, back);
    throw idx::Error("Cannot rename the new folder to \"" + target + "\": " + error.message());
  }
  std::filesystem::remove_all(old, error);
}

}  // namespace catalog
