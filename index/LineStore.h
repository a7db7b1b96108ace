// LineStore: a read-only text line list packed for catalogs of tens of
// millions of lines: all text in one UTF-16 buffer without terminators, and
// one offset per line. Lines are addressed by number, never searched.
// Thread safety: immutable after Load; safe for any number of concurrent
// readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/CodePage.h"

namespace idx {

class LineStore {
 public:
  LineStore() = default;

  // Loads a text file (see TextFile.h). Throws what LoadText throws.
  static LineStore Load(const std::string& path, const CodePage& ansi);
  // Builds a store from decoded text, cut into lines by the file rules.
  static LineStore FromText(std::u16string text);

  int64_t Count() const { return static_cast<int64_t>(starts_.size()) - 1 + (starts_.empty() ? 1 : 0); }

  // Throws "List index out of bounds (%d)" outside 0..Count()-1.
  std::u16string_view Line(int64_t index) const;
  // Without the bounds check. REQUIRES: 0 <= index < Count().
  std::u16string_view LineAt(int64_t index) const {
    return std::u16string_view(text_).substr(starts_[index], starts_[index + 1] - starts_[index]);
  }
  // The value of the line (text after its first "="); the empty text for a
  // negative index; past the end throws.
  std::u16string_view Value(int64_t index) const;

  // Bytes held, for the benchmarks.
  size_t MemoryBytes() const { return text_.capacity() * sizeof(char16_t) + starts_.capacity() * sizeof(uint64_t); }

 private:
  std::u16string text_;
  std::vector<uint64_t> starts_;  // Count()+1 entries; line i is [starts_[i], starts_[i+1])
};

}  // namespace idx
