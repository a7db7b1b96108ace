#include "index/LineView.h"

#include <cstring>
#include <ostream>

#include "index/TextRules.h"

namespace idx {

size_t LineView::find(char16_t c, size_t from) const {
  if (from >= size_) return npos;
  if (wide_ != nullptr) {
    for (size_t i = from; i < size_; ++i) {
      if (wide_[i] == c) return i;
    }
    return npos;
  }
  if (c > 0xFF) return npos;
  const void* hit = std::memchr(narrow_ + from, static_cast<int>(c), size_ - from);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - narrow_) : npos;
}

LineView LineView::substr(size_t pos, size_t count) const {
  const size_t n = count < size_ - pos ? count : size_ - pos;
  return wide_ != nullptr ? LineView(wide_ + pos, n) : LineView(narrow_ + pos, n);
}

void LineView::AppendTo(std::u16string& out) const {
  if (wide_ != nullptr) {
    out.append(wide_, size_);
    return;
  }
  const size_t at = out.size();
  out.resize(at + size_);
  for (size_t i = 0; i < size_; ++i) out[at + i] = static_cast<unsigned char>(narrow_[i]);
}

std::u16string LineView::str() const {
  std::u16string out;
  AppendTo(out);
  return out;
}

bool operator==(LineView a, LineView b) {
  if (a.size_ != b.size_) return false;
  if (a.narrow_ != nullptr && b.narrow_ != nullptr) return std::memcmp(a.narrow_, b.narrow_, a.size_) == 0;
  for (size_t i = 0; i < a.size_; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, LineView line) { return os << ToUtf8(line.str()); }

}  // namespace idx
