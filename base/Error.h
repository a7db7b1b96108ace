// Error: the one exception type of the server. Its message is the exact text
// the operator or a test sees (UTF-8). Any error abandons the run that raised
// it: a start-up step, a query, an upload.
// Thread safety: a value type; safe to copy between threads.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace idx {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// An error about one file, which it always names: `Cannot open file "%s".
// %s`, whose message names the file itself, or malformed text in it, whose
// message is a fixed text that does not. what() is the message the places
// that show an error have always shown (the window's box, the start-up
// error); Located() names the file, and the line when there is one, for the
// places that can tell more (standard error, a reload's reason).
class FileError : public Error {
 public:
  FileError(const std::string& message, std::string located, long long line = 0)
      : Error(message), located_(std::move(located)), line_(line) {}

  const std::string& Located() const { return located_; }
  // The line of the file Located() names (from 1); 0 when the error is not
  // about one line.
  long long Line() const { return line_; }

 private:
  std::string located_;
  long long line_;
};

// The text of an error with its place: Located() for a FileError, what()
// for any other.
std::string LocatedText(const std::exception& e);

// "List index out of bounds (%d)"
[[noreturn]] void ThrowListIndexError(long long index);

// FileError `Cannot open file "%s". %s` with the file's full path and the
// system's reason for `err` (an errno value), without a final full stop.
[[noreturn]] void ThrowCannotOpen(const std::string& fullPath, int err);
// The same message with a reason of our own ("Not a regular file").
[[noreturn]] void ThrowCannotOpen(const std::string& fullPath, const std::string& reason);

// FileError "No mapping for the Unicode character exists in the target
// multi-byte code page": malformed UTF-8 after a UTF-8 mark, at line `line`
// (from 1; 0 when not known) of the file `fullPath`. Located() is the
// message followed by ` (file "<full path>", line <n>)`, or without the line
// when it is not known.
[[noreturn]] void ThrowNoMapping(const std::string& fullPath, long long line);

// The system's text for an errno value, without a final full stop.
std::string SystemReason(int err);

// The error for a failed system call: "<context>: <system reason>", the
// reason without a final full stop. The one place where errno becomes an
// Error.
Error PosixError(const std::string& context, int err);

}  // namespace idx
