// Sha256: the SHA-256 digest of bytes fed to it in pieces, for content
// hashes the operator can compare with `sha256sum`'s. Where the processor
// has the SHA extensions (x86), blocks go through them, else through
// portable code; both give the same digest.
// Thread safety: one object per thread; distinct objects are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace idx {

class Sha256 {
 public:
  enum class Engine { kFastest, kPortable };

  explicit Sha256(Engine engine = Engine::kFastest);

  // Appends `n` bytes to the message.
  void Update(const void* data, size_t n);
  // The digest of everything appended; the object is left as new.
  std::array<uint8_t, 32> Final();
  // Final, in lower-case hexadecimal (64 characters), as sha256sum prints it.
  std::string FinalHex();

  // Whether kFastest uses the processor's SHA extensions here.
  static bool HasShaExtensions();

 private:
  using Compress = void (*)(uint32_t* state, const uint8_t* blocks, size_t count);

  Compress compress_;
  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> pending_{};  // the bytes of an unfinished block
  size_t pendingBytes_ = 0;
  uint64_t totalBytes_ = 0;
};

}  // namespace idx
