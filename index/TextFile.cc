#include "index/TextFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "base/CommandLine.h"
#include "base/Error.h"
#include "index/TextRules.h"

namespace idx {

namespace {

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

// Strict UTF-8: overlong forms, encoded surrogates, values past U+10FFFF,
// stray continuation bytes and truncated sequences are all errors, which
// name the file `path`.
void DecodeUtf8Strict(std::string_view bytes, std::u16string& out, const std::string& path) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    uint32_t c = 0;
    const size_t len = ReadUtf8(p + i, n - i, c);
    if (len == 0) ThrowNoMapping(FullPath(path), 0);
    AppendUtf16(c, out);
    i += len;
  }
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// The position after the first CR or LF at or after `from`, or `n`.
size_t NextLine(const char* p, size_t from, size_t n) {
  while (from < n && !IsLineBreak(p[from])) ++from;
  return from < n ? from + 1 : n;
}

// Files are read in pieces of this size.
constexpr size_t kPieceBytes = size_t{1} << 20;
// The longest character of any encoding read here, in bytes.
constexpr size_t kMaxCharBytes = 4;

// Decodes a file's bytes as they arrive in pieces of any size. The mark is
// chosen from the first bytes. Each piece is decoded up to its last whole
// character; only the bytes of a character cut by the piece's end (at most
// three) wait for the next piece, so the work stays linear in the file's
// size whatever its lines look like (one line of a gigabyte, or CR alone as
// line end).
class StreamDecoder {
 public:
  StreamDecoder(const std::string& path, const CodePage& ansi, TextSink& out, size_t sizeHint)
      : path_(path), ansi_(ansi), out_(out), sizeHint_(sizeHint) {}

  void Feed(std::string_view piece) {
    if (mode_ == Mode::kUnknown) {
      const size_t take = std::min(piece.size(), 3 - carry_.size());
      carry_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (carry_.size() < 3) return;
      ChooseMode();
    }
    if (!carry_.empty()) {
      // Complete the cut character from the piece's first bytes.
      const size_t take = std::min(piece.size(), kMaxCharBytes);
      const std::string joined = carry_ + std::string(piece.substr(0, take));
      const size_t used = DecodeSome(joined, false);
      if (used < carry_.size()) {  // the piece is too short to complete it
        carry_ = joined.substr(used);
        return;
      }
      piece.remove_prefix(used - carry_.size());
      carry_.clear();
    }
    carry_.assign(piece.substr(DecodeSome(piece, false)));
  }

  void Finish() {
    if (mode_ == Mode::kUnknown) ChooseMode();
    DecodeSome(carry_, true);
    carry_.clear();
  }

 private:
  enum class Mode { kUnknown, kAnsi, kUtf8, kUtf16LE, kUtf16BE };

  // Chooses the encoding by the mark at the start of carry_ and drops the mark.
  void ChooseMode() {
    size_t mark = 0;
    switch (EncodingOf(carry_, mark)) {
      case TextEncoding::kUtf8:
        mode_ = Mode::kUtf8;
        break;
      case TextEncoding::kUtf16LE:
        mode_ = Mode::kUtf16LE;
        break;
      case TextEncoding::kUtf16BE:
        mode_ = Mode::kUtf16BE;
        break;
      case TextEncoding::kAnsi:
        mode_ = Mode::kAnsi;
        break;
    }
    const size_t units = sizeHint_ > mark ? sizeHint_ - mark : 0;
    out_.Reserve(mode_ == Mode::kUtf16LE || mode_ == Mode::kUtf16BE ? units / 2 : units, sizeHint_);
    carry_.erase(0, mark);
  }

  // Decodes `bytes` up to a character cut by their end, or all of them
  // when `last`; returns how many bytes it decoded.
  size_t DecodeSome(std::string_view bytes, bool last) {
    if (mode_ == Mode::kUtf16LE || mode_ == Mode::kUtf16BE) {
      const size_t whole = bytes.size() & ~size_t{1};  // an odd last byte is no character
      DecodeUtf16(bytes.substr(0, whole));
      return last ? bytes.size() : whole;
    }
    return DecodeLines(bytes, last);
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

  // ANSI or UTF-8 text: ASCII lines go straight through; each run of other
  // lines is decoded as one stretch. CR and LF are never part of a longer
  // character in these encodings, so a stretch that ends after one is whole.
  size_t DecodeLines(std::string_view bytes, bool last) {
    const char* p = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
      const size_t ascii = AsciiPrefix(p + i, n - i);
      if (ascii == n - i) {
        out_.AppendAscii(p + i, ascii);
        return n;
      }
      // The ASCII lines before the line of the first other byte.
      size_t start = i + ascii;
      while (start > i && !IsLineBreak(p[start - 1])) --start;
      out_.AppendAscii(p + i, start - i);
      // The stretch runs on to the first all-ASCII line after it.
      size_t end = NextLine(p, start, n);
      while (end < n) {
        const size_t next = NextLine(p, end, n);
        if (AsciiPrefix(p + end, next - end) == next - end) break;
        end = next;
      }
      scratch_.clear();
      const size_t used = DecodeStretch(std::string_view(p + start, end - start), last && end == n);
      out_.AppendUnits(scratch_.data(), scratch_.size());
      if (start + used < end) return start + used;  // a character cut by the end
      i = end;
    }
    return n;
  }

