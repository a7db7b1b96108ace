#include "index/HardwareIndex.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/Error.h"
#include "index/TextRules.h"

namespace idx {
namespace {

// The hash of a name is a function of its upper-cased code units alone,
// whatever form they are stored in: the units as bytes when all are below
// U+0100, else as UTF-16 little-endian, hashed 8 bytes at a time. Names
// are almost always ASCII; they are upper-cased and hashed a word at a time.

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kByteSeed = 0x5851F42D4C957F2Dull;
constexpr uint64_t kUnitSeed = 0x14057B7EF767814Full;
constexpr uint64_t kOnes = 0x0101010101010101ull;

uint64_t Step(uint64_t h, uint64_t word) {
  h = (h ^ word) * kMul;
  return h ^ (h >> 32);
}

// The hash after the words of a text of `n` bytes; never 0, which stands
// for "no name".
uint64_t Final(uint64_t h, size_t n) {
  h ^= n * kMul;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h + (h == 0);
}

// Bytes p[0..n) as one little-endian word, zero-padded; n <= 8.
uint64_t Word(const char* p, size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// ASCII upper case of eight bytes that are all below 0x80.
uint64_t UpperAscii8(uint64_t w) {
  const uint64_t atLeastA = w + kOnes * (0x80 - 'a');
  const uint64_t pastZ = w + kOnes * (0x80 - 'z' - 1);
  const uint64_t lower = atLeastA & ~pastZ & (kOnes * 0x80);
  return w - (lower >> 2);
}

bool IsAscii(const char* p, size_t n) {
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) bits |= Word(p + i, 8);
  if (i < n) bits |= Word(p + i, n - i);
  return (bits & (kOnes * 0x80)) == 0;
}

// The hash of the bytes p[0..n), upper-cased first when `upper` (then
// REQUIRES every byte below 0x80).
template <bool upper>
uint64_t HashBytes(const char* p, size_t n, uint64_t seed) {
  uint64_t h = seed;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = Step(h, upper ? UpperAscii8(Word(p + i, 8)) : Word(p + i, 8));
  if (i < n) {
    // The last bytes, zero-padded: from a word that ends with the text
    // where there is one.
    const uint64_t w = n >= 8 ? Word(p + n - 8, 8) >> (8 * (8 - (n - i))) : Word(p + i, n - i);
    h = Step(h, upper ? UpperAscii8(w) : w);
  }
  return Final(h, n);
}

// Any name: upper-cased unit by unit into a copy, then hashed.
template <class Units>
uint64_t HashUpperUnits(Units units, size_t n) {
  std::u16string upper(n, u'\0');
  char16_t bits = 0;
  for (size_t i = 0; i < n; ++i) {
    upper[i] = UpperUnit(units[i]);
    bits |= upper[i];
  }
  std::string bytes;
  if (bits <= 0xFF) {
    bytes.resize(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(upper[i]);
    return HashBytes<false>(bytes.data(), n, kByteSeed);
  }
  bytes.resize(2 * n);
  for (size_t i = 0; i < n; ++i) {
    bytes[2 * i] = static_cast<char>(upper[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(upper[i] >> 8);
  }
  return HashBytes<false>(bytes.data(), 2 * n, kUnitSeed);
}

uint64_t HashName(LineView name) {
  return name.Visit([](auto units, size_t n) {
    if constexpr (std::is_same_v<decltype(units), NarrowUnits>) {
      if (IsAscii(units.p, n)) return HashBytes<true>(units.p, n, kByteSeed);
    }
    return HashUpperUnits(units, n);
  });
}

// Whether the line begins with the name `name` (which has no "="), compared
// upper-cased, followed by "=".
bool HasName(LineView line, std::u16string_view name) {
  const size_t n = name.size();
  if (line.size() <= n || line[n] != u'=') return false;
  return line.Visit([&](auto x, size_t) {
    for (size_t i = 0; i < n; ++i) {
      const char16_t c = x[i];
      if (c == u'=' || (c != name[i] && UpperUnit(c) != UpperUnit(name[i]))) return false;
    }
    return true;
  });
}

// Where the first "=" of p[0..n) is (n when there is none); sets `high`
// when a byte of 0x80 or more comes before it.
size_t FindEquals(const char* p, size_t n, bool& high) {
  size_t i = 0;
  unsigned highBits = 0;
#if defined(__SSE2__)
  const __m128i equals = _mm_set1_epi8('=');
  auto scan = [&](__m128i v, unsigned shift, size_t at) -> bool {
    const unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, equals))) >> shift;
    const unsigned hb = static_cast<unsigned>(_mm_movemask_epi8(v)) >> shift;
    if (eq == 0) {
      highBits |= hb;
      return false;
    }
    const unsigned k = static_cast<unsigned>(std::countr_zero(eq));
    high = (highBits | (hb & ((1u << k) - 1))) != 0;
    i = at + k;
    return true;
  };
  for (; i + 16 <= n; i += 16) {
    if (scan(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), 0, i)) return i;
  }
  if (i < n && n >= 16) {
    // The last bytes, in a load that ends with the text and overlaps bytes
    // already seen.
    if (scan(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)),
             static_cast<unsigned>(16 - (n - i)), i))
      return i;
    i = n;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '=') break;
    highBits |= c & 0x80;
  }
  high = highBits != 0;
  return i;
}

