#include "index/TextFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "index/Error.h"

namespace idx {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void ThrowNoMapping() {
  throw Error("No mapping for the Unicode character exists in the target multi-byte code page");
}

// Strict UTF-8: overlong forms, encoded surrogates, values past U+10FFFF,
// stray continuation bytes and truncated sequences are all errors.
void DecodeUtf8Strict(std::string_view bytes, std::u16string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  out.reserve(out.size() + n);
  size_t i = 0;
  while (i < n) {
    const unsigned b0 = p[i];
    if (b0 < 0x80) {
      out += static_cast<char16_t>(b0);
      ++i;
      continue;
    }
    size_t need;
    uint32_t c;
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) { need = 1; c = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { need = 2; c = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { need = 3; c = b0 & 0x07; min = 0x10000; }
    else ThrowNoMapping();
    if (n - i <= need) ThrowNoMapping();
    for (size_t k = 1; k <= need; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ThrowNoMapping();
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ThrowNoMapping();
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += need + 1;
  }
}

void DecodeUtf16(std::string_view bytes, bool bigEndian, std::u16string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t units = bytes.size() / 2;  // an odd last byte is no character
  out.resize(units);
  for (size_t i = 0; i < units; ++i) {
    const unsigned a = p[2 * i];
    const unsigned b = p[2 * i + 1];
    out[i] = static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
  }
}

}  // namespace

std::string FullPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return abs.lexically_normal().string();
}

std::u16string DecodeText(std::string_view bytes, const CodePage& ansi) {
  std::u16string text;
  auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (starts("\xEF\xBB\xBF")) {
    DecodeUtf8Strict(bytes.substr(3), text);
  } else if (starts("\xFF\xFE")) {
    DecodeUtf16(bytes.substr(2), false, text);
  } else if (starts("\xFE\xFF")) {
    DecodeUtf16(bytes.substr(2), true, text);
  } else {
    text.reserve(bytes.size());
    ansi.Decode(bytes, text);
  }
  return text;
}

std::u16string LoadText(const std::string& path, const CodePage& ansi) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) ThrowCannotOpen(FullPath(path), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowCannotOpen(FullPath(path), errno);
  if (S_ISDIR(st.st_mode)) ThrowCannotOpen(FullPath(path), EISDIR);
  std::string bytes;
  // One spare byte lets the final read see the end without growing the buffer.
  bytes.resize((st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0) + 1);
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);  // the file grew
    const ssize_t r = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowCannotOpen(FullPath(path), errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  bytes.resize(got);
  return DecodeText(bytes, ansi);
}

}  // namespace idx
