#include "index/PlatformCatalog.h"

#include <atomic>
#include <exception>

#include "index/TextRules.h"

namespace idx {

std::string PackageListFile(const std::string& key) { return "HwidsList_" + key + ".txt"; }
std::string IndexListFile(const std::string& key) { return "IndexList_" + key + ".txt"; }

Catalogs::Catalogs() {
  for (size_t i = 0; i < catalogs_.size(); ++i) catalogs_[i].key = FromUtf8(kPlatformKeys[i]);
}

std::string CatalogFilePath(const std::string& dir, const std::string& file) {
  if (dir.empty() || dir == ".") return file;
  return dir + (dir.back() == '/' ? "" : "/") + file;
}

namespace {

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
      try {
        if (control_.Cancelled()) throw LoadCancelled();
        const std::string key = kPlatformKeys[job / 2];
        if (job % 2 == 0) {
          packages_[job / 2] =
              LineStore::Load(CatalogFilePath(dir_, PackageListFile(key)), ansi_, env_, control_);
        } else {
          indexes_[job / 2] =
              HardwareIndex::Load(CatalogFilePath(dir_, IndexListFile(key)), ansi_, env_, control_);
        }
      } catch (...) {
        errors_[job] = std::current_exception();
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

  // After all work: moves the results into `catalogs` in job order up to
  // the first that failed, then throws its error.
  void Deliver(std::array<PlatformCatalog, 5>& catalogs) {
    for (size_t job = 0; job < kJobs; ++job) {
      if (errors_[job]) std::rethrow_exception(errors_[job]);
      if (job % 2 == 0) {
        catalogs[job / 2].packages = std::move(packages_[job / 2]);
      } else {
        catalogs[job / 2].index = std::move(indexes_[job / 2]);
      }
    }
  }

 private:
  static constexpr size_t kJobs = 10;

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
  // What was loaded goes with the loader.
  if (control.Cancelled()) throw LoadCancelled();
  loader.Deliver(catalogs_);
}

}  // namespace idx
