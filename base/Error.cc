/*
 * Builds the texts of the server's errors and throws them. ThrowNoMapping and ThrowCannotOpen
 * raise a FileError, which ThrowNoMapping builds so that what() and Located() differ only in the
 * place appended, and LocatedText returns the place-bearing text whenever the exception is a
 * FileError.
 */
#include "base/Error.h"

namespace idx {

void ThrowListIndexError(long long index) {
  throw Error("List index out of bounds (" + std::to_string(index) + ")");
}

void ThrowNoMapping(const std::string& fullPath, long long line) {
  const std::string message =
      "No mapping for the Unicode character exists in the target multi-byte code page";
  std::string place = "file \"" + fullPath + "\"";
  // A line of 0 or less adds no line to the place and is stored as 0, so Line() never goes below
  // 0.
  if (line > 0) place += ", line " + std::to_string(line);
  throw FileError(message, message + " (" + place + ")", line > 0 ? line : 0);
}

std::string LocatedText(const std::exception& e) {
  if (const auto* file = dynamic_cast<const FileError*>(&e)) return file->Located();
  return e.what();
}

Error PosixError(const std::string& context, int err) { return Error(context + ": " + SystemReason(err)); }

void ThrowCannotOpen(const std::string& fullPath, int err) { ThrowCannotOpen(fullPath, SystemReason(err)); }

void ThrowCannotOpen(const std::string& fullPath, const std::string& reason) {
  const std::string message = "Cannot open file \"" + fullPath + "\". " + reason;
  throw FileError(message, message);
}

}  // namespace idx
