#include "net/Buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace net {

Buffer::Buffer(size_t initial) {
  if (initial > 0) Reallocate(initial);
}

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
    std::memmove(data_.get(), data_.get() + read_, readable);
    read_ = 0;
    write_ = readable;
  }
  // At least doubles, so that a buffer filled in small steps is copied a
  // number of times that grows with the log of its size.
  if (WritableBytes() < n) Reallocate(std::max({size_t{1024}, 2 * capacity_, readable + n}));
}

void Buffer::Append(const char* data, size_t size) {
  if (size == 0) return;  // `data` may then be null, which memcpy must not see
  EnsureWritable(size);
  std::memcpy(BeginWrite(), data, size);
  HasWritten(size);
}

void Buffer::ShrinkIfIdle(size_t keep) {
  if (ReadableBytes() == 0 && capacity_ > keep) Reallocate(keep);
}

void Buffer::Reallocate(size_t capacity) {
  assert(capacity >= ReadableBytes());
  const size_t readable = ReadableBytes();
  std::unique_ptr<char[]> data;
  if (capacity > 0) {
    data = std::make_unique_for_overwrite<char[]>(capacity);
    if (readable > 0) std::memcpy(data.get(), Peek(), readable);
  }
  data_ = std::move(data);
  capacity_ = capacity;
  read_ = 0;
  write_ = readable;
}

}  // namespace net
