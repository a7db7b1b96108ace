#include "index/Error.h"

#include <cstring>

namespace idx {

void ThrowListIndexError(long long index) {
  throw Error("List index out of bounds (" + std::to_string(index) + ")");
}

void ThrowNoMapping() {
  throw Error("No mapping for the Unicode character exists in the target multi-byte code page");
}

std::string SystemReason(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string reason = strerror_r(err, buf, sizeof buf);
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}

void ThrowCannotOpen(const std::string& fullPath, int err) { ThrowCannotOpen(fullPath, SystemReason(err)); }

void ThrowCannotOpen(const std::string& fullPath, const std::string& reason) {
  throw Error("Cannot open file \"" + fullPath + "\". " + reason);
}

}  // namespace idx
