#include "index/PlatformCatalog.h"

#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <exception>
#include <vector>

#include "base/Error.h"
#include "base/FilePath.h"
#include "index/TextRules.h"

namespace idx {

std::string PackageListFile(const std::string& key) { return "HwidsList_" + key + ".txt"; }
std::string IndexListFile(const std::string& key) { return "IndexList_" + key + ".txt"; }

Catalogs::Catalogs() {
  for (size_t i = 0; i < catalogs_.size(); ++i) catalogs_[i].key = FromUtf8(kPlatformKeys[i]);
}

std::string CatalogFilePath(const std::string& dir, const std::string& file) {
  if (dir.empty() || dir == ".") return file;
  // A folder's full path may end in the host's separator ("C:\srv\").
  return dir + (dir.back() == '/' || dir.back() == kPathSeparator ? "" : "/") + file;
}

namespace {

// How many times a key's two files are loaded before files that keep
// changing fail the load.
constexpr int kLoadsPerKey = 4;

// The piece an index is read in when it is hashed after its load.
constexpr size_t kHashReadBytes = size_t{512} << 10;

// The ten catalog files as jobs in their fixed order: job 2i is the package
// list of key i, job 2i + 1 its index. Two threads take jobs in that order;
// a job after one that has failed is not started, its result would be
// dropped anyway.
class CatalogLoader {
 public:
  CatalogLoader(const std::string& dir, const CodePage& ansi, Env& env, const LoadControl& control)
      : dir_(dir), ansi_(ansi), env_(env), control_(control) {}

  // Runs jobs on the calling thread until none is left. Never throws: a
  // job's error is kept for Deliver.
  void Work() noexcept {
    for (;;) {
      const size_t job = next_.fetch_add(1);
      if (job >= kJobs) return;
      if (job > firstFailed_.load()) continue;
      if (!Run(job)) {
        size_t failed = firstFailed_.load();
        while (job < failed && !firstFailed_.compare_exchange_weak(failed, job)) {
        }
      }
    }
  }

  static void* HelperMain(void* loader) {
    static_cast<CatalogLoader*>(loader)->Work();
    return nullptr;
  }

  // After all work, on one thread: makes each key's two files one
  // generation. The index refers to the package list's lines by number, so
  // an index read with a package list of another generation would name the
  // wrong packages: when either file of a key has changed since it was
  // opened (another file renamed in its place, or written to), both are
  // loaded again, up to kLoadsPerKey loads in all; files that still change
  // then fail the load with an error naming the one that changed. Keys
  // from the first that failed on are left as they are.
  void Settle() {
    for (size_t key = 0; key < 5 && 2 * key + 1 < firstFailed_.load(); ++key) {
      for (int loads = 1;; ++loads) {
        size_t changed = ChangedJob(key);
        if (changed == kJobs && !indexHashed_[key] && !HashIndexAgain(key)) changed = 2 * key + 1;
        if (changed == kJobs) break;
        if (loads == kLoadsPerKey) {
          try {
            ThrowCannotOpen(FullPath(PathOf(changed)),
                            "The file changed during each of " + std::to_string(kLoadsPerKey) + " loads");
          } catch (...) {
            errors_[changed] = std::current_exception();
          }
          firstFailed_ = changed;
          return;
        }
        for (const size_t job : {2 * key, 2 * key + 1}) {
          if (!Run(job)) {
            firstFailed_ = job;
            return;
          }
        }
      }
    }
  }

  // After all work: moves the results into `catalogs` in job order up to
  // the first that failed, then throws its error.
  void Deliver(std::array<PlatformCatalog, 5>& catalogs) {
    for (size_t job = 0; job < kJobs; ++job) {
      if (errors_[job]) std::rethrow_exception(errors_[job]);
      if (job % 2 == 0) {
        catalogs[job / 2].packages = std::move(packages_[job / 2]);
      } else {
        catalogs[job / 2].index = std::move(indexes_[job / 2]);
        catalogs[job / 2].sha256 = digests_[job / 2].FinalHex();
      }
    }
  }

 private:
  static constexpr size_t kJobs = 10;

  std::string PathOf(size_t job) const {
    const std::string key = kPlatformKeys[job / 2];
    return CatalogFilePath(dir_, job % 2 == 0 ? PackageListFile(key) : IndexListFile(key));
  }

