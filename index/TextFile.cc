#include "index/TextFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "index/Error.h"
#include "index/TextRules.h"

namespace idx {

namespace {

[[noreturn]] void ThrowNoMapping() {
  throw Error("No mapping for the Unicode character exists in the target multi-byte code page");
}

// Length of the run of bytes below 0x80 at the start of [p, p + n).
size_t AsciiPrefix(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// Strict UTF-8 of a run without ASCII bytes: overlong forms, encoded
// surrogates, values past U+10FFFF, stray continuation bytes and truncated
// sequences are all errors.
void DecodeUtf8Run(const unsigned char* p, size_t n, std::u16string& out) {
  size_t i = 0;
  while (i < n) {
    uint32_t c = 0;
    const size_t len = ReadUtf8(p + i, n - i, c);
    if (len == 0) ThrowNoMapping();
    AppendUtf16(c, out);
    i += len;
  }
}

// Files are read in pieces of this size.
constexpr size_t kPieceBytes = size_t{1} << 20;

// Decodes a file's bytes as they arrive in pieces of any size. The mark is
// chosen from the first bytes; ANSI and UTF-8 text is decoded a run of whole
// lines at a time (LF is never part of a multi-byte character there), UTF-16
// a whole number of units at a time.
class StreamDecoder {
 public:
  StreamDecoder(const CodePage& ansi, TextSink& out, size_t sizeHint)
      : ansi_(ansi), out_(out), sizeHint_(sizeHint) {}

  void Feed(std::string_view piece) {
    if (mode_ == Mode::kUnknown) {
      carry_.append(piece);
      if (carry_.size() < 3) return;
      ChooseMode();
      std::string first;
      first.swap(carry_);
      Process(first, false);
      return;
    }
    if (carry_.empty()) {
      Process(piece, false);
    } else {
      carry_.append(piece);
      std::string joined;
      joined.swap(carry_);
      Process(joined, false);
    }
  }

  void Finish() {
    if (mode_ == Mode::kUnknown) ChooseMode();
    std::string rest;
    rest.swap(carry_);
    Process(rest, true);
  }

 private:
  enum class Mode { kUnknown, kAnsi, kUtf8, kUtf16LE, kUtf16BE };

  void ChooseMode() {
    std::string_view head(carry_);
    size_t mark = 0;
    if (head.substr(0, 3) == "\xEF\xBB\xBF") {
      mode_ = Mode::kUtf8;
      mark = 3;
    } else if (head.substr(0, 2) == "\xFF\xFE") {
      mode_ = Mode::kUtf16LE;
      mark = 2;
    } else if (head.substr(0, 2) == "\xFE\xFF") {
      mode_ = Mode::kUtf16BE;
      mark = 2;
    } else {
      mode_ = Mode::kAnsi;
    }
    const size_t units = sizeHint_ > mark ? sizeHint_ - mark : 0;
    out_.Reserve(mode_ == Mode::kUtf16LE || mode_ == Mode::kUtf16BE ? units / 2 : units, sizeHint_);
    carry_.erase(0, mark);
  }

  // Decodes what can be decoded now and keeps the rest for the next piece.
  void Process(std::string_view bytes, bool last) {
    if (mode_ == Mode::kUtf16LE || mode_ == Mode::kUtf16BE) {
      const size_t whole = bytes.size() & ~size_t{1};  // an odd last byte is no character
      DecodeUtf16(bytes.substr(0, whole));
      if (!last) carry_.assign(bytes.substr(whole));
      return;
    }
    size_t upTo = bytes.size();
    if (!last) {
      const size_t lf = bytes.rfind('\n');
      upTo = lf == std::string_view::npos ? 0 : lf + 1;
      carry_.assign(bytes.substr(upTo));
    }
    if (mode_ == Mode::kUtf8) {
      DecodeUtf8(bytes.substr(0, upTo));
    } else {
      DecodeAnsi(bytes.substr(0, upTo));
    }
  }

  void DecodeUtf16(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const bool big = mode_ == Mode::kUtf16BE;
    const size_t units = bytes.size() / 2;
    scratch_.resize(units);
    for (size_t i = 0; i < units; ++i) {
      const unsigned a = p[2 * i];
      const unsigned b = p[2 * i + 1];
      scratch_[i] = static_cast<char16_t>(big ? (a << 8) | b : (b << 8) | a);
    }
    out_.AppendUnits(scratch_.data(), units);
  }

  void DecodeUtf8(std::string_view bytes) {
    const char* p = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
      const size_t ascii = AsciiPrefix(p + i, n - i);
      out_.AppendAscii(p + i, ascii);
      i += ascii;
      size_t j = i;
      while (j < n && static_cast<unsigned char>(p[j]) >= 0x80) ++j;
      if (j > i) {
        scratch_.clear();
        DecodeUtf8Run(reinterpret_cast<const unsigned char*>(p + i), j - i, scratch_);
        out_.AppendUnits(scratch_.data(), scratch_.size());
      }
      i = j;
    }
  }

  // ASCII lines go straight through; each run of other lines goes to the
  // code page converter.
  void DecodeAnsi(std::string_view bytes) {
    const char* p = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
      const size_t ascii = AsciiPrefix(p + i, n - i);
      if (ascii == n - i) {
        out_.AppendAscii(p + i, ascii);
        return;
      }
      // Keep the ASCII lines before the first non-ASCII byte's line.
      size_t lineStart = i + ascii;
      while (lineStart > i && p[lineStart - 1] != '\n') --lineStart;
      out_.AppendAscii(p + i, lineStart - i);
      // The non-ASCII stretch ends where an all-ASCII line begins.
      size_t end = lineStart;
      for (;;) {
        const void* lf = std::memchr(p + end, '\n', n - end);
        if (lf == nullptr) {
          end = n;
          break;
        }
        end = static_cast<size_t>(static_cast<const char*>(lf) - p) + 1;
        const void* nextLf = std::memchr(p + end, '\n', n - end);
        const size_t nextEnd = nextLf ? static_cast<size_t>(static_cast<const char*>(nextLf) - p) + 1 : n;
        if (AsciiPrefix(p + end, nextEnd - end) == nextEnd - end) break;
      }
      scratch_.clear();
      ansi_.Decode(std::string_view(p + lineStart, end - lineStart), scratch_);
      out_.AppendUnits(scratch_.data(), scratch_.size());
      i = end;
    }
  }

