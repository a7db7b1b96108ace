#include "base/Error.h"

namespace idx {

void ThrowListIndexError(long long index) {
  throw Error("List index out of bounds (" + std::to_string(index) + ")");
}

void ThrowNoMapping() {
  throw Error("No mapping for the Unicode character exists in the target multi-byte code page");
}

Error PosixError(const std::string& context, int err) { return Error(context + ": " + SystemReason(err)); }

void ThrowCannotOpen(const std::string& fullPath, int err) { ThrowCannotOpen(fullPath, SystemReason(err)); }

void ThrowCannotOpen(const std::string& fullPath, const std::string& reason) {
  throw Error("Cannot open file \"" + fullPath + "\". " + reason);
}

}  // namespace idx
