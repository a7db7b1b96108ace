// FolderPublish: writing a set of files so that readers see the old set or
// the new one, never a mix: files written and synced into a fresh folder,
// which then takes the target's place.
// Thread safety: free functions; two publishers of one target must not run
// at once (the caller's lock, if it needs one).
#pragma once

#include <string>
#include <string_view>

namespace catalog {

// Writes `bytes` to a new file `path` and syncs it to disk. Throws
// idx::Error naming the file and the reason.
void WriteFileSynced(const std::string& path, std::string_view bytes);

// Puts folder `fresh` in the place of `target`: at once where the host can
// exchange two folders (Linux), else by moving the old one aside first; the
// old content is then removed. A target that does not exist is simply
// created by the rename. Throws idx::Error naming the folder and the reason;
// `target` is then as it was.
void ReplaceFolder(const std::string& fresh, const std::string& target);

}  // namespace catalog
