#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "index/PageMapping.h"

namespace idx::pages {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

void AskHugePages(char* p, size_t bytes) {
  // Only a hint: where the kernel has no huge page to give, 4 KiB pages serve.
  if (bytes >= kHugePage) ::madvise(p, bytes, MADV_HUGEPAGE);
}

}  // namespace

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

}  // namespace idx::pages
