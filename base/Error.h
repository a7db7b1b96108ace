// Error: the one exception type of the server. Its message is the exact text
// the operator or a test sees (UTF-8). Any error abandons the run that raised
// it: a start-up step, a query, an upload.
// Thread safety: a value type; safe to copy between threads.
#pragma once

#include <stdexcept>
#include <string>

namespace idx {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// "List index out of bounds (%d)"
[[noreturn]] void ThrowListIndexError(long long index);

// `Cannot open file "%s". %s` with the file's full path and the system's
// reason for `err` (an errno value), without a final full stop.
[[noreturn]] void ThrowCannotOpen(const std::string& fullPath, int err);
// The same message with a reason of our own ("Not a regular file").
[[noreturn]] void ThrowCannotOpen(const std::string& fullPath, const std::string& reason);

// "No mapping for the Unicode character exists in the target multi-byte
// code page": malformed UTF-8 after a UTF-8 mark.
[[noreturn]] void ThrowNoMapping();

// The system's text for an errno value, without a final full stop.
std::string SystemReason(int err);

// The error for a failed system call: "<context>: <system reason>", the
// reason without a final full stop. The one place where errno becomes an
// Error.
Error PosixError(const std::string& context, int err);

}  // namespace idx
