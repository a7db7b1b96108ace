#include "index/LineStore.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/Error.h"
#include "index/TextRules.h"

namespace idx {
namespace {

// The file is read in pieces of this size, each cut while it is still in
// the cache.
constexpr size_t kReadBytes = size_t{512} << 10;

// Where the first CR, LF or NUL of [p, end) is, or `end`. Sets `high` when a
// byte of 0x80 or more comes before it (and leaves it alone otherwise).
// 16 bytes at a time with SSE2; 32 at a time where AVX2 is there.
const char* FindBreakTail(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i breaks =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, nul));
    const unsigned breakBits = static_cast<unsigned>(_mm_movemask_epi8(breaks));
    const unsigned highBits = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (breakBits != 0) {
      const unsigned at = static_cast<unsigned>(std::countr_zero(breakBits));
      if ((highBits & ((1u << at) - 1)) != 0) high = true;
      return p + at;
    }
    if (highBits != 0) high = true;
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\r' || c == '\n' || c == 0) return p;
    if (c >= 0x80) high = true;
  }
  return end;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define INDEX_HAVE_AVX2_PATH 1
__attribute__((target("avx2"))) const char* FindBreakAvx2(const char* p, const char* end, bool& high) {
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i nul = _mm256_setzero_si256();
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i breaks = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, cr), _mm256_cmpeq_epi8(v, lf)), _mm256_cmpeq_epi8(v, nul));
    const uint32_t breakBits = static_cast<uint32_t>(_mm256_movemask_epi8(breaks));
    const uint32_t highBits = static_cast<uint32_t>(_mm256_movemask_epi8(v));
    if (breakBits != 0) {
      const unsigned at = static_cast<unsigned>(std::countr_zero(breakBits));
      if ((highBits & ((uint32_t{1} << at) - 1)) != 0) high = true;
      return p + at;
    }
    if (highBits != 0) high = true;
    p += 32;
  }
  return FindBreakTail(p, end, high);
}

// A static initialiser may run before the runtime's own CPU probe (another
// constructor), so it probes first.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

const char* FindBreak(const char* p, const char* end, bool& high) {
#if defined(INDEX_HAVE_AVX2_PATH)
  if (kHaveAvx2) return FindBreakAvx2(p, end, high);
#endif
  return FindBreakTail(p, end, high);
}

// Whether a unit of `text` is above U+00FF.
bool AnyAbove0xFF(std::u16string_view text) {
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint64_t four;
    std::memcpy(&four, text.data() + i, 8);
    bits |= four;
  }
  for (; i < text.size(); ++i) bits |= text[i];
  return (bits & 0xFF00FF00FF00FF00ull) != 0;
}

// Where the first malformed UTF-8 sequence of [p, p + n) begins, or n.
size_t FindMalformedUtf8(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t c = 0;
    const size_t len = ReadUtf8(p + i, n - i, c);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

}  // namespace

// Reads a text file into a store's buffer and cuts it into lines in place.
// The buffer holds, from its start: the lines cut so far (out_), unused
// room, the line being cut (from in_), the rest of what has been read (to
// avail_). Each line's text is moved down over the terminators and
// headroom before it, decoded on the way: one byte per character below
// U+0100, else two. Lines of 8-bit text that need two bytes per character
// may take more room than their bytes did; they use the headroom left
// before the file's text, and when that runs out the unread rest of the
// file is moved up to make more (rarely: the terminators dropped before
// them make room too), so nothing is overwritten before it is decoded.
class LineCutter {
 public:
  LineCutter(LineStore& store, const CodePage* ansi, LineObserver* observer = nullptr)
      : store_(store), buf_(store.bytes_), ansi_(ansi), observer_(observer) {}

  void LoadFile(const std::string& path, Env& env, const LoadControl& control) {
    path_ = &path;
    size_t size = 0;
    const UniqueFd fd = OpenTextFile(path, env, size, control);
    fileSize_ = size;
    // Room for 8-bit text whose lines grow when decoded, and so that the
    // read that finds the end of the file has room to read into.
    const size_t headroom = size / 64;
    buf_.Resize(headroom + size + 4096);
    in_ = scan_ = avail_ = headroom;
    ReserveOffsets(size / 32 + 2);
    bool eof = false;
    while (!eof) {
      if (control.Cancelled()) throw LoadCancelled();
      if (avail_ == buf_.size()) buf_.Resize(buf_.size() + buf_.size() / 2);  // the file has grown
      const size_t want = std::min(kReadBytes, buf_.size() - avail_);
      const size_t got = ReadTextFile(path, fd.Get(), buf_.data() + avail_, want, env);
      if (control.digest != nullptr) control.digest->Update(buf_.data() + avail_, got);
      avail_ += got;
      read_ += got;
      eof = got == 0;
      if (!encodingKnown_) {
        if (avail_ - in_ < 3 && !eof) continue;
        size_t mark = 0;
        encoding_ = EncodingOf(std::string_view(buf_.data() + in_, std::min<size_t>(avail_ - in_, 3)), mark);
        encodingKnown_ = true;
        in_ = scan_ = in_ + mark;
      }
      Cut(eof);
      Report();
    }
    Finish();
  }

