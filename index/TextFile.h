// TextFile: reading a text file the way every catalog is read, with the
// encoding chosen by its mark (UTF-8, UTF-16 LE, UTF-16 BE, else the ANSI
// code page). LoadText reads in pieces and decodes them as they arrive;
// LineStore::Load reads the bytes into the store and decodes them there,
// by the same rules, with the opening, reading and choice of encoding
// below.
// Thread safety: free functions and values without shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include "base/Env.h"
#include "base/FilePath.h"
#include "base/Sha256.h"
#include "index/CodePage.h"

namespace idx {

// What the load of a catalog file may take, and whether it is still wanted.
struct LoadControl {
  // A larger file is refused before anything is read or held for it.
  uint64_t maxFileBytes = std::numeric_limits<uint64_t>::max();
  // Once this reads true, the load is abandoned: LoadCancelled is thrown
  // before the file's next piece is read (every 512 KiB, a few thousand
  // lines). Null: never.
  const std::atomic<bool>* cancel = nullptr;
  // Where the identity of the file as it was opened goes (see
  // FileIdentity), for a caller that checks afterwards whether the file
  // was replaced or written to while it was loaded. Null: nowhere.
  FileIdentity* opened = nullptr;
  // Fed every byte read from the file, in order, as it is read (the mark
  // too): the content hash costs no second read. Null: none.
  Sha256* digest = nullptr;

  bool Cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
};

// What an abandoned load throws. Not an Error: nothing failed, the loaded
// text is just no longer wanted.
class LoadCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "catalog load abandoned"; }
};

// Where decoded text goes, in pieces of any size, in order.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // A hint, given once before the text: it will have at most `units` code
  // units and came from a file of `fileBytes` bytes.
  virtual void Reserve(size_t units, size_t fileBytes) = 0;
  // REQUIRES: every byte < 0x80.
  virtual void AppendAscii(const char* bytes, size_t n) = 0;
  virtual void AppendUnits(const char16_t* units, size_t n) = 0;
};

// Reads and decodes the whole file through `env`. Throws FileError
// `Cannot open file "%s". %s` (full path, reason) when it cannot be opened,
// is not a regular file (a FIFO or device is refused at once, never waited
// on or read) or a read fails, and "No mapping for the Unicode character
// exists in the target multi-byte code page" for malformed UTF-8 after a
// UTF-8 mark (located in the file; see ThrowNoMapping).
void LoadText(const std::string& path, const CodePage& ansi, TextSink& out, Env& env = Env::Default());
std::u16string LoadText(const std::string& path, const CodePage& ansi, Env& env = Env::Default());

// The encodings a text file may be in, told apart by its first bytes.
enum class TextEncoding { kAnsi, kUtf8, kUtf16LE, kUtf16BE };
// The encoding of a file that begins with `head` (its first three bytes, or
// all of a shorter file); `markBytes` gets the length of the mark, which is
// not part of the text.
TextEncoding EncodingOf(std::string_view head, size_t& markBytes);

// Opens `path` for reading as a text file and returns the descriptor;
// `size` gets the size the file has now. Throws `Cannot open file "%s". %s`
// as LoadText does, and with the reason "File too large (<size>, more than
// the limit of <limit> for a catalog)" for a file larger than
// control.maxFileBytes. Tells control.opened which file it opened.
UniqueFd OpenTextFile(const std::string& path, Env& env, size_t& size, const LoadControl& control = {});

// Called in a catch block of a file's load: throws the exception being
// handled as an error that names the file `path`. A FileError names it
// already and is thrown again as it is, and so is LoadCancelled; no memory becomes `Cannot open file
// "%s". <the system's reason for ENOMEM>`, any other std::exception `Cannot
// open file "%s". <its message>`; anything else is thrown again as it is.
[[noreturn]] void RethrowNamingFile(const std::string& path);

// One read of at most `n` bytes of the file opened from `path` (retried
// when interrupted); 0 at its end. Throws `Cannot open file "%s". %s` when
// the read fails.
size_t ReadTextFile(const std::string& path, int fd, char* buf, size_t n, Env& env);

}  // namespace idx
