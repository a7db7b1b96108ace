// SHA-256 against published and sha256sum's digests, with either engine,
// whole and fed in pieces that cut the blocks anywhere.
#include "base/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* label;
  std::string message;
  const char* digest;
};

// Padding adds one 0x80 byte and an 8-byte length, so 55+1+8 = 64 fits one block while 56+1+8 = 65
// spills into a second; at 64 bytes all padding gets its own block.
const Case kCases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"55 bytes: the length fits the block", std::string(55, 'a'),
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"56 bytes: the length takes a block", std::string(56, 'a'),
     "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"1000 bytes", std::string(1000, 'a'),
     "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
};

const idx::Sha256::Engine kEngines[] = {idx::Sha256::Engine::kFastest, idx::Sha256::Engine::kPortable};

TEST(Sha256, DigestsWholeAndInPieces) {
  for (const idx::Sha256::Engine engine : kEngines) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.label) + (engine == idx::Sha256::Engine::kPortable ? ", portable" : ""));
      idx::Sha256 whole(engine);
      whole.Update(c.message.data(), c.message.size());
      EXPECT_EQ(whole.FinalHex(), c.digest);
      // A second FinalHex with no Update in between must give the digest of empty input, which is
      // kCases[0].
      EXPECT_EQ(whole.FinalHex(), kCases[0].digest) << "Final leaves the object as new";
      // The piece sizes cut blocks at every offset (1), unevenly (3), just short of a block (63)
      // and just past one (65).
      for (const size_t piece : {1, 3, 63, 65}) {
        idx::Sha256 pieces(engine);
        for (size_t at = 0; at < c.message.size(); at += piece) {
          // The last piece shrinks to what remains: 56 bytes in pieces of 3 make 18 pieces and a
          // final 2, and an empty message makes no Update call.
          pieces.Update(c.message.data() + at, std::min(piece, c.message.size() - at));
        }
        EXPECT_EQ(pieces.FinalHex(), c.digest) << "in pieces of " << piece;
      }
    }
  }
}

TEST(Sha256, EnginesAgreeOnManyBlocks) {
  std::string data(100000, '\0');
  // The pattern (i * 7 + 3) & 0xFF gives a fixed input, so one expected digest serves both
  // engines.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  for (const idx::Sha256::Engine engine : kEngines) {
    idx::Sha256 sha(engine);
    // 4097 = 64 × 64 + 1, so the second Update starts with one byte already held from the first.
    sha.Update(data.data(), 4097);
    sha.Update(data.data() + 4097, data.size() - 4097);
    EXPECT_EQ(sha.FinalHex(), "d96bab6a55ee326ba206dd4a85a6e95e14360d7fabbf448f03e689c24382b7d0");
  }
}

}  // namespace
