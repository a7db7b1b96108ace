// HardwareIndex: a hardware-ID index file with its name lookup. Names (text
// before the first "=") are compared after upper-casing each UTF-16 code
// unit; the first line with a name wins. The lookup is an open-addressing
// hash table of 32-bit slots, filled once as the file's lines are loaded
// (while they are still in the cache): each slot holds a line
// number and, in the bits the line numbers leave free, a fingerprint of the
// name's hash, so that a name that is not there is almost always told in
// one memory access. Keys are not copied.
// Thread safety: immutable after Load; safe for concurrent readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/LineStore.h"
#include "index/PageBuffer.h"

namespace idx {

class HardwareIndex {
 public:
  HardwareIndex() = default;

  // Throws what LineStore::Load throws; every error names the file.
  static HardwareIndex Load(const std::string& path, const CodePage& ansi, Env& env = Env::Default(),
                            const LoadControl& control = {});
  static HardwareIndex FromLines(LineStore lines);

  // The value of the first line whose name equals `name` case-insensitively;
  // the empty text when there is none. A name containing "=" never matches.
  LineView Lookup(std::u16string_view name) const;

  // For callers that look up many names in turn: the hash of a name, a hint
  // to fetch its slot early (from a few names ahead), and the lookup with
  // the hash given. Lookup(name, HashOf(name)) == Lookup(name).
  static uint64_t HashOf(std::u16string_view name);
  void Prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  LineView Lookup(std::u16string_view name, uint64_t hash) const;

  // Which lines a lookup can find, by line number: the first line of each
  // name. A line without "=" is never found, nor one whose name an earlier
  // line has. One pass over the table, no lookups.
  std::vector<bool> FirstLines() const;

  // The line a lookup of line `line`'s name finds: the first line with that
  // name, `line` itself when no earlier line has it; -1 for a line without
  // "=". REQUIRES: 0 <= line < Count().
  int64_t FirstLineNamedAs(int64_t line) const;

  // Whether two names are equal as lookups compare them: each UTF-16 code
  // unit upper-cased on its own, whatever the locale.
  static bool SameName(LineView a, LineView b);

  const LineStore& Lines() const { return lines_; }
  int64_t Count() const { return lines_.Count(); }
  size_t MemoryBytes() const { return lines_.MemoryBytes() + slots_.HeldBytes(); }

 private:
  friend class TableBuilder;

  LineStore lines_;
  // 0: empty; else the line number + 1 in the bits of lineMask_ and the
  // upper half of the name's hash in the others. The size is a power of
  // two; at most 3/4 of the slots are used (2/3 unless the table was sized
  // from an estimate that fell a little short).
  PageArray<uint32_t> slots_;
  uint32_t lineMask_ = 0;
};

}  // namespace idx
