/*
 * Reads and changes a folder of numbered catalog generations and the one-line pointer file naming
 * the served one. The free functions hold the naming and numbering rules (name to number and back,
 * next, previous, which to prune) and parse the pointer and the server's served-<pid> file without
 * touching the disk; CatalogRoot applies them to its folder. A new generation is copied under a
 * dot-prefixed temporary name and renamed into place only when complete, and the pointer is
 * replaced by renaming a temporary file over it, so readers see either the old state or the new
 * one. RemoveLeftovers clears the temporaries an interrupted run left behind.
 */
#include "tools/catalog/CatalogRoot.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/Error.h"
#include "base/Process.h"
#include "index/PlatformCatalog.h"
#include "tools/catalog/FolderPublish.h"
#include "tools/catalog/RootFiles.h"

namespace catalog {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPrefix = "gen-";
constexpr size_t kDigits = 6;
constexpr size_t kMostPointerBytes = 64;  // a pointer longer than this is no pointer
constexpr size_t kMostServedBytes = 64 * 1024;

// The UTF-8 bytes are passed as char8_t so the path is read as UTF-8 whatever the platform's
// narrow encoding is; Utf8 converts back the same way for names that GenerationNumber parses and
// messages show.
fs::path FsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Up to `most` bytes of the file `path`; nothing when it is not there.
// Throws idx::Error when it is there but cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t most) {
  std::error_code error;
  // fs::exists reports a failed lookup through `error` besides returning false, so a missing file
  // (nothing) and an unreadable one (throw) are told apart.
  if (!fs::exists(FsPath(path), error)) {
    if (error) throw idx::Error("Cannot read \"" + path + "\": " + error.message());
    return std::nullopt;
  }
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) throw idx::Error("Cannot read \"" + path + "\"");
  std::string bytes(most + 1, '\0');
  // One read fills the buffer and the string is cut to what gcount says arrived; reaching end of
  // file early sets only failbit, which is not treated as an error, while badbit is.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw idx::Error("Cannot read \"" + path + "\"");
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// `text` with C-style escapes for anything but printable ASCII, for quoting
// a damaged file.
std::string Quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Quote and backslash are escaped too, so the quoted text cannot be mistaken for its closing
    // quote or an escape; a NUL shows as \x00 and a newline as \n.
    if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : hex;
    }
  }
  return out + "'";
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string GenerationName(uint32_t number) {
  char name[16];
  std::snprintf(name, sizeof name, "gen-%06u", static_cast<unsigned>(number));
  return name;
}

