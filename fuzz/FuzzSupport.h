// FuzzSupport: what the libFuzzer targets share: an invariant check that
// stops the run, a byte-to-text mapping that reaches every UTF-16 code unit,
// a temporary folder, and serving a connection over a socket pair.
// Thread safety: each function is safe on any thread; a TempDir belongs to
// one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/Connection.h"

// Aborts with a message when `cond` does not hold: libFuzzer then keeps the
// input as a crash.
#define FUZZ_CHECK(cond, what) ((cond) ? (void)0 : ::fuzz::CheckFailed(#cond, what, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] void CheckFailed(const char* cond, std::string_view what, const char* file, int line);

// Text from fuzz bytes: each byte is the code unit of its value, except
// kWideEscape, whose next two bytes (little-endian) give any code unit. So
// ASCII text stays readable in a corpus file and every unit is reachable.
inline constexpr unsigned char kWideEscape = 0xFF;
std::u16string UnitsFromBytes(std::string_view bytes);

// Cuts `bytes` at every `separator` byte.
std::vector<std::string_view> SplitBytes(std::string_view bytes, char separator);

// A fresh folder under $TMPDIR (else /dev/shm, else /tmp), removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Removes everything inside the folder, keeping the folder.
  void Clear() const;

 private:
  std::string path_;
};

struct Exchange {
  int runs = 0;      // runs of `serve` that returned normally
  std::string sent;  // every byte the server side sent
};

// Serves `input` as a client would send it: a net::Connection on one end of
// an AF_UNIX socket pair, `input` written from the other end by a thread in
// pieces of `piece` bytes (0: all at once), then its sending side shut down,
// while everything the server sends is read back. Calls `serve` again and
// again, as a connection's thread does, until it throws idx::Error or the
// connection is no longer open; then closes the connection and joins the
// writer. Any other exception propagates (a crash for libFuzzer).
Exchange ServeOverSocketPair(std::string_view input, size_t piece,
                             const std::function<void(net::Connection&)>& serve);

}  // namespace fuzz
