// HardwareIndex: a hardware-ID index file with its name lookup. Names (text
// before the first "=") are compared after upper-casing each UTF-16 code
// unit; the first line with a name wins. The lookup is an open-addressing
// hash table of line numbers built once at load; keys are not copied.
// Thread safety: immutable after Load; safe for concurrent readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/LineStore.h"

namespace idx {

class HardwareIndex {
 public:
  HardwareIndex() = default;

  // Throws what LineStore::Load throws.
  static HardwareIndex Load(const std::string& path, const CodePage& ansi, Env& env = Env::Default());
  static HardwareIndex FromLines(LineStore lines);

  // The value of the first line whose name equals `name` case-insensitively;
  // the empty text when there is none. A name containing "=" never matches.
  LineView Lookup(std::u16string_view name) const;

  const LineStore& Lines() const { return lines_; }
  int64_t Count() const { return lines_.Count(); }
  size_t MemoryBytes() const { return lines_.MemoryBytes() + slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    uint32_t linePlusOne;  // 0: empty
    uint32_t hash;
  };

  LineStore lines_;
  std::vector<Slot> slots_;  // size is a power of two, at most 2/3 full
};

}  // namespace idx