std::optional<uint32_t> GenerationNumber(std::string_view name) {
  // Exactly ten characters: "gen-000042" gives 42, while "gen-42", "gen-0000042" and "gen-00004a"
  // give nothing.
  if (name.size() != kPrefix.size() + kDigits || !StartsWith(name, kPrefix)) return std::nullopt;
  uint32_t number = 0;
  for (const char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    // Six decimal digits reach at most 999999, so the number cannot overflow uint32_t.
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  // gen-000000 is no generation; numbering starts at 1.
  if (number == 0) return std::nullopt;
  return number;
}

uint32_t ParsePointer(std::string_view bytes, const std::string& path) {
  std::string_view name = bytes;
  // Only one line ending is removed: "gen-000007\r\n" gives 7, but "gen-000007\n\n" still ends in
  // LF after stripping and fails the length test.
  if (name.ends_with("\r\n")) {
    name.remove_suffix(2);
  } else if (name.ends_with('\n')) {
    name.remove_suffix(1);
  }
  const std::optional<uint32_t> number = GenerationNumber(name);
  if (!number) {
    // The message quotes at most the first kMostPointerBytes bytes of what was read, escaped,
    // including any line ending.
    throw idx::Error(path + " is damaged: it holds " + Quoted(bytes.substr(0, kMostPointerBytes)) +
                     ", not one line naming a generation (gen-NNNNNN)");
  }
  return *number;
}

uint32_t NextGeneration(const std::vector<uint32_t>& present) {
  // Example: {3, 7, 5} gives 8; an empty root gives 1.
  const uint32_t highest = present.empty() ? 0 : *std::max_element(present.begin(), present.end());
  if (highest >= kMaxGeneration) {
    throw idx::Error("no generation number is left after " + GenerationName(highest) +
                     "; move the generations to a new root");
  }
  return highest + 1;
}

std::optional<uint32_t> PreviousGeneration(const std::vector<uint32_t>& present, uint32_t current) {
  std::optional<uint32_t> previous;
  // One pass that accepts any order and duplicates. Example: {2, 9, 5} with current 9 gives 5;
  // with current 2, nothing.
  for (const uint32_t g : present) {
    if (g < current && (!previous || g > *previous)) previous = g;
  }
  return previous;
}

std::vector<uint32_t> GenerationsToPrune(const std::vector<uint32_t>& present, uint32_t current,
                                         size_t keep) {
  std::vector<uint32_t> sorted = present;
  std::sort(sorted.begin(), sorted.end());
  // Deduplicated so that `left` counts distinct generations.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const std::optional<uint32_t> previous = PreviousGeneration(sorted, current);
  std::vector<uint32_t> prune;
  size_t left = sorted.size();
  // Oldest first, stopping once only `keep` remain; current and its predecessor are skipped but
  // still counted in `left`. Example: {1, 2, 3, 4, 5}, current 5, keep 2: previous is 4, so 1, 2
  // and 3 go. With keep 0 the same three go, since 4 and 5 are never removed.
  for (const uint32_t g : sorted) {
    if (left <= keep) break;
    if (g == current || g == previous) continue;
    prune.push_back(g);
    --left;
  }
  return prune;
}

std::optional<ServedState> ParseServed(std::string_view text) {
  ServedState state;
  bool haveGeneration = false, haveResult = false, haveTime = false;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // Lines are split at LF and a CR before it is dropped, so a CR LF file parses the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The key ends at the first '=', so a reason may itself hold '='. A key given twice keeps its
    // last value.
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "generation") {
      state.generation = value;
      haveGeneration = true;
    } else if (key == "result") {
      // A result other than the two words makes the whole file unusable, not just that line.
      if (value != "loaded" && value != "refused") return std::nullopt;
      state.loaded = value == "loaded";
      haveResult = true;
    } else if (key == "time") {
      // The C locale's number, whatever the process's locale says.
      std::istringstream number(value);
      number.imbue(std::locale::classic());
      // The value must be one number and nothing more: "1700.5" is read, while "1700.5s" or an
      // empty value fails.
      if (!(number >> state.time) || !number.eof()) return std::nullopt;
      haveTime = true;
    } else if (key == "reason") {
      state.reason = value;
    }
  }
  // reason may be absent; generation, result and time are required.
  if (!haveGeneration || !haveResult || !haveTime) return std::nullopt;
  return state;
}

CatalogRoot::CatalogRoot(std::string path) : path_(std::move(path)) {}

std::string CatalogRoot::PathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

std::vector<uint32_t> CatalogRoot::Generations() const {
  std::vector<uint32_t> present;
  std::error_code error;
  fs::directory_iterator it(FsPath(path_), error), end;
  // increment(error) ends the loop at the first listing error, which is thrown after the loop.
  for (; !error && it != end; it.increment(error)) {
    const std::optional<uint32_t> number = GenerationNumber(Utf8(it->path().filename()));
    std::error_code typeError;
    // The type error is not checked: an entry whose type cannot be read is left out instead of
    // failing the listing.
    if (number && it->is_directory(typeError)) present.push_back(*number);
  }
  if (error) throw idx::Error("Cannot list the catalogs root \"" + path_ + "\": " + error.message());
  // Directory order is unspecified, so the numbers are sorted before they are returned.
  std::sort(present.begin(), present.end());
  return present;
}

std::optional<uint32_t> CatalogRoot::Current() const {
  const std::string pointer = PathOf("current");
  const std::optional<std::string> bytes = ReadSmallFile(pointer, kMostPointerBytes);
  if (!bytes) return std::nullopt;
  const uint32_t current = ParsePointer(*bytes, pointer);
  std::error_code error;
  // A pointer naming a generation folder that is not there is reported as damage instead of being
  // returned; an is_directory error also counts as not a folder.
  if (!fs::is_directory(FsPath(PathOf(GenerationName(current))), error)) {
    throw idx::Error(pointer + " names " + GenerationName(current) + ", which is not a folder in " + path_);
  }
  return current;
}

