#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "index/PageMapping.h"

namespace idx::pages {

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

}  // namespace idx::pages
