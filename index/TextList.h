// TextList: an ordered, mutable list of UTF-16 text lines with a name=value
// view. Requests, answers and console blocks are TextLists; the read-only
// catalogs use LineStore instead.
// Thread safety: none; a list belongs to one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/Env.h"
#include "index/CodePage.h"

namespace idx {

class TextList {
 public:
  TextList() = default;
  TextList(std::initializer_list<std::u16string> lines) : lines_(lines) {}

  int Count() const { return static_cast<int>(lines_.size()); }
  bool Empty() const { return lines_.empty(); }

  // REQUIRES nothing: an index outside 0..Count()-1 throws
  // "List index out of bounds (%d)".
  const std::u16string& Get(int index) const;
  // The empty text for a negative index; past the end throws.
  std::u16string_view Value(int index) const;

  void Add(std::u16string line) { lines_.push_back(std::move(line)); }
  void Delete(int index);

  // Replaces the contents with the lines of a text file (see TextFile.h).
  void LoadFromFile(const std::string& path, const CodePage& ansi, Env& env = Env::Default());

  // Appends the text form to `out`: every line followed by CR LF in the code
  // page, a UTF-8 mark first only when the code page is UTF-8; an empty list
  // gives no bytes.
  void AppendTextBytes(const CodePage& ansi, std::string& out) const;

  const std::vector<std::u16string>& Lines() const { return lines_; }

 private:
  std::vector<std::u16string> lines_;
};

}  // namespace idx
