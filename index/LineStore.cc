#include "index/LineStore.h"

#include "index/Error.h"
#include "index/TextFile.h"
#include "index/TextRules.h"

namespace idx {

LineStore LineStore::Load(const std::string& path, const CodePage& ansi) {
  return FromText(LoadText(path, ansi));
}

LineStore LineStore::FromText(std::u16string text) {
  LineStore store;
  // Lines are moved down over their terminators in place: the write position
  // never passes the read position, so no second buffer is needed.
  size_t write = 0;
  std::u16string_view view(text);
  const char16_t* base = text.data();
  store.starts_.push_back(0);
  ForEachLine(view, [&](std::u16string_view line) {
    const size_t from = static_cast<size_t>(line.data() - base);
    if (from != write) std::char_traits<char16_t>::move(text.data() + write, line.data(), line.size());
    write += line.size();
    store.starts_.push_back(write);
  });
  text.resize(write);
  if (text.capacity() - write > write / 8) text.shrink_to_fit();
  store.starts_.shrink_to_fit();
  store.text_ = std::move(text);
  return store;
}

std::u16string_view LineStore::Line(int64_t index) const {
  if (index < 0 || index >= Count()) ThrowListIndexError(index);
  return LineAt(index);
}

std::u16string_view LineStore::Value(int64_t index) const {
  if (index < 0) return {};
  return ValueOf(Line(index));
}

}  // namespace idx
