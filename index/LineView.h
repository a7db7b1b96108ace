// LineView: a read-only view of one line of text, read as a sequence of
// UTF-16 code units whatever it is stored in: 8-bit units (every character
// below U+0100), UTF-16 code units in memory, or UTF-16 little-endian bytes
// (how a catalog stores its lines that need 16 bits). It does not own its
// text: it is valid as long as the text it points into.
// Thread safety: a plain value; safe to share while its text lives.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace idx {

// Unit readers for the three ways a line is stored; each reads unit i as a
// UTF-16 code unit.
struct NarrowUnits {
  const char* p;
  char16_t operator[](size_t i) const { return static_cast<unsigned char>(p[i]); }
};
struct WideUnits {
  const char16_t* p;
  char16_t operator[](size_t i) const { return p[i]; }
};
struct Le16Units {
  const char* p;
  char16_t operator[](size_t i) const {
    return static_cast<char16_t>(static_cast<unsigned char>(p[2 * i]) |
                                 (static_cast<unsigned char>(p[2 * i + 1]) << 8));
  }
};

class LineView {
 public:
  static constexpr size_t npos = std::u16string_view::npos;

  constexpr LineView() = default;
  LineView(const char* narrow, size_t size) : p_(narrow), size_(size), kind_(Kind::kNarrow) {}
  LineView(const char16_t* wide, size_t size) : p_(wide), size_(size), kind_(Kind::kWide) {}
  LineView(std::u16string_view text) : LineView(text.data(), text.size()) {}  // NOLINT: implicit by design
  // `units` code units stored as 2 * units little-endian bytes at `bytes`.
  static LineView Le16(const char* bytes, size_t units) {
    LineView v(bytes, units);
    v.kind_ = Kind::kLe16;
    return v;
  }

  size_t size() const { return size_; }
  // Stored a byte per unit: data() points to size() bytes.
  bool IsNarrow() const { return kind_ == Kind::kNarrow; }
  bool empty() const { return size_ == 0; }
  // Where the text is stored: two views of the same stored text have the
  // same address.
  const void* data() const { return p_; }
  char16_t operator[](size_t i) const {
    switch (kind_) {
      case Kind::kWide:
        return WideUnits{static_cast<const char16_t*>(p_)}[i];
      case Kind::kLe16:
        return Le16Units{static_cast<const char*>(p_)}[i];
      case Kind::kNarrow:
        break;
    }
    return NarrowUnits{static_cast<const char*>(p_)}[i];
  }

  size_t find(char16_t c, size_t from = 0) const;
  // REQUIRES: pos <= size().
  LineView substr(size_t pos, size_t count = npos) const;

  // A UTF-16 copy of the text.
  std::u16string str() const;
  void AppendTo(std::u16string& out) const;

  // Calls f(units, size) with the unit reader of the stored form
  // (NarrowUnits, WideUnits or Le16Units), so loops over the text dispatch
  // on the form once.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    switch (kind_) {
      case Kind::kWide:
        return f(WideUnits{static_cast<const char16_t*>(p_)}, size_);
      case Kind::kLe16:
        return f(Le16Units{static_cast<const char*>(p_)}, size_);
      case Kind::kNarrow:
        break;
    }
    return f(NarrowUnits{p_ != nullptr ? static_cast<const char*>(p_) : ""}, size_);
  }

  friend bool operator==(LineView a, LineView b);
  friend bool operator==(LineView a, std::u16string_view b) { return a == LineView(b); }

 private:
  enum class Kind : uint8_t { kNarrow, kWide, kLe16 };

  const void* p_ = nullptr;
  size_t size_ = 0;
  Kind kind_ = Kind::kNarrow;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& os, LineView line);

// Name=value view of a line (a LineView or a std::u16string_view): the text
// before its first "=" and the text after it; a line without "=" has the
// empty name and the empty value. The result views the line's own text.
template <class Text>
requires std::same_as<Text, LineView> || std::same_as<Text, std::u16string_view> Text NameOf(Text line) {
  const size_t eq = line.find(u'=');
  return eq == Text::npos ? Text() : line.substr(0, eq);
}
template <class Text>
requires std::same_as<Text, LineView> || std::same_as<Text, std::u16string_view> Text ValueOf(Text line) {
  const size_t eq = line.find(u'=');
  return eq == Text::npos ? Text() : line.substr(eq + 1);
}

}  // namespace idx
