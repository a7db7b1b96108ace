// RootFiles: the operating system's part of a catalogs root (CatalogRoot):
// a file copied and synced, a file put in another's place in one step, a
// folder's entries synced, and DeployLock, the lock that lets one deploy or
// rollback at a time work on a root. RootFilesPosix.cc and RootFilesWin.cc
// hold the host's calls; the build picks one.
// Paths are UTF-8 on every host. Every function throws idx::Error naming
// the path concerned and the system's reason.
// Thread safety: the functions may be called from any thread; a DeployLock
// belongs to the thread that made it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace catalog {

// Copies the regular file `from` to the new file `to` (which must not
// exist), readable by every user (mode 0644), and syncs it to disk.
void CopyFileSynced(const std::string& from, const std::string& to);

// Gives `from` the name `to`, replacing the file `to` in one step: a reader
// of `to` sees the old file or the new one, never neither. Syncs the folder
// of `to` afterwards, so the new name survives a crash.
void RenameOver(const std::string& from, const std::string& to);

// Makes the folder `path` (its parent must exist), readable by every user.
void MakeFolder(const std::string& path);

// Syncs the entries of folder `path` (new names, renames) to disk; best
// effort where the host has no such call (Windows syncs metadata itself).
void SyncFolder(const std::string& path);

// Holds an exclusive lock on the file `path` (created when missing, never
// removed) while it lives: flock(2) on Linux, which NFS carries as a lock on
// the server, and LockFileEx on Windows. The lock goes when the object goes
// or the process ends, however it ends.
class DeployLock {
 public:
  // Tries for up to `wait`, then throws idx::Error "another deploy holds
  // <path>".
  DeployLock(const std::string& path, std::chrono::milliseconds wait);
  ~DeployLock();
  DeployLock(const DeployLock&) = delete;
  DeployLock& operator=(const DeployLock&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace catalog
