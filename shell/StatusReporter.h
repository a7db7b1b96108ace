// StatusReporter: keeps the status line the service manager shows for the
// server (`systemctl status`) up to date. A thread of its own asks for the
// text every kInterval, and at once after Poke, and sends it when it has
// changed since the last one sent, so an idle server sends nothing and a
// busy one at most one line per interval besides the pokes.
// Thread safety: Poke may be called from any thread; construction and
// destruction on one controlling thread. `text` and `send` run on the
// reporter's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/Mutex.h"

namespace shell {

class StatusReporter {
 public:
  static constexpr std::chrono::seconds kInterval{2};

  // `last` is the line already sent (with the readiness notice); the
  // thread starts at once. Throws std::system_error when no thread can be
  // had.
  StatusReporter(std::function<std::string()> text, std::function<void(const std::string&)> send,
                 std::string last);
  // Ends and joins the thread; nothing is sent after it returns.
  ~StatusReporter();
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  // Something the status shows has changed: send it now rather than at the
  // next interval.
  void Poke();

 private:
  void Run();

  const std::function<std::string()> text_;
  const std::function<void(const std::string&)> send_;
  std::string last_;  // reporter's thread only, after construction
  idx::Mutex mu_;
  std::condition_variable_any wake_;
  bool poked_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace shell
