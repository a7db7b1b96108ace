// Buffer: a connection's input buffer. One byte array with a read index and
// a write index; bytes between them are readable. Space is reclaimed by
// moving the readable bytes to the front before the array grows.
// Memory is taken only when bytes are to be written, never zero-filled (only
// written bytes are ever read), and given back by ShrinkIfIdle, so a buffer
// that holds nothing may hold no memory at all.
// Thread safety: none; owned by one connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace net {

class Buffer {
 public:
  // Room for `initial` bytes from the start; none by default.
  explicit Buffer(size_t initial = 0);

  size_t ReadableBytes() const { return write_ - read_; }
  size_t WritableBytes() const { return capacity_ - write_; }
  const char* Peek() const { return data_.get() + read_; }
  std::string_view View() const { return std::string_view(Peek(), ReadableBytes()); }

  // Offset from Peek() of the first LF at or after `from`, or npos.
  size_t FindLF(size_t from = 0) const;

  // REQUIRES: n <= ReadableBytes().
  void Retrieve(size_t n);
  void RetrieveAll() { read_ = write_ = 0; }

  // REQUIRES: ReadableBytes() >= 4. The 4 bytes as a big-endian signed value.
  int32_t PeekInt32() const;

  // Makes room for at least n more bytes: compacts first, grows only when
  // compacting is not enough.
  void EnsureWritable(size_t n);
  char* BeginWrite() { return data_.get() + write_; }
  // REQUIRES: n <= WritableBytes().
  void HasWritten(size_t n) { write_ += n; }
  // Copies `size` bytes in after the readable ones, making room as needed.
  void Append(const char* data, size_t size);
  void Append(std::string_view bytes) { Append(bytes.data(), bytes.size()); }

  size_t ReadIndex() const { return read_; }
  size_t WriteIndex() const { return write_; }
  size_t Capacity() const { return capacity_; }

  // Gives back memory above `keep` bytes once the buffer is idle (nothing
  // readable), so one large request does not pin memory for the life of the
  // connection; `keep` 0 gives back all of it.
  void ShrinkIfIdle(size_t keep);

 private:
  // Moves the readable bytes into new storage of `capacity` bytes.
  // REQUIRES: capacity >= ReadableBytes().
  void Reallocate(size_t capacity);

  std::unique_ptr<char[]> data_;  // capacity_ bytes, or none
  size_t capacity_ = 0;
  size_t read_ = 0;
  size_t write_ = 0;
};

}  // namespace net