  // Loads the file of `job` into its slot, or keeps its error there; true
  // when it loaded. Never throws.
  bool Run(size_t job) noexcept {
    LoadControl control = control_;
    control.opened = &opened_[job];
    const size_t key = job / 2;
    if (job % 2 == 0) {
      digests_[key] = Sha256();
      control.digest = &digests_[key];
    } else if (packagesHashed_[key].load(std::memory_order_acquire)) {
      // The package list's hash is complete: the index's bytes follow it
      // as they are read.
      control.digest = &digests_[key];
    }
    try {
      if (control.Cancelled()) throw LoadCancelled();
      if (job % 2 == 0) {
        packages_[job / 2] = LineStore::Load(PathOf(job), ansi_, env_, control);
      } else {
        indexes_[job / 2] = HardwareIndex::Load(PathOf(job), ansi_, env_, control);
        indexHashed_[key] = control.digest != nullptr;
      }
      if (job % 2 == 0) packagesHashed_[key].store(true, std::memory_order_release);
      errors_[job] = nullptr;
      return true;
    } catch (...) {
      errors_[job] = std::current_exception();
      return false;
    }
  }

  // Hashes the index of `key` after its package list, reading it once more
  // through a descriptor of its own. False when the file is no longer the
  // one loaded or cannot be read: the key is to be loaded again (which says
  // why, if it fails).
  bool HashIndexAgain(size_t key) {
    const size_t job = 2 * key + 1;
    const std::string path = PathOf(job);
    UniqueFd fd(env_.Open(path.c_str(), O_RDONLY | kOpenNoWait));  // as the load opened it
    struct stat st {};
    if (!fd.Valid() || env_.Fstat(fd.Get(), &st) != 0 || IdentityOf(st) != opened_[job]) return false;
    std::vector<char> piece(kHashReadBytes);
    for (;;) {
      if (control_.Cancelled()) return true;  // nothing of the load is kept
      const ssize_t got = env_.Read(fd.Get(), piece.data(), piece.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) break;
      digests_[key].Update(piece.data(), static_cast<size_t>(got));
    }
    indexHashed_[key] = true;
    return true;
  }

  // The first job of `key` whose file is no longer the one it loaded, as
  // it was when opened; kJobs when both are. A name that cannot be looked
  // at has changed too: loading it again tells why.
  size_t ChangedJob(size_t key) {
    for (const size_t job : {2 * key, 2 * key + 1}) {
      struct stat st {};
      if (env_.Stat(PathOf(job).c_str(), &st) != 0 || IdentityOf(st) != opened_[job]) return job;
    }
    return kJobs;
  }

  const std::string& dir_;
  const CodePage& ansi_;
  Env& env_;
  const LoadControl& control_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> firstFailed_{kJobs};
  // Each job's slots are written by the one thread that ran it and read
  // after both threads are done.
  std::array<LineStore, 5> packages_;
  std::array<HardwareIndex, 5> indexes_;
  std::array<FileIdentity, kJobs> opened_;  // each file as it was opened
  // Per key: the hash of its package list, then of its index when
  // indexHashed_ says so. packagesHashed_ tells the index's job that the
  // package list's part is complete (written by the package list's job).
  std::array<Sha256, 5> digests_;
  std::array<std::atomic<bool>, 5> packagesHashed_{};
  std::array<bool, 5> indexHashed_{};  // written by the index's job (then read after both threads are done)
  std::array<std::exception_ptr, kJobs> errors_;
};

}  // namespace

void Catalogs::LoadAll(const std::string& dir, const CodePage& ansi, Env& env, const LoadControl& control) {
  CatalogLoader loader(dir, ansi, env, control);
  // A second thread loads beside this one; without it (no thread to be
  // had) this thread loads everything alone.
  pthread_t helper;
  const bool helped = env.CreateThread(&helper, nullptr, &CatalogLoader::HelperMain, &loader) == 0;
  loader.Work();
  if (helped) pthread_join(helper, nullptr);
  loader.Settle();
  // What was loaded goes with the loader.
  if (control.Cancelled()) throw LoadCancelled();
  loader.Deliver(catalogs_);
}

}  // namespace idx
