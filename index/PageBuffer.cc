#include "index/PageBuffer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace idx {
namespace {

constexpr size_t kPage = 4096;
// Blocks of this size and more are mapped from the kernel.
constexpr size_t kMapFrom = size_t{256} << 10;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

#ifdef _WIN32
// Fresh zero pages, `bytes` a multiple of the page size.
char* MapFresh(size_t bytes) {
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void Unmap(char* p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

// Windows cannot grow or shrink a mapping in place: the first `used` bytes
// move to fresh pages.
char* Remap(char* p, size_t used, size_t, size_t bytes) {
  char* q = MapFresh(bytes);
  std::memcpy(q, p, std::min(used, bytes));
  Unmap(p, 0);
  return q;
}
#else
constexpr size_t kHugePage = size_t{2} << 20;

void AskHugePages(char* p, size_t bytes) {
  // Only a hint: where the kernel has no huge page to give, 4 KiB pages serve.
  if (bytes >= kHugePage) ::madvise(p, bytes, MADV_HUGEPAGE);
}

// Fresh zero pages, `bytes` a multiple of the page size. A block of a huge
// page or more starts on a huge page boundary, so that all of it can be
// backed by huge pages.
char* MapFresh(size_t bytes) {
  const size_t extra = bytes >= kHugePage ? kHugePage : 0;
  void* p = ::mmap(nullptr, bytes + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  char* base = static_cast<char*>(p);
  if (extra != 0) {
    char* aligned = reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(base), kHugePage));
    if (aligned > base) ::munmap(base, static_cast<size_t>(aligned - base));
    char* end = aligned + bytes;
    if (base + bytes + extra > end) ::munmap(end, static_cast<size_t>(base + bytes + extra - end));
    base = aligned;
  }
  AskHugePages(base, bytes);
  return base;
}

void Unmap(char* p, size_t bytes) { ::munmap(p, bytes); }

// The mapping of `old` bytes at `p` resized to `bytes`, its contents kept.
char* Remap(char* p, size_t, size_t old, size_t bytes) {
  void* q = ::mremap(p, old, bytes, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) throw std::bad_alloc();
  if (bytes > old) AskHugePages(static_cast<char*>(q), bytes);
  return static_cast<char*>(q);
}
#endif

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