std::string ServedFolder(const std::string& dir) {
  const CatalogRoot root(dir);
  const std::optional<uint32_t> current = root.Current();
  // Without a pointer the folder itself is served.
  return current ? root.PathOf(GenerationName(*current)) : dir;
}

void CatalogRoot::PointTo(uint32_t generation) const {
  // The temporary name carries this process's id, so two processes writing at once do not share
  // one file; a stale file of that name is removed first.
  const std::string temporary = PathOf(".current.tmp-" + std::to_string(idx::ThisProcessId()));
  std::error_code ignored;
  fs::remove(FsPath(temporary), ignored);
  WriteFileSynced(temporary, GenerationName(generation) + "\n");
  // Readable by the server, which may run as another user, whatever the
  // umask.
  fs::permissions(
      FsPath(temporary),
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
      ignored);
  try {
    // The rename replaces `current` in one step, so a reader sees either the old name or the new
    // one; on failure the temporary is removed and the error passes on.
    RenameOver(temporary, PathOf("current"));
  } catch (...) {
    fs::remove(FsPath(temporary), ignored);
    throw;
  }
}

void CatalogRoot::RemovePointer() const {
  std::error_code error;
  // std::filesystem::remove reports no error when the file is missing, so removing an absent
  // pointer succeeds.
  fs::remove(FsPath(PathOf("current")), error);
  if (error) throw idx::Error("Cannot remove \"" + PathOf("current") + "\": " + error.message());
  SyncFolder(path_);
}

void CatalogRoot::AddGeneration(const std::string& from, uint32_t number) const {
  const std::string name = GenerationName(number);
  const std::string temporary = PathOf("." + name + ".tmp");
  std::error_code ignored;
  // A temporary folder of the same name, left by an earlier run, is cleared before copying.
  fs::remove_all(FsPath(temporary), ignored);
  try {
    MakeFolder(temporary);
    // Each platform key contributes its package list file and its index list file.
    for (const char* key : idx::kPlatformKeys) {
      for (const std::string& file : {idx::PackageListFile(key), idx::IndexListFile(key)}) {
        CopyFileSynced(from + "/" + file, temporary + "/" + file);
      }
    }
    SyncFolder(temporary);
    std::error_code error;
    // The rename follows every copy and the folder sync, so a gen-NNNNNN name never names a
    // partial copy; any failure up to and including it removes the temporary.
    fs::rename(FsPath(temporary), FsPath(PathOf(name)), error);
    if (error)
      throw idx::Error("Cannot rename \"" + temporary + "\" to \"" + PathOf(name) + "\": " + error.message());
    SyncFolder(path_);
  } catch (...) {
    fs::remove_all(FsPath(temporary), ignored);
    throw;
  }
}

void CatalogRoot::RemoveGeneration(uint32_t number) const {
  const std::string folder = PathOf(GenerationName(number));
  std::error_code error;
  fs::remove_all(FsPath(folder), error);
  if (error) throw idx::Error("Cannot remove \"" + folder + "\": " + error.message());
}

void CatalogRoot::RemoveLeftovers() const {
  std::vector<fs::path> leftovers;
  std::error_code error;
  fs::directory_iterator it(FsPath(path_), error), end;
  for (; !error && it != end; it.increment(error)) {
    const std::string name = Utf8(it->path().filename());
    const bool copy = StartsWith(name, ".gen-") && name.ends_with(".tmp");
    // Entries are gathered first and removed after the listing, so the folder does not change
    // while it is iterated; removal errors are not reported.
    if (copy || StartsWith(name, ".current.tmp-")) leftovers.push_back(it->path());
  }
  for (const fs::path& p : leftovers) fs::remove_all(p, error);
}

std::optional<ServedState> CatalogRoot::Served(uint64_t pid) const {
  std::optional<std::string> text;
  try {
    text = ReadSmallFile(PathOf("served-" + std::to_string(pid)), kMostServedBytes);
  } catch (const idx::Error&) {
    return std::nullopt;  // being replaced, or not readable yet: asked again
  }
  // A missing file gives nothing, and so does a file ParseServed rejects.
  if (!text) return std::nullopt;
  return ParseServed(*text);
}

}  // namespace catalog
