// LineStore: a read-only text line list packed for catalogs of tens of
// millions of lines: all text in one buffer without terminators, and one
// offset per line. A line whose characters are all below U+0100 takes a
// byte per character; any other line takes two (UTF-16 little-endian), so a
// package list with a few Chinese descriptions costs little more than a
// plain ASCII one. Offsets take 32 bits while the text is under 2 GiB, 64
// bits beyond. Lines are addressed by number, never searched.
// Thread safety: immutable after loading; safe for any number of concurrent
// readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "index/CodePage.h"
#include "index/LineView.h"
#include "index/PageBuffer.h"
#include "index/TextFile.h"

namespace idx {

class LineStore;

// Told about the lines of a file as LineStore::Load stores them, a piece of
// the file at a time, while their text is still in the cache.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  // Lines [first, end) of `store` have been stored; store.LineAt(i) reads
  // lines 0..end-1 during the call. `bytesRead` of the file's `fileBytes`
  // (its size when opened, which a growing file passes) have been read.
  virtual void Stored(const LineStore& store, int64_t first, int64_t end, size_t bytesRead,
                      size_t fileBytes) = 0;
};

class LineStore {
 public:
  LineStore() = default;

  // Loads a text file (decoded as TextFile.h says) and cuts it into lines:
  // a line ends at CR LF, LF or a lone CR (LF CR is two breaks), U+0000 ends
  // the text, a last line without terminator counts and a final terminator
  // adds no empty line. The file is read once, straight into the store, and
  // cut in place. Throws what LoadText throws; malformed UTF-8 is located
  // at its line (the physical line, also in the text a NUL cut off). A file
  // larger than `control` allows is refused before it is read. Every error
  // names the file (see RethrowNamingFile): no memory for it, too.
  static LineStore Load(const std::string& path, const CodePage& ansi, Env& env = Env::Default(),
                        const LoadControl& control = {});
  // The same, telling `observer` about the lines as they are stored.
  static LineStore Load(const std::string& path, const CodePage& ansi, Env& env, const LoadControl& control,
                        LineObserver& observer);
  // Builds a store from decoded text, cut into lines by the same rules.
  static LineStore FromText(std::u16string_view text);

  int64_t Count() const { return count_; }

  // Throws "List index out of bounds (%d)" outside 0..Count()-1.
  LineView Line(int64_t index) const;
  // Without the bounds check. REQUIRES: 0 <= index < Count().
  LineView LineAt(int64_t index) const {
    const size_t i = static_cast<size_t>(index);
    size_t begin, end;
    bool twoBytes;
    if (starts64_.empty()) {
      const uint32_t start = starts32_[i];
      begin = start & ~kTwoByteLine32;
      end = starts32_[i + 1] & ~kTwoByteLine32;
      twoBytes = (start & kTwoByteLine32) != 0;
    } else {
      const uint64_t start = starts64_[i];
      begin = static_cast<size_t>(start & ~kTwoByteLine64);
      end = static_cast<size_t>(starts64_[i + 1] & ~kTwoByteLine64);
      twoBytes = (start & kTwoByteLine64) != 0;
    }
    if (twoBytes) return LineView::Le16(bytes_.data() + begin, (end - begin) / 2);
    return LineView(bytes_.data() + begin, end - begin);
  }
  // The value of the line (text after its first "="); the empty text for a
  // negative index; past the end throws.
  LineView Value(int64_t index) const;

  // Bytes held, for the benchmarks.
  size_t MemoryBytes() const { return bytes_.HeldBytes() + starts32_.HeldBytes() + starts64_.HeldBytes(); }

 private:
  // Marks, in a line's start offset, a line stored in two bytes per unit.
  static constexpr uint32_t kTwoByteLine32 = uint32_t{1} << 31;
  static constexpr uint64_t kTwoByteLine64 = uint64_t{1} << 63;

  friend class LineCutter;

  PageBuffer bytes_;
  // Count()+1 offsets: line i is [start i, start i+1) without the mark, which
  // only the start of a line carries. One of the two is used: the 32-bit
  // form while every offset fits in 31 bits.
  PageArray<uint32_t> starts32_;
  PageArray<uint64_t> starts64_;
  int64_t count_ = 0;
};

}  // namespace idx