  void CutText(std::u16string_view text) {
    buf_.Resize(2 * text.size());
    char* b = buf_.data();
    for (size_t i = 0; i < text.size(); ++i) {
      b[2 * i] = static_cast<char>(text[i] & 0xFF);
      b[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    ReserveOffsets(text.size() / 16 + 2);
    encoding_ = TextEncoding::kUtf16LE;
    encodingKnown_ = true;
    avail_ = 2 * text.size();
    Cut(true);
    Finish();
  }

 private:
  // Cuts the lines that lie whole in [in_, avail_); at the end of the file
  // also the last one.
  void Cut(bool eof) {
    if (encoding_ == TextEncoding::kUtf16LE || encoding_ == TextEncoding::kUtf16BE) {
      Cut16(eof);
    } else {
      Cut8(eof);
    }
  }

  // ANSI or UTF-8: CR, LF and NUL are never part of a longer character in
  // these encodings, so lines are found on the bytes and decoded one by one.
  void Cut8(bool eof) {
    while (!ended_) {
      const char* b = buf_.data();
      const char* brk = FindBreak(b + scan_, b + avail_, high_);
      const size_t at = static_cast<size_t>(brk - b);
      if (at == avail_) {
        scan_ = at;
        if (eof && at > in_) {
          EmitLine8(at, at);
          in_ = at;
        }
        return;
      }
      size_t next = at + 1;
      if (*brk == '\r') {
        if (at + 1 == avail_ && !eof) {  // an LF may follow
          scan_ = at;
          return;
        }
        if (at + 1 < avail_ && b[at + 1] == '\n') ++next;
      } else if (*brk == '\0') {
        restLine_ = static_cast<int64_t>(used_);  // the NUL's line
        if (at > in_) next = EmitLine8(at, next);
        ended_ = true;
        in_ = next;
        break;
      }
      if (high_) {
        next = EmitLine8(at, next);
      } else {
        // An ASCII line, the most common kind by far: moved down as it is.
        char* w = buf_.data();
        std::memmove(w + out_, w + in_, at - in_);
        out_ += at - in_;
        PushOffset(out_);
      }
      in_ = scan_ = next;
      high_ = false;
    }
    SkipRest(eof);
  }

  // UTF-16: lines are found on whole code units.
  void Cut16(bool eof) {
    while (!ended_) {
      const char* b = buf_.data();
      const size_t whole = avail_ - ((avail_ - in_) & 1);  // an odd last byte is no unit (yet)
      size_t at = scan_;
      char16_t c = 0;
      for (; at < whole; at += 2) {
        c = Unit(b + at);
        if (c == u'\r' || c == u'\n' || c == 0) break;
        unitBits_ |= c;
      }
      if (at == whole) {
        scan_ = at;
        if (eof && at > in_) {
          EmitLine16(at);
          in_ = at;
        }
        return;
      }
      size_t next = at + 2;
      if (c == u'\r') {
        if (next == whole && !eof) {  // an LF may follow
          scan_ = at;
          return;
        }
        if (next < whole && Unit(b + next) == u'\n') next += 2;
      } else if (c == 0) {
        if (at > in_) EmitLine16(at);
        ended_ = true;
        in_ = next;
        break;
      }
      EmitLine16(at);
      in_ = scan_ = next;
      unitBits_ = 0;
    }
    SkipRest(eof);
  }

  // Tells the observer about the lines stored since it was told last.
  void Report() {
    const int64_t stored = static_cast<int64_t>(used_) - 1;
    if (observer_ == nullptr || stored == reported_) return;
    store_.count_ = stored;
    observer_->Stored(store_, reported_, stored, read_, fileSize_);
    reported_ = stored;
  }

  char16_t Unit(const char* p) const {
    const auto lo = static_cast<unsigned char>(p[0]);
    const auto hi = static_cast<unsigned char>(p[1]);
    return static_cast<char16_t>(encoding_ == TextEncoding::kUtf16LE ? (hi << 8) | lo : (lo << 8) | hi);
  }

  // Stores the 8-bit line [in_, end), whose unread rest of the file starts
  // at `next`; returns where that rest starts now.
  size_t EmitLine8(size_t end, size_t next) {
    char* b = buf_.data();
    const size_t len = end - in_;
    if (!high_) {
      std::memmove(b + out_, b + in_, len);
      out_ += len;
      PushOffset(out_);
      return next;
    }
    scratch_.clear();
    const char* line = b + in_;
    if (encoding_ == TextEncoding::kUtf8) {
      DecodeUtf8Line(reinterpret_cast<const unsigned char*>(line), len);
    } else {
      ansi_->Decode(std::string_view(line, len), scratch_);
    }
    if (!AnyAbove0xFF(scratch_)) {
      // One unit per byte at most: it fits where its bytes were.
      for (size_t k = 0; k < scratch_.size(); ++k) b[out_ + k] = static_cast<char>(scratch_[k]);
      out_ += scratch_.size();
      PushOffset(out_);
      return next;
    }
    const size_t need = 2 * scratch_.size();
    if (out_ + need > next) {
      next = MakeRoom(out_ + need - next, next);
      b = buf_.data();
    }
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(b + out_, scratch_.data(), need);  // the units are little-endian already
    } else {
      for (size_t k = 0; k < scratch_.size(); ++k) {
        b[out_ + 2 * k] = static_cast<char>(scratch_[k] & 0xFF);
        b[out_ + 2 * k + 1] = static_cast<char>(scratch_[k] >> 8);
      }
    }
    MarkTwoBytes();
    out_ += need;
    PushOffset(out_);
    return next;
  }

  // Stores the UTF-16 line [in_, end). Its text never takes more room than
  // its units did, and is written front to back, so it never overtakes
  // what it still has to read.
  void EmitLine16(size_t end) {
    char* b = buf_.data();
    const size_t units = (end - in_) / 2;
    if ((unitBits_ & 0xFF00) == 0) {
      for (size_t k = 0; k < units; ++k) b[out_ + k] = static_cast<char>(Unit(b + in_ + 2 * k));
      out_ += units;
    } else {
      for (size_t k = 0; k < units; ++k) {
        const char16_t c = Unit(b + in_ + 2 * k);
        b[out_ + 2 * k] = static_cast<char>(c & 0xFF);
        b[out_ + 2 * k + 1] = static_cast<char>(c >> 8);
      }
      MarkTwoBytes();
      out_ += 2 * units;
    }
    PushOffset(out_);
  }

  // Strict UTF-8 after a UTF-8 mark; malformed text is an error.
  void DecodeUtf8Line(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n;) {
      if (p[i] < 0x80) {
        scratch_ += static_cast<char16_t>(p[i++]);
        continue;
      }
      uint32_t c = 0;
      const size_t len = ReadUtf8(p + i, n - i, c);
      if (len == 0) ThrowNoMapping(FullPath(*path_), static_cast<long long>(used_));  // the line being cut
      AppendUtf16(c, scratch_);
      i += len;
    }
  }