// The hash of the line's name, or 0 for a line without "=".
uint64_t HashOfLine(LineView line) {
  if (line.IsNarrow()) {
    const char* p = static_cast<const char*>(line.data());
    bool high = false;
    const size_t eq = FindEquals(p, line.size(), high);
    if (eq == line.size()) return 0;
    if (!high) return HashBytes<true>(p, eq, kByteSeed);
  }
  const size_t eq = line.find(u'=');
  return eq == LineView::npos ? 0 : HashName(line.substr(0, eq));
}

bool EqualUpper(LineView a, LineView b) {
  if (a.size() != b.size()) return false;
  // Most often the same bytes: a name and its entry in the package list.
  if (a.IsNarrow() && b.IsNarrow() && std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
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

uint64_t HardwareIndex::HashOf(std::u16string_view name) {
  // Hardware IDs are ASCII: eight units at a time are narrowed to a word,
  // upper-cased and hashed as HashBytes<true> would hash their bytes. The
  // hash is thrown away for a name with any other unit.
  const char16_t* p = name.data();
  const size_t n = name.size();
  uint64_t h = kByteSeed;
  size_t i = 0;
#if defined(__SSE2__)
  __m128i bits = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    bits = _mm_or_si128(bits, units);
    h = Step(h, UpperAscii8(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(units, units)))));
  }
  if (i < n && n >= 8) {
    // The last units, zero-padded: from the eight that end the name.
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 8));
    bits = _mm_or_si128(bits, units);
    const uint64_t w = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(units, units)));
    h = Step(h, UpperAscii8(w >> (8 * (8 - (n - i)))));
    i = n;
  }
  bool ascii =
      (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(bits, _mm_set1_epi16(static_cast<short>(0xFF80))),
                                         _mm_setzero_si128())) == 0xFFFF);
#else
  bool ascii = true;
#endif
  char16_t tailBits = 0;
  for (; i < n; i += 8) {
    uint64_t w = 0;
    for (size_t k = 0; k < 8 && i + k < n; ++k) {
      tailBits |= p[i + k];
      w |= static_cast<uint64_t>(p[i + k] & 0xFF) << (8 * k);
    }
    h = Step(h, UpperAscii8(w));
  }
  if (ascii && tailBits < 0x80) return Final(h, n);
  return HashUpperUnits(WideUnits{p}, n);
}

// Builds the slot table of an index as the lines of its file arrive, a
// piece at a time, while their text is still in the cache. The table is
// sized from the lines of the first piece and the file's size; should the
// file hold more lines than that, it is made again, larger.
class TableBuilder final : public LineObserver {
 public:
  explicit TableBuilder(HardwareIndex& index) : index_(index) {}

  void Stored(const LineStore& store, int64_t /*first*/, int64_t end, size_t bytesRead,
              size_t fileBytes) override {
    if (end > maxLines_) {
      // The lines of the first 256 KiB (or of the whole file) tell how many
      // the file holds; a table made again takes at least twice as many.
      constexpr size_t kSample = size_t{256} << 10;
      if (bytesRead < std::min(fileBytes, kSample)) return;
      const double expected = static_cast<double>(end) * static_cast<double>(std::max(fileBytes, bytesRead)) /
                              static_cast<double>(bytesRead);
      MakeTable(store, std::max({end, 2 * maxLines_, static_cast<int64_t>(expected)}), inserted_);
    }
    Insert(store, inserted_, end);
  }

  // After the last piece: the table for exactly `store`'s lines.
  void Finish(const LineStore& store) {
    if (store.Count() > maxLines_) MakeTable(store, store.Count(), inserted_);
    Insert(store, inserted_, store.Count());
  }

 private:
  // A fresh table for `lines` lines (at most 2/3 of its slots), holding
  // lines [0, done) again. It takes up to 3/4 before it is made again, so
  // that an estimate a little short costs no remaking.
  void MakeTable(const LineStore& store, int64_t lines, int64_t done) {
    if (lines >= 0xFFFFFFFFll) throw Error("Index file has too many lines");
    size_t capacity = 16;
    while (capacity * 2 < static_cast<size_t>(lines) * 3) capacity *= 2;
    index_.slots_ = PageArray<uint32_t>();
    index_.slots_.Resize(capacity);
    // Line numbers up to 3/4 of the slots fit in the mask (and below
    // 2^32 - 1); the fingerprint takes the bits above.
    const uint64_t most = std::min<uint64_t>(capacity / 4 * 3, 0xFFFFFFFEull);
    index_.lineMask_ = static_cast<uint32_t>((uint64_t{1} << std::bit_width(most)) - 1);
    maxLines_ = static_cast<int64_t>(most);
    inserted_ = 0;
    Insert(store, 0, done);
  }

