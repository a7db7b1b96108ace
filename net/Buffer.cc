#include "net/Buffer.h"

#include <cassert>
#include <cstring>

namespace net {

size_t Buffer::FindLF(size_t from) const {
  if (from >= ReadableBytes()) return std::string_view::npos;
  const void* p = std::memchr(Peek() + from, '\n', ReadableBytes() - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - Peek()) : std::string_view::npos;
}

void Buffer::Retrieve(size_t n) {
  assert(n <= ReadableBytes());
  read_ += n;
  if (read_ == write_) read_ = write_ = 0;
}

int32_t Buffer::PeekInt32() const {
  assert(ReadableBytes() >= 4);
  const auto* p = reinterpret_cast<const unsigned char*>(Peek());
  const uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  return static_cast<int32_t>(v);
}

void Buffer::EnsureWritable(size_t n) {
  if (WritableBytes() >= n) return;
  const size_t readable = ReadableBytes();
  if (read_ > 0) {
    std::memmove(data_.data(), data_.data() + read_, readable);
    read_ = 0;
    write_ = readable;
  }
  if (WritableBytes() < n) {
    size_t size = data_.size() < 1024 ? 1024 : data_.size();
    while (size - write_ < n) size *= 2;
    data_.resize(size);
  }
}

void Buffer::ShrinkIfIdle(size_t keep) {
  if (ReadableBytes() == 0 && data_.size() > keep) {
    read_ = write_ = 0;
    std::vector<char>(keep).swap(data_);
  }
}

}  // namespace net
