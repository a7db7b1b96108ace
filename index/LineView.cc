/*
 * Implements the LineView operations that scan, copy and compare text: each takes a fast path for
 * one stored form or reads units through Visit, which picks the unit reader once per call.
 */
#include "index/LineView.h"

#include <cstring>
#include <ostream>

#include "index/TextRules.h"

namespace idx {

size_t LineView::find(char16_t c, size_t from) const {
  if (from >= size_) return npos;
  if (kind_ == Kind::kNarrow) {
    // Narrow text holds only units below 0x100, so a larger unit cannot occur.
    if (c > 0xFF) return npos;
    const char* p = static_cast<const char*>(p_);
    const void* hit = std::memchr(p + from, static_cast<int>(c), size_ - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - p) : npos;
  }
  return Visit([&](auto units, size_t n) {
    for (size_t i = from; i < n; ++i) {
      if (units[i] == c) return i;
    }
    return npos;
  });
}

LineView LineView::substr(size_t pos, size_t count) const {
  LineView v = *this;
  const size_t unitBytes = kind_ == Kind::kNarrow ? 1 : 2;
  // Moving only for pos > 0 keeps a default view's null pointer unoffset; pos 3 of a 10-unit view
  // gives 7 units.
  if (pos > 0) v.p_ = static_cast<const char*>(p_) + pos * unitBytes;
  v.size_ = count < size_ - pos ? count : size_ - pos;
  return v;
}

void LineView::AppendTo(std::u16string& out) const {
  if (kind_ == Kind::kWide) {
    out.append(static_cast<const char16_t*>(p_), size_);
    return;
  }
  if (kind_ == Kind::kNarrow) {
    AppendLatin1(std::string_view(static_cast<const char*>(p_), size_), out);
    return;
  }
  // Only Le16 text reaches here; it is widened unit by unit into space sized once.
  const size_t at = out.size();
  out.resize(at + size_);
  Visit([&](auto units, size_t n) {
    for (size_t i = 0; i < n; ++i) out[at + i] = units[i];
  });
}

std::u16string LineView::str() const {
  std::u16string out;
  AppendTo(out);
  return out;
}

bool operator==(LineView a, LineView b) {
  if (a.size_ != b.size_) return false;
  // Equal non-wide forms compare raw bytes, skipping memcmp when empty since pointers may be null;
  // mixed forms compare unit by unit.
  if (a.kind_ == b.kind_ && a.kind_ != LineView::Kind::kWide) {
    const size_t bytes = a.kind_ == LineView::Kind::kNarrow ? a.size_ : 2 * a.size_;
    return a.size_ == 0 || std::memcmp(a.p_, b.p_, bytes) == 0;
  }
  return a.Visit([&](auto x, size_t n) {
    return b.Visit([&](auto y, size_t) {
      for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return false;
      }
      return true;
    });
  });
}

std::ostream& operator<<(std::ostream& os, LineView line) { return os << ToUtf8(line.str()); }

}  // namespace idx