  // Decodes a stretch into scratch_ up to a character cut by its end, or
  // all of it when `last`; returns how many bytes it decoded.
  size_t DecodeStretch(std::string_view bytes, bool last) {
    if (mode_ == Mode::kUtf8) {
      const size_t whole = last ? bytes.size() : bytes.size() - Utf8IncompleteTail(bytes);
      DecodeUtf8Strict(bytes.substr(0, whole), scratch_, path_);
      return whole;
    }
    if (last) {
      ansi_.Decode(bytes, scratch_);
      return bytes.size();
    }
    return ansi_.DecodePrefix(bytes, scratch_);
  }

  const std::string& path_;  // for errors
  const CodePage& ansi_;
  TextSink& out_;
  size_t sizeHint_;
  Mode mode_ = Mode::kUnknown;
  std::string carry_;  // undecoded bytes: the first bytes until the mark is known, then a cut character
  std::u16string scratch_;
};

// The decoded text as one UTF-16 string.
struct WideText final : TextSink {
  std::u16string text;
  void Reserve(size_t units, size_t) override { text.reserve(units); }
  void AppendAscii(const char* bytes, size_t n) override { AppendLatin1(std::string_view(bytes, n), text); }
  void AppendUnits(const char16_t* units, size_t n) override { text.append(units, n); }
};

}  // namespace

TextEncoding EncodingOf(std::string_view head, size_t& markBytes) {
  if (head.substr(0, 3) == "\xEF\xBB\xBF") {
    markBytes = 3;
    return TextEncoding::kUtf8;
  }
  if (head.substr(0, 2) == "\xFF\xFE") {
    markBytes = 2;
    return TextEncoding::kUtf16LE;
  }
  if (head.substr(0, 2) == "\xFE\xFF") {
    markBytes = 2;
    return TextEncoding::kUtf16BE;
  }
  markBytes = 0;
  return TextEncoding::kAnsi;
}

UniqueFd OpenTextFile(const std::string& path, Env& env, size_t& size, const LoadControl& control) {
  // kOpenNoWait keeps open() from waiting for a writer when the name is a
  // FIFO. Only regular files are read, and for them the flag changes
  // nothing, so it stays set.
  UniqueFd fd(env.Open(path.c_str(), O_RDONLY | kOpenNoWait));
  if (!fd.Valid()) ThrowCannotOpen(FullPath(path), errno);
  struct stat st {};
  if (env.Fstat(fd.Get(), &st) != 0) ThrowCannotOpen(FullPath(path), errno);
  // A FIFO, socket or device (a link to /dev/zero) could block or never
  // end; a catalog is always a regular file.
  if (S_ISDIR(st.st_mode)) ThrowCannotOpen(FullPath(path), EISDIR);
  if (!S_ISREG(st.st_mode)) ThrowCannotOpen(FullPath(path), "Not a regular file");
  const auto bytes = static_cast<uint64_t>(st.st_size);
  if (bytes > control.maxFileBytes) {
    // Refused before a byte is held for it: a file the memory cannot take
    // would otherwise fail far into the load, or take the host down.
    ThrowCannotOpen(FullPath(path), "File too large (" + FormatByteCount(bytes) +
                                        ", more than the limit of " + FormatByteCount(control.maxFileBytes) +
                                        " for a catalog)");
  }
  if (control.opened != nullptr) *control.opened = IdentityOf(st);
  AdviseSequentialRead(fd.Get());
  size = static_cast<size_t>(st.st_size);
  return fd;
}

void RethrowNamingFile(const std::string& path) {
  try {
    throw;
  } catch (const FileError&) {
    throw;
  } catch (const LoadCancelled&) {
    throw;
  } catch (const std::bad_alloc&) {
    ThrowCannotOpen(FullPath(path), ENOMEM);
  } catch (const std::exception& e) {
    ThrowCannotOpen(FullPath(path), e.what());
  }
}

size_t ReadTextFile(const std::string& path, int fd, char* buf, size_t n, Env& env) {
  for (;;) {
    const ssize_t r = env.Read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) ThrowCannotOpen(FullPath(path), errno);
  }
}

void LoadText(const std::string& path, const CodePage& ansi, TextSink& out, Env& env) {
  size_t size = 0;
  const UniqueFd fd = OpenTextFile(path, env, size);
  StreamDecoder decoder(path, ansi, out, size);
  std::vector<char> piece(kPieceBytes);
  for (;;) {
    const size_t r = ReadTextFile(path, fd.Get(), piece.data(), piece.size(), env);
    if (r == 0) break;
    decoder.Feed(std::string_view(piece.data(), r));
  }
  decoder.Finish();
}

std::u16string LoadText(const std::string& path, const CodePage& ansi, Env& env) {
  WideText text;
  LoadText(path, ansi, text, env);
  return std::move(text.text);
}

}  // namespace idx
