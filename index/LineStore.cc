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
  store.wide_ = text.IsWide();
  if (store.wide_) {
    store.wideText_ = std::move(text.Wide());
    store.Cut(store.wideText_);
  } else {
    store.narrow_ = std::move(text.Narrow());
    store.Cut(store.narrow_);
  }
  return store;
}

template <class Text>
void LineStore::Cut(Text& text) {
  using Unit = typename Text::value_type;
  starts_.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), Unit('\n'))) + 2);
  starts_.push_back(0);
  // Lines move down over their terminators in place: the write position
  // never passes the read position, so no second buffer is needed.
  size_t write = 0;
  ForEachLineSpan(text, [&](size_t begin, size_t end) {
    if (begin != write) std::char_traits<Unit>::move(text.data() + write, text.data() + begin, end - begin);
    write += end - begin;
    starts_.push_back(write);
  });
  text.resize(write);
  // Shrinking copies the whole text into fresh memory, which costs more
  // time and peak memory than it saves unless much of it is spare.
  if (text.capacity() - write > write / 4) text.shrink_to_fit();
  if (starts_.capacity() - starts_.size() > starts_.size() / 8) starts_.shrink_to_fit();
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
