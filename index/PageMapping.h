// The page mappings behind PageBuffer, from the host (PageBufferPosix.cc:
// mmap with huge pages where they help; PageBufferWin.cc: VirtualAlloc).
// Private to index/.
// Thread safety: the functions may be called from any thread.
#pragma once

#include <cstddef>

namespace idx::pages {

inline size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Fresh zero pages, `bytes` a multiple of the page size; throws
// std::bad_alloc when none can be had.
char* MapFresh(size_t bytes);
// Gives back the `bytes` mapped at `p`.
void Unmap(char* p, size_t bytes);
// The mapping at `p` of `old` bytes, of which the first `used` count, grown
// or shrunk to `bytes`; it may move.
char* Remap(char* p, size_t used, size_t old, size_t bytes);

}  // namespace idx::pages