  // Inserts lines [first, end) in order: the first line with a name wins.
  // A slot is a random access into a table far larger than the caches: the
  // names of a batch of lines are hashed and their slots fetched before
  // any is inserted, so that the misses overlap.
  void Insert(const LineStore& store, int64_t first, int64_t end) {
    uint32_t* slots = index_.slots_.data();
    const size_t mask = index_.slots_.size() - 1;
    const uint32_t lineMask = index_.lineMask_;
    constexpr int64_t kBatch = 16;
    uint64_t hashes[kBatch];
    for (int64_t at = first; at < end; at += kBatch) {
      const int64_t n = std::min(kBatch, end - at);
      for (int64_t k = 0; k < n; ++k) {
        hashes[k] = HashOfLine(store.LineAt(at + k));
        __builtin_prefetch(&slots[hashes[k] & mask], 1);
      }
      for (int64_t k = 0; k < n; ++k) {
        const uint64_t h = hashes[k];
        if (h == 0) continue;  // no "="
        const uint32_t line = static_cast<uint32_t>(at + k);
        const uint32_t print = static_cast<uint32_t>(h >> 32) & ~lineMask;
        for (size_t s = h & mask;; s = (s + 1) & mask) {
          const uint32_t slot = slots[s];
          if (slot == 0) {
            slots[s] = print | (line + 1);
            break;
          }
          if ((slot & ~lineMask) == print &&
              EqualUpper(NameOf(store.LineAt((slot & lineMask) - 1)), NameOf(store.LineAt(line)))) {
            break;
          }
        }
      }
    }
    inserted_ = end;
  }

  HardwareIndex& index_;
  int64_t maxLines_ = 0;  // lines the table can take
  int64_t inserted_ = 0;  // lines [0, inserted_) are in the table
};

HardwareIndex HardwareIndex::Load(const std::string& path, const CodePage& ansi, Env& env,
                                  const LoadControl& control) {
  HardwareIndex index;
  TableBuilder builder(index);
  index.lines_ = LineStore::Load(path, ansi, env, control, builder);
  try {
    builder.Finish(index.lines_);
  } catch (...) {
    RethrowNamingFile(path);
  }
  return index;
}

HardwareIndex HardwareIndex::FromLines(LineStore lines) {
  HardwareIndex index;
  index.lines_ = std::move(lines);
  TableBuilder(index).Finish(index.lines_);
  return index;
}

std::vector<bool> HardwareIndex::FirstLines() const {
  std::vector<bool> first(static_cast<size_t>(lines_.Count()));
  // The table holds exactly one slot per name, for the name's first line.
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (const uint32_t slot = slots_[s]; slot != 0) first[(slot & lineMask_) - 1] = true;
  }
  return first;
}

int64_t HardwareIndex::FirstLineNamedAs(int64_t line) const {
  const LineView text = lines_.LineAt(line);
  const uint64_t hash = HashOfLine(text);
  if (hash == 0 || slots_.empty()) return -1;
  const LineView name = NameOf(text);
  const size_t mask = slots_.size() - 1;
  const uint32_t print = static_cast<uint32_t>(hash >> 32) & ~lineMask_;
  // Every line with "=" has its name's slot: the probe ends at it.
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const uint32_t slot = slots_[s];
    if (slot == 0) return -1;
    if ((slot & ~lineMask_) != print) continue;
    const int64_t first = static_cast<int64_t>(slot & lineMask_) - 1;
    if (first == line || EqualUpper(NameOf(lines_.LineAt(first)), name)) return first;
  }
}

bool HardwareIndex::SameName(LineView a, LineView b) { return EqualUpper(a, b); }

LineView HardwareIndex::Lookup(std::u16string_view name) const {
  if (slots_.empty() || name.find(u'=') != std::u16string_view::npos) return {};
  return Lookup(name, HashOf(name));
}

LineView HardwareIndex::Lookup(std::u16string_view name, uint64_t hash) const {
  // A name with "=" is looked up like any other and never matches: no
  // stored name contains one (HasName checks).
  if (slots_.empty()) return {};
  const size_t mask = slots_.size() - 1;
  const uint32_t print = static_cast<uint32_t>(hash >> 32) & ~lineMask_;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const uint32_t slot = slots_[s];
    if (slot == 0) return {};
    if ((slot & ~lineMask_) != print) continue;
    const LineView line = lines_.LineAt((slot & lineMask_) - 1);
    if (HasName(line, name)) return line.substr(name.size() + 1);
  }
}

}  // namespace idx
