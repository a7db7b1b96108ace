// LineView: a read-only view of one catalog line, stored in 8-bit units
// (every character below U+0100) or in UTF-16 code units. It reads as a
// sequence of UTF-16 code units either way. It does not own its text: it is
// valid as long as the store it came from.
// Thread safety: a plain value; safe to share while its store lives.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace idx {

class LineView {
 public:
  static constexpr size_t npos = std::u16string_view::npos;

  constexpr LineView() = default;
  LineView(const char* narrow, size_t size) : narrow_(narrow), size_(size) {}
  LineView(const char16_t* wide, size_t size) : wide_(wide), size_(size) {}
  LineView(std::u16string_view text) : wide_(text.data()), size_(text.size()) {}  // NOLINT: implicit by design

  size_t size() const { return size_; }
  // Where the text is stored: two views of the same stored text have the
  // same address.
  const void* data() const { return wide_ != nullptr ? static_cast<const void*>(wide_) : narrow_; }
  bool empty() const { return size_ == 0; }
  char16_t operator[](size_t i) const {
    return wide_ != nullptr ? wide_[i] : static_cast<char16_t>(static_cast<unsigned char>(narrow_[i]));
  }

  size_t find(char16_t c, size_t from = 0) const;
  // REQUIRES: pos <= size().
  LineView substr(size_t pos, size_t count = npos) const;

  // A UTF-16 copy of the text.
  std::u16string str() const;
  void AppendTo(std::u16string& out) const;

  // Calls f(const CharT* units, size_t size) with the stored units, CharT
  // being char (8-bit units, read as unsigned) or char16_t.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    if (wide_ != nullptr) return f(wide_, size_);
    return f(narrow_ != nullptr ? narrow_ : "", size_);
  }

  friend bool operator==(LineView a, LineView b);
  friend bool operator==(LineView a, std::u16string_view b) { return a == LineView(b); }

 private:
  const char* narrow_ = nullptr;
  const char16_t* wide_ = nullptr;
  size_t size_ = 0;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& os, LineView line);

}  // namespace idx
