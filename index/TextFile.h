// TextFile: reading a text file the way every catalog is read, with the
// encoding chosen by its mark (UTF-8, UTF-16 LE, UTF-16 BE, else the ANSI
// code page). Files are read in pieces and decoded as they arrive, so
// loading needs no copy of the whole file; LineStore cuts the text into
// lines.
// Thread safety: free functions and values without shared state.
#pragma once

#include <string>
#include <string_view>

#include "index/CodePage.h"
#include "index/Env.h"

namespace idx {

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

// Reads and decodes the whole file through `env`. Throws Error
// `Cannot open file "%s". %s` (full path, reason) when it cannot be opened,
// is not a regular file (a FIFO or device is refused at once, never waited
// on or read) or a read fails, and "No mapping for the Unicode character
// exists in the target multi-byte code page" for malformed UTF-8 after a
// UTF-8 mark.
void LoadText(const std::string& path, const CodePage& ansi, TextSink& out, Env& env = Env::Default());
std::u16string LoadText(const std::string& path, const CodePage& ansi, Env& env = Env::Default());

// The absolute, normalized form of `path`, as error messages show it.
std::string FullPath(const std::string& path);

}  // namespace idx
