/*
 * The constructor starts Run on thread_, declared last so it starts after text_, send_ and last_
 * exist. Poke and the destructor set a flag under mu_ and notify wake_, and Run sends whatever
 * text_ returns when it differs from last_.
 */
#include "shell/StatusReporter.h"

namespace shell {

StatusReporter::StatusReporter(std::function<std::string()> text,
                               std::function<void(const std::string&)> send, std::string last)
    : text_(std::move(text)), send_(std::move(send)), last_(std::move(last)), thread_([this] { Run(); }) {}

StatusReporter::~StatusReporter() {
  {
    idx::MutexLock lock(mu_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void StatusReporter::Poke() {
  {
    idx::MutexLock lock(mu_);
    poked_ = true;
  }
  wake_.notify_one();
}

void StatusReporter::Run() {
  idx::MutexLock lock(mu_);
  for (;;) {
    // The predicate runs with mu_ held, which the analysis cannot see through
    // the wait.
    wake_.wait_for(lock, kInterval, [this]() REQUIRES(mu_) { return poked_ || ending_; });
    if (ending_) return;
    poked_ = false;
    // mu_ is released while text_ and send_ run, so a slow send never holds up Poke or the
    // destructor.
    lock.unlock();
    std::string now = text_();
    if (now != last_) {
      send_(now);
      last_ = std::move(now);
    }
    lock.lock();
  }
}

}  // namespace shell
