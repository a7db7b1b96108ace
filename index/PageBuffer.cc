#include "index/PageBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "index/PageMapping.h"

namespace idx {
namespace {

constexpr size_t kPage = 4096;
using pages::MapFresh;
using pages::Remap;
using pages::RoundUp;
using pages::Unmap;
// Blocks of this size and more are mapped from the kernel.
constexpr size_t kMapFrom = size_t{256} << 10;

}  // namespace

PageBuffer::PageBuffer(const PageBuffer& other) {
  Resize(other.size_);
  if (size_ != 0) std::memcpy(p_, other.p_, size_);
}

PageBuffer& PageBuffer::operator=(const PageBuffer& other) {
  if (this != &other) {
    PageBuffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    p_ = std::exchange(other.p_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void PageBuffer::Release() {
  if (mapped_) {
    Unmap(p_, capacity_);
  } else {
    std::free(p_);
  }
  p_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void PageBuffer::Resize(size_t size) {
  if (size > capacity_) {
    Reallocate(std::max(size, capacity_ + capacity_ / 2));
  } else if (size < size_) {
    // Bytes dropped from a page that stays must read as zero if they are
    // gained back; whole pages go back to the system.
    std::memset(p_ + size, 0, std::min(size_, RoundUp(size, kPage)) - size);
    size_ = size;
    Reallocate(size);
    return;
  }
  size_ = size;
}

void PageBuffer::ShrinkToFit() {
  if (capacity_ > size_) Reallocate(size_);
}

void PageBuffer::Reallocate(size_t capacity) {
  if (capacity == 0) {
    Release();
    return;
  }
  if (capacity < kMapFrom) {
    char* q;
    if (mapped_) {
      q = static_cast<char*>(std::malloc(capacity));
      if (q == nullptr) throw std::bad_alloc();
      std::memcpy(q, p_, size_);
      Unmap(p_, capacity_);
    } else {
      q = static_cast<char*>(std::realloc(p_, capacity));
      if (q == nullptr) throw std::bad_alloc();
    }
    // A heap block's new bytes hold anything; past size_ they must be zero.
    std::memset(q + size_, 0, capacity - size_);
    p_ = q;
    capacity_ = capacity;
    mapped_ = false;
    return;
  }
  capacity = RoundUp(capacity, kPage);
  if (capacity == capacity_ && mapped_) return;
  if (mapped_) {
    p_ = Remap(p_, size_, capacity_, capacity);
  } else {
    char* q = MapFresh(capacity);
    if (size_ != 0) std::memcpy(q, p_, size_);
    std::free(p_);
    p_ = q;
    mapped_ = true;
  }
  capacity_ = capacity;
}

}  // namespace idx
