#include "index/HardwareIndex.h"

#include "index/Error.h"
#include "index/TextRules.h"

namespace idx {
namespace {

// The hash of a name's upper-cased code units; `units` reads unit i.
template <class Units>
uint32_t HashUpper(Units units, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (size_t i = 0; i < n; ++i) h = (h ^ UpperUnit(units[i])) * 0x100000001B3ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

uint32_t HashUpper(LineView name) {
  return name.Visit([](auto units, size_t n) { return HashUpper(units, n); });
}

bool EqualUpper(LineView a, LineView b) {
  if (a.size() != b.size()) return false;
  return a.Visit([&](auto x, size_t n) {
    return b.Visit([&](auto y, size_t) {
      for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i] && UpperUnit(x[i]) != UpperUnit(y[i])) return false;
      }
      return true;
    });
  });
}

}  // namespace

HardwareIndex HardwareIndex::Load(const std::string& path, const CodePage& ansi, Env& env) {
  return FromLines(LineStore::Load(path, ansi, env));
}

HardwareIndex HardwareIndex::FromLines(LineStore lines) {
  HardwareIndex index;
  index.lines_ = std::move(lines);
  const int64_t count = index.lines_.Count();
  if (count >= 0xFFFFFFFFll) throw Error("Index file has too many lines");
  size_t capacity = 16;
  while (capacity * 2 < static_cast<size_t>(count) * 3) capacity *= 2;
  index.slots_.assign(capacity, Slot{0, 0});
  const size_t mask = capacity - 1;
  for (int64_t i = 0; i < count; ++i) {
    const LineView line = index.lines_.LineAt(i);
    const size_t eq = line.find(u'=');
    if (eq == LineView::npos) continue;
    const LineView name = line.substr(0, eq);
    const uint32_t h = HashUpper(name);
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      Slot& slot = index.slots_[s];
      if (slot.linePlusOne == 0) {
        slot = Slot{static_cast<uint32_t>(i + 1), h};
        break;
      }
      // The first line with a name wins.
      if (slot.hash == h && EqualUpper(NameOf(index.lines_.LineAt(slot.linePlusOne - 1)), name)) break;
    }
  }
  return index;
}

LineView HardwareIndex::Lookup(std::u16string_view name) const {
  if (slots_.empty() || name.find(u'=') != std::u16string_view::npos) return {};
  const uint32_t h = HashUpper(WideUnits{name.data()}, name.size());
  const size_t mask = slots_.size() - 1;
  for (size_t s = h & mask;; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.linePlusOne == 0) return {};
    if (slot.hash != h) continue;
    const LineView line = lines_.LineAt(slot.linePlusOne - 1);
    const size_t eq = line.find(u'=');
    if (EqualUpper(line.substr(0, eq), name)) return line.substr(eq + 1);
  }
}

}  // namespace idx
