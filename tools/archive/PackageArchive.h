// PackageArchive: packs a driver package's folder (the folder that holds its
// .inf file) into the 7-Zip archive the server measures for it, for the
// catalog builder. The host's archive writer is in PackageArchiveLibarchive.cc
// (libarchive's 7-Zip writer, LZMA2) or, in a build without one, in
// PackageArchiveNone.cc, whose PackFolder only says so; the build picks one.
// Thread safety: safe to call from any thread. Two calls writing the same
// archive at once each leave a whole archive there; the last rename wins.
#pragma once

#include <string>
#include <vector>

#include "base/Env.h"

namespace catalog {

enum class PackOutcome { kWritten, kUnchanged };

// Packs every regular file under `folder`, recursively, into a 7-Zip
// archive at each of `archives`, creating their parent folders. Names inside
// the archive are relative to `folder`, UTF-8, with '/' separators, in byte
// order; each keeps its file's size and modification time. Symbolic links
// (to files or to folders) and other files that are not regular (FIFOs,
// sockets, devices) are skipped, and so are folders that hold no regular
// file: the archive holds file entries only.
//
// An archive that already holds exactly the folder's files (the same
// names, sizes and modification times, the times compared at the 100 ns
// the format keeps) is kept as it is: PackOutcome::kUnchanged for it. The
// check reads the archive's own entry list, so it needs no record beside
// it; an archive that cannot be read as 7-Zip is simply rewritten. A file
// changed without a change of size or modification time goes unnoticed.
//
// Any other archive gets PackOutcome::kWritten: it is written to a
// temporary name beside it ("<archive>.tmp-<pid>-<n>"), synced, and renamed
// into place (its folder synced too), so a reader sees the old archive or
// the new one, never a part. The folder is compressed at most once per
// call: every further archive is a copy, written the same way, of an
// archive already in place, an unchanged one if there is one. Files are read
// in pieces, never whole; while compressing, libarchive keeps the
// compressed stream in an unlinked file under TMPDIR (/tmp), which needs
// room for it.
//
// Throws idx::Error when the folder cannot be listed, a file cannot be read
// (or changes size while it is read) or its name is not UTF-8 (a FileError
// naming the file, with the system's reason), or an archive cannot be
// written (naming the archive); a temporary file is removed on failure, and
// the archive it would have replaced stays as it was. Archives written
// before the failure in the same call stay written.
// File reads (Open, Fstat, Read) and archive writes (Open, Write) go through
// `env`, so a test can fail them.
std::vector<PackOutcome> PackFolder(const std::string& folder, const std::vector<std::string>& archives,
                                    idx::Env& env = idx::Env::Default());

// False in a build without an archive writer (then PackFolder throws
// idx::Error "packing archives is not available in this build").
bool CanPackArchives();

}  // namespace catalog
