// RequestMemoryBudget: the memory that the requests in flight on one server
// may hold together, so that many large requests at once cannot exhaust the
// machine. A request takes its share through a Reservation as it reads,
// bounded also by a cap of its own, and gives the share back when its run
// ends.
// Thread safety: Reserve, Release and InUse may be called from any thread;
// a Reservation belongs to the one thread that serves its request.
#pragma once

#include <atomic>
#include <cstddef>

namespace net {

class RequestMemoryBudget {
 public:
  explicit RequestMemoryBudget(size_t limit) : limit_(limit) {}
  RequestMemoryBudget(const RequestMemoryBudget&) = delete;
  RequestMemoryBudget& operator=(const RequestMemoryBudget&) = delete;

  // Takes `bytes` from the budget. False, and nothing taken, when fewer are
  // left.
  bool Reserve(size_t bytes);
  // Gives back bytes taken by Reserve. REQUIRES: bytes <= InUse().
  void Release(size_t bytes);

  size_t Limit() const { return limit_; }
  size_t InUse() const { return inUse_.load(); }

  // What one request holds: at most `cap` bytes, all of them taken from the
  // budget, and all given back when the reservation is destroyed.
  class Reservation {
   public:
    // `budget` must outlive the reservation.
    Reservation(RequestMemoryBudget& budget, size_t cap) : budget_(budget), cap_(cap) {}
    ~Reservation() { budget_.Release(held_); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    // Adds `bytes` to what the request holds. Throws idx::Error, and adds
    // nothing, when the request would hold more than its cap ("Request too
    // large") or the budget has not that much left ("Too much request
    // memory in use").
    void Grow(size_t bytes);
    size_t Held() const { return held_; }

   private:
    RequestMemoryBudget& budget_;
    const size_t cap_;
    size_t held_ = 0;
  };

 private:
  const size_t limit_;
  std::atomic<size_t> inUse_{0};
};

}  // namespace net
