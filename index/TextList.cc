/*
 * Implements TextList's bounds-checked access, deletion, file loading and text output over its
 * vector of lines. Get and Delete throw for any index outside the list, and Value relies on Get
 * for the same check past the end.
 */
#include "index/TextList.h"

#include "base/Error.h"
#include "index/LineStore.h"
#include "index/TextRules.h"

namespace idx {

const std::u16string& TextList::Get(int index) const {
  if (index < 0 || index >= Count()) ThrowListIndexError(index);
  return lines_[static_cast<size_t>(index)];
}

std::u16string_view TextList::Value(int index) const {
  if (index < 0) return {};
  return ValueOf(std::u16string_view(Get(index)));
}

void TextList::Delete(int index) {
  if (index < 0 || index >= Count()) ThrowListIndexError(index);
  lines_.erase(lines_.begin() + index);
}

void TextList::LoadFromFile(const std::string& path, const CodePage& ansi, Env& env) {
  // The whole file is loaded into the store before lines_ is cleared, so a load that throws leaves
  // the list unchanged.
  const LineStore store = LineStore::Load(path, ansi, env);
  lines_.clear();
  lines_.reserve(static_cast<size_t>(store.Count()));
  for (int64_t i = 0; i < store.Count(); ++i) lines_.push_back(store.LineAt(i).str());
}

void TextList::AppendTextBytes(const CodePage& ansi, std::string& out) const {
  if (lines_.empty()) return;
  if (ansi.IsUtf8()) out += "\xEF\xBB\xBF";
  for (const auto& line : lines_) {
    ansi.Encode(line, out);
    out += "\r\n";
  }
}

}  // namespace idx
