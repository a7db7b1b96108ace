// ConsoleSink: where a service shows what it does to the operator. One call
// shows one block of lines, unbroken and in order.
// Thread safety: implementations must accept calls from any thread.
#pragma once

#include "index/TextList.h"

namespace net {

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Returns when the lines are shown.
  virtual void Append(const idx::TextList& lines) = 0;
};

}  // namespace net