  // Moves the unread rest of the file, which starts at `next`, up by at
  // least `atLeast` bytes; returns where it starts now.
  size_t MakeRoom(size_t atLeast, size_t next) {
    const size_t shift = std::max(atLeast, buf_.size() / 8);
    buf_.Resize(buf_.size() + shift);
    char* b = buf_.data();
    std::memmove(b + next + shift, b + next, avail_ - next);
    avail_ += shift;
    return next + shift;
  }

  // After a NUL the rest of the file is read and dropped; after a UTF-8
  // mark it must still be well-formed, and its line breaks are counted so
  // that an error there names its line.
  void SkipRest(bool eof) {
    size_t keep = 0;
    if (encoding_ == TextEncoding::kUtf8) {
      const std::string_view rest(buf_.data() + in_, avail_ - in_);
      keep = eof ? 0 : Utf8IncompleteTail(rest);
      const size_t whole = rest.size() - keep;
      const size_t bad = FindMalformedUtf8(reinterpret_cast<const unsigned char*>(rest.data()), whole);
      CountRestLines(rest.substr(0, bad));
      if (bad < whole) ThrowNoMapping(FullPath(*path_), restLine_);
      std::memmove(buf_.data() + in_, rest.data() + rest.size() - keep, keep);
    }
    avail_ = scan_ = in_ + keep;
  }

  // Counts the line breaks of the text after a NUL into restLine_: CR LF,
  // LF and a lone CR each end a line, as they do before it.
  void CountRestLines(std::string_view text) {
    for (const char c : text) {
      if (c == '\r' || (c == '\n' && !restAfterCr_)) ++restLine_;
      restAfterCr_ = c == '\r';
    }
  }