  const CodePage& ansi_;
  TextSink& out_;
  size_t sizeHint_;
  Mode mode_ = Mode::kUnknown;
  std::string carry_;
  std::u16string scratch_;
};

// The decoded text as one UTF-16 string.
struct WideText final : TextSink {
  std::u16string text;
  void Reserve(size_t units, size_t) override { text.reserve(units); }
  void AppendAscii(const char* bytes, size_t n) override {
    const size_t at = text.size();
    text.resize(at + n);
    for (size_t i = 0; i < n; ++i) text[at + i] = static_cast<unsigned char>(bytes[i]);
  }
  void AppendUnits(const char16_t* units, size_t n) override { text.append(units, n); }
};

}  // namespace

std::string FullPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return abs.lexically_normal().string();
}

void DecodeText(std::string_view bytes, const CodePage& ansi, TextSink& out) {
  StreamDecoder decoder(ansi, out, bytes.size());
  decoder.Feed(bytes);
  decoder.Finish();
}

std::u16string DecodeText(std::string_view bytes, const CodePage& ansi) {
  WideText text;
  DecodeText(bytes, ansi, text);
  return std::move(text.text);
}

void LoadText(const std::string& path, const CodePage& ansi, TextSink& out, Env& env) {
  // O_NONBLOCK keeps open() from waiting for a writer when the name is a
  // FIFO. Only regular files are read, and for them the flag changes
  // nothing, so it stays set.
  UniqueFd fd(env.Open(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd.Valid()) ThrowCannotOpen(FullPath(path), errno);
  struct stat st {};
  if (env.Fstat(fd.Get(), &st) != 0) ThrowCannotOpen(FullPath(path), errno);
  // A FIFO, socket or device (a link to /dev/zero) could block or never
  // end; a catalog is always a regular file.
  if (S_ISDIR(st.st_mode)) ThrowCannotOpen(FullPath(path), EISDIR);
  if (!S_ISREG(st.st_mode)) ThrowCannotOpen(FullPath(path), "Not a regular file");
  ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  StreamDecoder decoder(ansi, out, static_cast<size_t>(st.st_size));
  std::vector<char> piece(kPieceBytes);
  for (;;) {
    const ssize_t r = env.Read(fd.Get(), piece.data(), piece.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowCannotOpen(FullPath(path), errno);
    }
    if (r == 0) break;
    decoder.Feed(std::string_view(piece.data(), static_cast<size_t>(r)));
  }
  decoder.Finish();
}

std::u16string LoadText(const std::string& path, const CodePage& ansi, Env& env) {
  WideText text;
  LoadText(path, ansi, text, env);
  return std::move(text.text);
}

}  // namespace idx
