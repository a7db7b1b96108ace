#include "index/LineStore.h"

#include <algorithm>

#include "index/Error.h"

namespace idx {

LineStore LineStore::Load(const std::string& path, const CodePage& ansi) {
  CompactText text;
  LoadText(path, ansi, text);
  return FromText(std::move(text));
}

LineStore LineStore::FromText(std::u16string_view text) {
  CompactText compact;
  compact.AppendUnits(text.data(), text.size());
  return FromText(std::move(compact));
}

LineStore LineStore::FromText(CompactText&& text) {
  LineStore store;
  if (text.IsWide()) {
    const std::u16string wide = std::move(text.Wide());
    store.Pack(wide);
  } else {
    store.bytes_ = std::move(text.Narrow());
    store.CutInPlace();
  }
  if (store.starts_.capacity() - store.starts_.size() > store.starts_.size() / 8) store.starts_.shrink_to_fit();
  return store;
}

// Every character fits a byte: the lines move down over their terminators
// in place (the write position never passes the read position).
void LineStore::CutInPlace() {
  starts_.reserve(static_cast<size_t>(std::count(bytes_.begin(), bytes_.end(), '\n')) + 2);
  starts_.push_back(0);
  size_t write = 0;
  ForEachLineSpan(bytes_, [&](size_t begin, size_t end) {
    if (begin != write) std::char_traits<char>::move(bytes_.data() + write, bytes_.data() + begin, end - begin);
    write += end - begin;
    starts_.push_back(write);
  });
  bytes_.resize(write);
  // Shrinking copies the whole text into fresh memory, which costs more
  // time and peak memory than it saves unless much of it is spare.
  if (bytes_.capacity() - write > write / 4) bytes_.shrink_to_fit();
}

// Some character needs 16 bits: each line is stored in one byte per unit
// when it can be, in two otherwise.
void LineStore::Pack(const std::u16string& text) {
  starts_.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), u'\n')) + 2);
  starts_.push_back(0);
  bytes_.reserve(text.size() + text.size() / 8);
  const char16_t* t = text.data();
  ForEachLineSpan(text, [&](size_t begin, size_t end) {
    const size_t n = end - begin;
    const bool narrow = std::all_of(t + begin, t + end, [](char16_t c) { return c <= 0xFF; });
    const size_t at = bytes_.size();
    if (narrow) {
      bytes_.resize(at + n);
      char* out = bytes_.data() + at;
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(t[begin + i]);
    } else {
      starts_.back() |= kTwoByteLine;
      bytes_.resize(at + 2 * n);
      char* out = bytes_.data() + at;
      for (size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<char>(t[begin + i] & 0xFF);
        out[2 * i + 1] = static_cast<char>(t[begin + i] >> 8);
      }
    }
    starts_.push_back(bytes_.size());
  });
  if (bytes_.capacity() - bytes_.size() > bytes_.size() / 4) bytes_.shrink_to_fit();
}

LineView LineStore::Line(int64_t index) const {
  if (index < 0 || index >= Count()) ThrowListIndexError(index);
  return LineAt(index);
}

LineView LineStore::Value(int64_t index) const {
  if (index < 0) return {};
  return ValueOf(Line(index));
}

LineView NameOf(LineView line) {
  const size_t eq = line.find(u'=');
  return eq == LineView::npos ? LineView() : line.substr(0, eq);
}

LineView ValueOf(LineView line) {
  const size_t eq = line.find(u'=');
  return eq == LineView::npos ? LineView() : line.substr(eq + 1);
}

}  // namespace idx
