#include "index/LineStore.h"

#include <type_traits>

#include "index/Error.h"

namespace idx {

// Cuts decoded text into lines as it arrives and packs each line straight
// into the store: a byte per character while the line's characters all fit,
// two bytes (UTF-16 little-endian) once one does not. A line ends at CR LF,
// LF or a lone CR; U+0000 ends the text; a last line without terminator
// counts, a final terminator adds no empty line.
class LinePacker final : public TextSink {
 public:
  explicit LinePacker(LineStore& store) : bytes_(store.bytes_), starts_(store.starts_) {
    starts_.push_back(0);
  }

  void Reserve(size_t /*units*/, size_t fileBytes) override {
    // Lines of two-byte characters take about as many bytes as the file
    // spends on them, so the file's size is a good bound.
    bytes_.reserve(fileBytes);
  }

  void AppendAscii(const char* p, size_t n) override { Append(NarrowUnits{p}, n); }
  void AppendUnits(const char16_t* p, size_t n) override { Append(WideUnits{p}, n); }

  void Finish() {
    if (bytes_.size() > LineStart()) EndLine();
    if (bytes_.capacity() - bytes_.size() > bytes_.size() / 4) bytes_.shrink_to_fit();
    if (starts_.capacity() - starts_.size() > starts_.size() / 8) starts_.shrink_to_fit();
  }

 private:
  size_t LineStart() const { return static_cast<size_t>(starts_.back() & ~LineStore::kTwoByteLine); }

  void EndLine() {
    starts_.push_back(bytes_.size());
    lineWide_ = false;
  }

  // The current line needs 16 bits from now on: its bytes so far become
  // two bytes each.
  void WidenLine() {
    const size_t begin = LineStart();
    const size_t n = bytes_.size() - begin;
    bytes_.resize(begin + 2 * n);
    char* p = bytes_.data() + begin;
    for (size_t i = n; i-- > 0;) {
      p[2 * i] = p[i];
      p[2 * i + 1] = 0;
    }
    starts_.back() |= LineStore::kTwoByteLine;
    lineWide_ = true;
  }

  template <class Units>
  void Append(Units units, size_t n) {
    size_t i = 0;
    while (i < n && !ended_) {
      if (pendingCr_) {
        pendingCr_ = false;
        if (units[i] == u'\n') {
          ++i;
          continue;
        }
      }
      // The run up to the next CR, LF or U+0000 belongs to the current line.
      size_t j = i;
      bool fitsByte = true;
      if constexpr (std::is_same_v<Units, NarrowUnits>) {
        while (j < n && units.p[j] != '\r' && units.p[j] != '\n' && units.p[j] != 0) ++j;
      } else {
        for (; j < n; ++j) {
          const char16_t c = units[j];
          if (c == u'\r' || c == u'\n' || c == 0) break;
          fitsByte &= c <= 0xFF;
        }
      }
      if (!fitsByte && !lineWide_) WidenLine();
      const size_t at = bytes_.size();
      if (lineWide_) {
        bytes_.resize(at + 2 * (j - i));
        char* out = bytes_.data() + at;
        for (size_t k = i; k < j; ++k, out += 2) {
          out[0] = static_cast<char>(units[k] & 0xFF);
          out[1] = static_cast<char>(units[k] >> 8);
        }
      } else if constexpr (std::is_same_v<Units, NarrowUnits>) {
        bytes_.append(units.p + i, j - i);
      } else {
        bytes_.resize(at + (j - i));
        char* out = bytes_.data() + at;
        for (size_t k = i; k < j; ++k) *out++ = static_cast<char>(units[k]);
      }
      if (j == n) return;
      const char16_t c = units[j];
      if (c == 0) {
        ended_ = true;
      } else {
        EndLine();
        pendingCr_ = c == u'\r';
      }
      i = j + 1;
    }
  }

  std::string& bytes_;
  std::vector<uint64_t>& starts_;
  bool lineWide_ = false;   // the current line is stored in two bytes per unit
  bool pendingCr_ = false;  // the last unit was a CR: an LF right after it ends nothing more
  bool ended_ = false;      // U+0000 was seen: the rest is ignored
};

LineStore LineStore::Load(const std::string& path, const CodePage& ansi, Env& env) {
  LineStore store;
  LinePacker packer(store);
  LoadText(path, ansi, packer, env);
  packer.Finish();
  return store;
}

LineStore LineStore::FromText(std::u16string_view text) {
  LineStore store;
  LinePacker packer(store);
  packer.AppendUnits(text.data(), text.size());
  packer.Finish();
  return store;
}

LineView LineStore::Line(int64_t index) const {
  if (index < 0 || index >= Count()) ThrowListIndexError(index);
  return LineAt(index);
}

LineView LineStore::Value(int64_t index) const {
  if (index < 0) return {};
  return ValueOf(Line(index));
}

}  // namespace idx
