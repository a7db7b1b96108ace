// FileSizer: the archive size query. Reads a file's size from its attributes
// without opening it; a directory counts as 0 bytes; -1 when the attributes
// cannot be read. Behind an interface so tests can hand in their own.
// Thread safety: implementations must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/Env.h"

namespace idx {

class FileSizer {
 public:
  virtual ~FileSizer() = default;
  virtual int64_t SizeOf(const std::string& path) const = 0;
};

// The file system of `env` (the host's by default), through Stat().
class StatFileSizer final : public FileSizer {
 public:
  explicit StatFileSizer(Env& env = Env::Default()) : env_(env) {}
  int64_t SizeOf(const std::string& path) const override;

 private:
  Env& env_;
};

}  // namespace idx
