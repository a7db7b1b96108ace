// PageBuffer: a growable block of bytes for the catalogs' large arrays (the
// text of a file, the line offsets, the hash table). A large buffer comes
// straight from the kernel and asks for 2 MiB pages, because loading is
// bounded by the first touch of fresh memory and huge pages are touched
// several times faster than 4 KiB ones; growing or shrinking it moves or
// drops whole pages without copying bytes. A small buffer lives on the heap.
// Bytes the buffer gains read as zero.
// PageArray<T> is the same for an array of a trivially copyable type.
// Thread safety: none; a buffer belongs to one thread at a time (or is only
// read by many).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace idx {

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer() { Release(); }
  PageBuffer(const PageBuffer& other);
  PageBuffer& operator=(const PageBuffer& other);
  PageBuffer(PageBuffer&& other) noexcept
      : p_(std::exchange(other.p_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept;

  char* data() { return p_; }
  const char* data() const { return p_; }
  // Bytes usable from data().
  size_t size() const { return size_; }
  // Bytes held from the system, for memory figures.
  size_t HeldBytes() const { return capacity_; }

  // Makes the buffer `size` bytes long, keeping the first min(size, size())
  // bytes; bytes gained read as zero. Growing reserves half again as much
  // as it needs (untouched, so it costs no memory until used), so that
  // growing step by step stays linear; shrinking gives memory back. Throws
  // std::bad_alloc when the memory cannot be had.
  void Resize(size_t size);
  // Gives back what growing reserved beyond size().
  void ShrinkToFit();

 private:
  void Release();
  // Moves to a block of exactly `capacity` bytes (>= size_).
  void Reallocate(size_t capacity);

  char* p_ = nullptr;
  size_t size_ = 0;      // usable bytes
  size_t capacity_ = 0;  // bytes allocated; those past size_ are zero
  bool mapped_ = false;  // p_ is mapped from the kernel, else a heap block (or null)
};

template <class T>
class PageArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  T* data() { return reinterpret_cast<T*>(bytes_.data()); }
  const T* data() const { return reinterpret_cast<const T*>(bytes_.data()); }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  size_t size() const { return bytes_.size() / sizeof(T); }
  bool empty() const { return bytes_.size() == 0; }
  size_t HeldBytes() const { return bytes_.HeldBytes(); }
  // New elements are all-zero bytes.
  void Resize(size_t n) { bytes_.Resize(n * sizeof(T)); }
  void ShrinkToFit() { bytes_.ShrinkToFit(); }

 private:
  PageBuffer bytes_;
};

}  // namespace idx
