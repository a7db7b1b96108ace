// CatalogReloader: runs the catalogs' reload on a thread of its own, one at a
// time, whenever one is asked for. A request while a reload runs is kept:
// one more reload follows that one, however many requests came meanwhile,
// so the catalogs on disk after the last request are the ones loaded. A stop
// abandons the reload in progress rather than waiting for its end.
// Thread safety: Request and Abandon may be called from any thread; Stop
// and the destructor on the controlling thread (the main thread). `reload`
// runs on the reloader's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace shell {

class CatalogReloader {
 public:
  // `reload` does one whole reload and must not throw. Once `abandon`
  // reads true, it is to give the reload up as soon as it can (see
  // idx::LoadControl::cancel), serving nothing of it.
  explicit CatalogReloader(std::function<void(const std::atomic<bool>& abandon)> reload);
  // Stop, without waiting for anything else.
  ~CatalogReloader();
  CatalogReloader(const CatalogReloader&) = delete;
  CatalogReloader& operator=(const CatalogReloader&) = delete;

  // Starts a reload, or asks for one more after the one running. The thread
  // starts with the first request. Does nothing once stopped. Throws
  // std::system_error when no thread can be had.
  void Request();

  // The reload in progress is told to give up (its `abandon` reads true
  // from now on); a reload asked for after it is dropped, and so is every
  // later request. Returns at once.
  void Abandon();

  // Abandon, then returns when the thread has ended; `whileWaiting` (if
  // given) is called repeatedly on the calling thread until then, so it can
  // keep serving work the reload waits for.
  void Stop(const std::function<void()>& whileWaiting = {});

 private:
  void Run();

  const std::function<void(const std::atomic<bool>&)> reload_;
  std::atomic<bool> abandon_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  bool pending_ = false;   // guarded by mu_: a reload is to run
  bool stopping_ = false;  // guarded by mu_
  bool ended_ = false;     // guarded by mu_: the thread is done
  std::thread thread_;     // guarded by mu_
};

}  // namespace shell