  void ReserveOffsets(size_t n) {
    store_.starts32_.Resize(n);
    used_ = 0;
    PushOffset(0);
  }

  void PushOffset(uint64_t offset) {
    if (used_ < room32_ && offset < LineStore::kTwoByteLine32) {
      starts32_[used_++] = static_cast<uint32_t>(offset);
      return;
    }
    PushOffsetSlowly(offset);
  }

  // Grows the offsets, or turns them to 64 bits.
  void PushOffsetSlowly(uint64_t offset) {
    room32_ = 0;
    if (store_.starts64_.empty()) {
      if (offset < LineStore::kTwoByteLine32) {
        if (used_ == store_.starts32_.size()) store_.starts32_.Resize(2 * used_);
        store_.starts32_[used_++] = static_cast<uint32_t>(offset);
        starts32_ = store_.starts32_.data();
        room32_ = store_.starts32_.size();
        return;
      }
      // The text has passed 2 GiB: 64-bit offsets from now on.
      PageArray<uint64_t>& wide = store_.starts64_;
      wide.Resize(2 * store_.starts32_.size());
      for (size_t i = 0; i < used_; ++i) {
        const uint32_t s = store_.starts32_[i];
        wide[i] = (s & ~LineStore::kTwoByteLine32) |
                  ((s & LineStore::kTwoByteLine32) != 0 ? LineStore::kTwoByteLine64 : 0);
      }
      store_.starts32_ = PageArray<uint32_t>();
    }
    if (used_ == store_.starts64_.size()) store_.starts64_.Resize(2 * used_);
    store_.starts64_[used_++] = offset;
  }

  // The line that starts at the last offset pushed is stored in two bytes
  // per unit.
  void MarkTwoBytes() {
    if (store_.starts64_.empty()) {
      store_.starts32_[used_ - 1] |= LineStore::kTwoByteLine32;
    } else {
      store_.starts64_[used_ - 1] |= LineStore::kTwoByteLine64;
    }
  }

  void Finish() {
    buf_.Resize(out_);
    buf_.ShrinkToFit();
    const size_t offsets = used_ > 1 ? used_ : 0;  // no lines: no offsets either
    if (store_.starts64_.empty()) {
      store_.starts32_.Resize(offsets);
      store_.starts32_.ShrinkToFit();
    } else {
      store_.starts64_.Resize(offsets);
      store_.starts64_.ShrinkToFit();
    }
    store_.count_ = static_cast<int64_t>(used_) - 1;
  }

  LineStore& store_;
  PageBuffer& buf_;
  const std::string* path_ = nullptr;  // the file being loaded, for errors
  const CodePage* ansi_;               // for 8-bit text without a mark
  LineObserver* observer_;
  int64_t reported_ = 0;  // lines the observer has been told about
  size_t fileSize_ = 0;   // as the file was when opened
  size_t read_ = 0;       // bytes read so far
  TextEncoding encoding_ = TextEncoding::kAnsi;
  bool encodingKnown_ = false;
  size_t out_ = 0;                // end of the lines cut so far
  size_t in_ = 0;                 // start of the line being cut
  size_t scan_ = 0;               // where the search for its end goes on
  size_t avail_ = 0;              // end of what has been read
  bool high_ = false;             // 8-bit: a byte of 0x80 or more in [in_, scan_)
  char16_t unitBits_ = 0;         // UTF-16: the units of [in_, scan_) or-ed together
  bool ended_ = false;            // a NUL has ended the text
  int64_t restLine_ = 0;          // after the NUL: the line, from 1, of what is checked next
  bool restAfterCr_ = false;      // after the NUL: the last byte checked was a CR
  size_t used_ = 0;               // offsets pushed
  uint32_t* starts32_ = nullptr;  // store_.starts32_ while offsets take 32 bits and have room
  size_t room32_ = 0;             // its size then, else 0
  std::u16string scratch_;        // the decoded text of one line
};

LineStore LineStore::Load(const std::string& path, const CodePage& ansi, Env& env,
                          const LoadControl& control) {
  LineStore store;
  try {
    LineCutter(store, &ansi).LoadFile(path, env, control);
  } catch (...) {
    RethrowNamingFile(path);
  }
  return store;
}

LineStore LineStore::Load(const std::string& path, const CodePage& ansi, Env& env, const LoadControl& control,
                          LineObserver& observer) {
  LineStore store;
  try {
    LineCutter(store, &ansi, &observer).LoadFile(path, env, control);
  } catch (...) {
    RethrowNamingFile(path);
  }
  return store;
}

LineStore LineStore::FromText(std::u16string_view text) {
  LineStore store;
  LineCutter(store, nullptr).CutText(text);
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
