// LineStore: a read-only text line list packed for catalogs of tens of
// millions of lines: all text in one buffer without terminators, and one
// offset per line. The buffer holds 8-bit units when every character of the
// file is below U+0100 (hardware-ID indexes are plain ASCII), UTF-16 code
// units otherwise. Lines are addressed by number, never searched.
// Thread safety: immutable after loading; safe for any number of concurrent
// readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/CodePage.h"
#include "index/LineView.h"
#include "index/TextFile.h"

namespace idx {

class LineStore {
 public:
  LineStore() = default;

  // Loads a text file (see TextFile.h). Throws what LoadText throws.
  static LineStore Load(const std::string& path, const CodePage& ansi);
  // Builds a store from decoded text, cut into lines by the file rules.
  static LineStore FromText(std::u16string_view text);
  static LineStore FromText(CompactText&& text);

  int64_t Count() const { return starts_.empty() ? 0 : static_cast<int64_t>(starts_.size()) - 1; }

  // Throws "List index out of bounds (%d)" outside 0..Count()-1.
  LineView Line(int64_t index) const;
  // Without the bounds check. REQUIRES: 0 <= index < Count().
  LineView LineAt(int64_t index) const {
    const size_t begin = starts_[static_cast<size_t>(index)];
    const size_t size = starts_[static_cast<size_t>(index) + 1] - begin;
    return wide_ ? LineView(wideText_.data() + begin, size) : LineView(narrow_.data() + begin, size);
  }
  // The value of the line (text after its first "="); the empty text for a
  // negative index; past the end throws.
  LineView Value(int64_t index) const;

  bool IsWide() const { return wide_; }
  // Bytes held, for the benchmarks.
  size_t MemoryBytes() const {
    return narrow_.capacity() + wideText_.capacity() * sizeof(char16_t) + starts_.capacity() * sizeof(uint64_t);
  }

 private:
  template <class Text>
  void Cut(Text& text);

  bool wide_ = false;
  std::string narrow_;             // the text when !wide_
  std::u16string wideText_;        // the text when wide_
  std::vector<uint64_t> starts_;   // Count()+1 entries; line i is [starts_[i], starts_[i+1])
};

// The name=value view of a stored line.
LineView NameOf(LineView line);
LineView ValueOf(LineView line);

}  // namespace idx
