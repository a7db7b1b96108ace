// LocalTime: the broken-down local time of a moment, as every time stamp the
// server writes (log names, refusal lines, the status line) reads it.
// Thread safety: any thread; the time zone is read as the C library reads it.
#pragma once

#include <ctime>

namespace idx {

// `t` in the local time zone.
std::tm LocalTime(std::time_t t);

}  // namespace idx
