// CaptureSink: where the query service shows every query it is about to
// answer, for a capture of real queries (--capture) that a tool answers
// again from other catalogs before they are served.
// Thread safety: implementations must accept calls from any thread and
// return at once (they run on the connection's loop); the request is valid
// only during the call.
#pragma once

#include "index/TextList.h"

namespace net {

class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // A query read whole, before it is answered: its key line, then its
  // device lines, as decoded from the wire. Throws nothing.
  virtual void Query(const idx::TextList& request) noexcept = 0;
};

}  // namespace net
