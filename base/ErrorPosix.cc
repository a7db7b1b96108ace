// The host's texts for errno values.
#include <cstring>

#include "base/Error.h"

namespace idx {

std::string SystemReason(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string reason = strerror_r(err, buf, sizeof buf);
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}

}  // namespace idx
