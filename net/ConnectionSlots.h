// ConnectionSlots: the connections that several servers of one process may
// hold together, so that both services cannot take every descriptor the
// process has between them: what is left over stays free for catalog files
// and uploads.
// Thread safety: any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace net {

class ConnectionSlots {
 public:
  explicit ConnectionSlots(size_t limit) : limit_(limit) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Takes a slot; false, nothing taken, when all are held.
  bool Take() {
    size_t held = held_.load();
    do {
      if (held >= limit_) return false;
    } while (!held_.compare_exchange_weak(held, held + 1));
    return true;
  }
  // Gives back a slot that Take gave.
  void Give() { held_.fetch_sub(1); }

  size_t Limit() const { return limit_; }
  size_t Held() const { return held_.load(); }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

}  // namespace net
