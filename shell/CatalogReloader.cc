#include "shell/CatalogReloader.h"

#include <chrono>

namespace shell {
namespace {

// How often a stop that waits for a reload calls its whileWaiting.
constexpr std::chrono::milliseconds kWaitSlice{5};

}  // namespace

CatalogReloader::CatalogReloader(std::function<void(const std::atomic<bool>&)> reload)
    : reload_(std::move(reload)) {}

CatalogReloader::~CatalogReloader() { Stop(); }

void CatalogReloader::Request() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  pending_ = true;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Run(); });
  } else {
    changed_.notify_all();
  }
}

void CatalogReloader::Abandon() {
  std::lock_guard lock(mu_);
  abandon_ = true;
  stopping_ = true;
  pending_ = false;
  changed_.notify_all();
}

void CatalogReloader::Stop(const std::function<void()>& whileWaiting) {
  Abandon();
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) return;
  if (whileWaiting) {
    while (!ended_) {
      changed_.wait_for(lock, kWaitSlice);
      lock.unlock();
      whileWaiting();
      lock.lock();
    }
  }
  // No request starts a thread once stopping_ is set, so thread_ stays as
  // it is while the lock is let go for the join.
  std::thread thread = std::move(thread_);
  lock.unlock();
  thread.join();
}

void CatalogReloader::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) break;
    pending_ = false;
    lock.unlock();
    reload_(abandon_);
    lock.lock();
  }
  ended_ = true;
  changed_.notify_all();
}

}  // namespace shell
