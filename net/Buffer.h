// Buffer: a connection's input buffer. One byte vector with a read index and
// a write index; bytes between them are readable. Space is reclaimed by
// moving the readable bytes to the front before the vector grows.
// Thread safety: none; owned by one connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace net {

class Buffer {
 public:
  explicit Buffer(size_t initial = 0) : data_(initial) {}

  size_t ReadableBytes() const { return write_ - read_; }
  size_t WritableBytes() const { return data_.size() - write_; }
  const char* Peek() const { return data_.data() + read_; }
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
  char* BeginWrite() { return data_.data() + write_; }
  // REQUIRES: n <= WritableBytes().
  void HasWritten(size_t n) { write_ += n; }

  size_t ReadIndex() const { return read_; }
  size_t WriteIndex() const { return write_; }
  size_t Capacity() const { return data_.size(); }

  // Gives back memory above `keep` bytes once the buffer is idle, so one
  // large request does not pin memory for the life of the connection.
  void ShrinkIfIdle(size_t keep);

 private:
  std::vector<char> data_;
  size_t read_ = 0;
  size_t write_ = 0;
};

}  // namespace net
