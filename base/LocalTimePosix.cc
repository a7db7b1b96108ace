/*
 * Converts a moment to local time with the reentrant localtime_r.
 */
#include "base/LocalTime.h"

namespace idx {

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

}  // namespace idx
