// LineStore: a read-only text line list packed for catalogs of tens of
// millions of lines: all text in one byte buffer without terminators, and
// one offset per line. A line whose characters are all below U+0100 takes a
// byte per character; any other line takes two (UTF-16 little-endian), so a
// package list with a few Chinese descriptions costs little more than a
// plain ASCII one. Lines are addressed by number, never searched.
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

  // Loads a text file (decoded as TextFile.h says) and cuts it into lines:
  // a line ends at CR LF, LF or a lone CR (LF CR is two breaks), U+0000 ends
  // the text, a last line without terminator counts and a final terminator
  // adds no empty line. Throws what LoadText throws.
  static LineStore Load(const std::string& path, const CodePage& ansi, Env& env = Env::Default());
  // Builds a store from decoded text, cut into lines by the same rules.
  static LineStore FromText(std::u16string_view text);

  int64_t Count() const { return starts_.empty() ? 0 : static_cast<int64_t>(starts_.size()) - 1; }

  // Throws "List index out of bounds (%d)" outside 0..Count()-1.
  LineView Line(int64_t index) const;
  // Without the bounds check. REQUIRES: 0 <= index < Count().
  LineView LineAt(int64_t index) const {
    const uint64_t start = starts_[static_cast<size_t>(index)];
    const size_t begin = static_cast<size_t>(start & ~kTwoByteLine);
    const size_t end = static_cast<size_t>(starts_[static_cast<size_t>(index) + 1] & ~kTwoByteLine);
    if (start & kTwoByteLine) return LineView::Le16(bytes_.data() + begin, (end - begin) / 2);
    return LineView(bytes_.data() + begin, end - begin);
  }
  // The value of the line (text after its first "="); the empty text for a
  // negative index; past the end throws.
  LineView Value(int64_t index) const;

  // Bytes held, for the benchmarks.
  size_t MemoryBytes() const { return bytes_.capacity() + starts_.capacity() * sizeof(uint64_t); }

 private:
  // Marks, in a line's start offset, a line stored in two bytes per unit.
  static constexpr uint64_t kTwoByteLine = uint64_t{1} << 63;

  friend class LinePacker;

  std::string bytes_;
  std::vector<uint64_t> starts_;  // Count()+1 entries; line i is [starts_[i], starts_[i+1]) without the mark
};

}  // namespace idx
