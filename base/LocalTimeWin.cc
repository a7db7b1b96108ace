/*
 * Breaks t into local time with localtime_s, whose output comes first.
 */
#include "base/LocalTime.h"

namespace idx {

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  ::localtime_s(&local, &t);
  return local;
}

}  // namespace idx
