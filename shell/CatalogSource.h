// CatalogSource: where the served catalogs are. A plain folder holds the ten
// catalog files itself; a catalogs root holds one folder per generation and
// a pointer file `current` naming the generation to serve, which a roll-out
// replaces in one rename (indexcatalog deploy), so that a start or a reload
// loads a whole set, never files of two. The server records in a root what
// it serves and how its last load ended (`served-<pid>`), which is how a
// roll-out learns the server's verdict without asking it anything else.
// The first start after an install may make an empty folder a root, its
// first generation copied from example catalogs (SeedFrom), so that the files
// an operator rolls out later are never the installer's own.
// Thread safety: Resolve and the recording functions may be called from
// any thread; two recorders of one process must not run at once (the
// start and the reloads are serialized); SeedFrom runs at the start only,
// before anything else reads the folder.
#pragma once

#include <string>

namespace shell {

// The pointer's file name in a root, and the prefix of the served records.
inline constexpr const char* kCurrentPointer = "current";
inline constexpr const char* kServedPrefix = "served-";

class CatalogSource {
 public:
  // `dir` is the folder the catalogs are found in, "." for the working
  // directory.
  explicit CatalogSource(std::string dir) : dir_(std::move(dir)) {}

  struct Resolved {
    std::string folder;      // where the ten files are read from now
    std::string generation;  // the generation's name; empty for a plain folder
  };

  // The folder to load now: `dir` itself, or for a root the generation its
  // pointer names. Throws idx::Error naming the pointer when it cannot be
  // read, is empty or does not name a folder of the root.
  Resolved Resolve() const;

  // For a root (a generation served or refused), replaces `served-<pid>`
  // with the generation, `loaded` or `refused`, the time and the reason;
  // writes nothing for a plain folder. Failing to write is reported by the
  // return value (the caller logs it): serving goes on either way.
  bool RecordServed(const Resolved& resolved, bool loaded, const std::string& reason) const;
  // Removes this process's record (at the stop).
  void ForgetServed() const;

  // When `dir` is missing or holds neither a `current` pointer nor a
  // catalog file, makes it a catalogs root: the ten catalog files of `from`
  // copied into a new generation (gen-000001, or the first such name not
  // taken), then `current` written to name it. Returns that generation's
  // name, or "" when `dir` already held catalogs, which are left as they
  // are. The generation is copied into a hidden folder renamed into place
  // and the pointer is replaced by a rename, so a failure part way leaves
  // no pointer to a partial set. Throws idx::Error naming the file or
  // folder that could not be read or written.
  std::string SeedFrom(const std::string& from) const;

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace shell
