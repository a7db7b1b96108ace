#include "shell/StatusReporter.h"

namespace shell {

StatusReporter::StatusReporter(std::function<std::string()> text,
                               std::function<void(const std::string&)> send, std::string last)
    : text_(std::move(text)), send_(std::move(send)), last_(std::move(last)), thread_([this] { Run(); }) {}

StatusReporter::~StatusReporter() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void StatusReporter::Poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  wake_.notify_one();
}

void StatusReporter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, kInterval, [this] { return poked_ || ending_; });
    if (ending_) return;
    poked_ = false;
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
