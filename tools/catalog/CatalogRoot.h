// CatalogRoot: a folder of catalog generations and the pointer that names
// the one the server serves. The layout is shared with the server, which
// reads it at start and at every reload:
//
//   ROOT/gen-NNNNNN/     a generation: the ten catalog files, never changed
//                        once named so. Six digits; a new generation is one
//                        more than the highest present (gen-000001 first).
//   ROOT/current         the pointer: one line, the name of the generation
//                        served ("gen-000007\n"). A plain file, so that a
//                        root works the same on Windows. It is replaced in
//                        one step: written to ROOT/.current.tmp-<pid>,
//                        synced, renamed over current, ROOT synced. A folder
//                        without it is no catalogs root: the server serves
//                        the folder's own ten files.
//   ROOT/served-<pid>    written by the server process <pid> (temporary name
//                        and rename) after its start's load and after each
//                        reload attempt, removed when it stops:
//                        generation=<name>, result=loaded|refused,
//                        time=<unix seconds, with a fraction>, reason=<one
//                        line, empty when loaded>. A refused set leaves the
//                        old one serving.
//   ROOT/.deploy.lock    held by the one deploy or rollback at work on ROOT.
//   ROOT/.gen-NNNNNN.tmp a generation being copied; renamed when complete.
//
// Thread safety: the functions are pure; a CatalogRoot holds only its path
// and may be used from any thread, but changes to one root are for the
// holder of its DeployLock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalog {

inline constexpr uint32_t kMaxGeneration = 999999;

// "gen-000007" for 7. REQUIRES: 1 <= number <= kMaxGeneration.
std::string GenerationName(uint32_t number);
// 7 for "gen-000007"; nothing for any other name (other than six digits,
// "gen-000000", a temporary ".gen-...").
std::optional<uint32_t> GenerationNumber(std::string_view name);

// The generation a pointer file's bytes name: one generation's name, then
// LF, CR LF or nothing. Throws idx::Error naming `path` and quoting what is
// there otherwise.
uint32_t ParsePointer(std::string_view bytes, const std::string& path);

// One more than the highest of `present` (any order), 1 when none. Throws
// idx::Error when kMaxGeneration is taken.
uint32_t NextGeneration(const std::vector<uint32_t>& present);
// The highest of `present` below `current`; nothing when there is none.
std::optional<uint32_t> PreviousGeneration(const std::vector<uint32_t>& present, uint32_t current);
// The generations to remove so that `keep` remain, oldest first; `current`
// and the one before it are never among them, so at least those two stay.
std::vector<uint32_t> GenerationsToPrune(const std::vector<uint32_t>& present, uint32_t current, size_t keep);

// The folder whose catalogs `dir` serves: for a catalogs root (a folder
// with a pointer), its current generation, ROOT/gen-NNNNNN; for any other
// folder, `dir` itself. Throws what CatalogRoot::Current throws.
std::string ServedFolder(const std::string& dir);

// A server's served-<pid> file.
struct ServedState {
  std::string generation;
  bool loaded = false;  // result=loaded; false: result=refused
  double time = 0;      // unix seconds
  std::string reason;   // empty when loaded

  friend bool operator==(const ServedState&, const ServedState&) = default;
};
// The state in a served-<pid> file's text; nothing when a field is missing
// or malformed. Lines of other names are ignored.
std::optional<ServedState> ParseServed(std::string_view text);

class CatalogRoot {
 public:
  // `path` is the root folder as the operator named it; messages show it so.
  explicit CatalogRoot(std::string path);

  const std::string& Path() const { return path_; }
  // ROOT/<name>.
  std::string PathOf(std::string_view name) const;

  // The generation folders present, ascending. Throws idx::Error when ROOT
  // cannot be read.
  std::vector<uint32_t> Generations() const;
  // The generation ROOT/current names; nothing when there is no pointer.
  // Throws idx::Error naming ROOT/current when it cannot be read, is damaged
  // or names a generation that is not there.
  std::optional<uint32_t> Current() const;
  // Replaces the pointer in one step (see above) by one naming `generation`.
  void PointTo(uint32_t generation) const;
  // Removes the pointer: ROOT is a plain catalog folder again.
  void RemovePointer() const;

  // The ten catalog files of `from` copied into the new generation `number`,
  // through ROOT/.gen-NNNNNN.tmp, each file synced, then renamed to its name.
  // Throws idx::Error naming the file; ROOT then holds no part of it.
  void AddGeneration(const std::string& from, uint32_t number) const;
  // Removes generation `number` with everything in it.
  void RemoveGeneration(uint32_t number) const;
  // Removes what an interrupted deploy left: .gen-*.tmp folders and
  // .current.tmp-* files. REQUIRES: the caller holds the root's lock.
  void RemoveLeftovers() const;

  // What the server `pid` last wrote to ROOT/served-<pid>; nothing when the
  // file is not there (or not readable as one).
  std::optional<ServedState> Served(uint64_t pid) const;

 private:
  std::string path_;
};

}  // namespace catalog
