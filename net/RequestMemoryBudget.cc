#include "net/RequestMemoryBudget.h"

#include <cassert>

#include "base/Error.h"

namespace net {

bool RequestMemoryBudget::Reserve(size_t bytes) {
  size_t used = inUse_.load();
  do {
    if (bytes > limit_ - used) return false;
  } while (!inUse_.compare_exchange_weak(used, used + bytes));
  return true;
}

void RequestMemoryBudget::Release(size_t bytes) {
  [[maybe_unused]] const size_t before = inUse_.fetch_sub(bytes);
  assert(bytes <= before);
}

void RequestMemoryBudget::Reservation::Grow(size_t bytes) {
  if (bytes > cap_ - held_) throw idx::Error("Request too large");
  if (!budget_.Reserve(bytes)) throw idx::Error("Too much request memory in use");
  held_ += bytes;
}

}  // namespace net
