/*
 * Computes SHA-256 digests. Update gathers input into whole blocks and hands them to a compression
 * function chosen at construction, either the portable one or one on the x86 SHA extensions when
 * the CPU has them. Final pads, appends the bit length and reads the digest out. Both functions
 * take the same eight-word state in A..H order and any number of consecutive blocks, so either can
 * serve any call.
 */
#include "base/Sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define INDEXSERVER_SHA_NI 1
#endif

namespace idx {
namespace {

constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Each 64-byte block: expand to 64 schedule words from big-endian bytes, run 64 rounds on copies
// of the state, then add them back into it.
void CompressPortable(uint32_t* state, const uint8_t* blocks, size_t count) {
  uint32_t w[64];
  for (; count > 0; --count, blocks += 64) {
    for (int t = 0; t < 16; ++t) {
      w[t] = uint32_t{blocks[4 * t]} << 24 | uint32_t{blocks[4 * t + 1]} << 16 |
             uint32_t{blocks[4 * t + 2]} << 8 | uint32_t{blocks[4 * t + 3]};
    }
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t t1 =
          h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef INDEXSERVER_SHA_NI

#define INDEXSERVER_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds on the message words `w` (big-endian order already).
INDEXSERVER_SHA_TARGET inline __attribute__((always_inline)) void Rounds(__m128i& abef, __m128i& cdgh,
                                                                         __m128i w, int group) {
  // Each sha256rnds2 does two rounds on the low two words of k; the 0x0E shuffle brings words 2
  // and 3 down for the second pair, and the two registers swap roles between the calls.
  __m128i k = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
  k = _mm_shuffle_epi32(k, 0x0E);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
}

// The next four words from the last sixteen (w0 oldest):
// W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
INDEXSERVER_SHA_TARGET inline __attribute__((always_inline)) __m128i Schedule(__m128i w0, __m128i w1,
                                                                              __m128i w2, __m128i w3) {
  // msg1 adds s0 of the next words to w0; alignr takes W[t-7] from w2 and w3 (words 9 to 12 for
  // new words 16 to 19); msg2 then adds s1 of the words two back.
  const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(t, w3);
}

// The state is kept as the instructions want it: ABEF and CDGH.
INDEXSERVER_SHA_TARGET void CompressShaNi(uint32_t* state, const uint8_t* blocks, size_t count) {
  // Shuffle mask reversing the bytes of each 32-bit word, so loaded message words become
  // big-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  dcba = _mm_shuffle_epi32(dcba, 0xB1);           // CDAB
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);           // EFGH
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);  // ABEF
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
  for (; count > 0; --count, blocks += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    const auto load = [blocks, byteSwap](int i) INDEXSERVER_SHA_TARGET {
      return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
    };
    __m128i w0 = load(0);
    __m128i w1 = load(1);
    __m128i w2 = load(2);
    __m128i w3 = load(3);
    Rounds(abef, cdgh, w0, 0);
    Rounds(abef, cdgh, w1, 1);
    Rounds(abef, cdgh, w2, 2);
    Rounds(abef, cdgh, w3, 3);
    // Groups 4 to 15, four per pass: each new quartet replaces the oldest, so w0..w3 always hold
    // the last sixteen words, and 16 groups of four make 64 rounds.
    for (int group = 4; group < 16; group += 4) {
      w0 = Schedule(w0, w1, w2, w3);
      Rounds(abef, cdgh, w0, group);
      w1 = Schedule(w1, w2, w3, w0);
      Rounds(abef, cdgh, w1, group + 1);
      w2 = Schedule(w2, w3, w0, w1);
      Rounds(abef, cdgh, w2, group + 2);
      w3 = Schedule(w3, w0, w1, w2);
      Rounds(abef, cdgh, w3, group + 3);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  // Undoes the entry shuffles, storing the state back in A..H order for the next call or for
  // Final.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool DetectShaExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // All three instruction sets the target attribute names are required; a CPU that cannot answer
  // leaf 1 or leaf 7 counts as lacking them.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

#else

bool DetectShaExtensions() { return false; }

#endif

}  // namespace

bool Sha256::HasShaExtensions() {
  // Detected once; the static's initialization is thread-safe, so concurrent first calls agree.
  static const bool has = DetectShaExtensions();
  return has;
}

Sha256::Sha256(Engine engine) : compress_(&CompressPortable), state_(kInitial) {
#ifdef INDEXSERVER_SHA_NI
  // Any other engine, or a CPU without the extensions, keeps the portable function.
  if (engine == Engine::kFastest && HasShaExtensions()) compress_ = &CompressShaNi;
#else
  (void)engine;
#endif
}

void Sha256::Update(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  totalBytes_ += n;
  // Tops up a partly filled block first; if the input still does not fill it, all of it is
  // buffered and nothing is compressed.
  if (pendingBytes_ > 0) {
    const size_t take = std::min(n, pending_.size() - pendingBytes_);
    std::memcpy(pending_.data() + pendingBytes_, p, take);
    pendingBytes_ += take;
    p += take;
    n -= take;
    if (pendingBytes_ < pending_.size()) return;
    compress_(state_.data(), pending_.data(), 1);
    pendingBytes_ = 0;
  }
  // Whole blocks are compressed straight from the caller's memory; only the remainder under a
  // block is copied.
  if (n >= 64) {
    compress_(state_.data(), p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  std::memcpy(pending_.data(), p, n);
  pendingBytes_ = n;
}

std::array<uint8_t, 32> Sha256::Final() {
  // Taken before Update below adds the padding to totalBytes_, so the length counts only the
  // message.
  const uint64_t bits = totalBytes_ * 8;
  uint8_t tail[72] = {0x80};
  // Brings the buffered bytes to 56 of a block so the 8-byte length ends it: with 10 pending, 46
  // bytes (0x80 then zeros) and the length make 64; with 60 pending, 60 more spill into a second
  // block, 60+60+8 = 128.
  const size_t padding = (pendingBytes_ < 56 ? 56 : 120) - pendingBytes_;
  for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(tail, padding + 8);
  std::array<uint8_t, 32> digest;
  for (size_t i = 0; i < 8; ++i) {
    for (size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
  }
  // Reset so the object can hash a new message.
  state_ = kInitial;
  pendingBytes_ = 0;
  totalBytes_ = 0;
  return digest;
}

std::string Sha256::FinalHex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t byte : Final()) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

}  // namespace idx
