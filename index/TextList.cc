#include "index/TextList.h"

#include "index/Error.h"
#include "index/TextFile.h"
#include "index/TextRules.h"

namespace idx {

const std::u16string& TextList::Get(int index) const {
  if (index < 0 || index >= Count()) ThrowListIndexError(index);
  return lines_[static_cast<size_t>(index)];
}

std::u16string_view TextList::Name(int index) const { return NameOf(Get(index)); }

std::u16string_view TextList::Value(int index) const {
  if (index < 0) return {};
  return ValueOf(Get(index));
}

void TextList::Delete(int index) {
  if (index < 0 || index >= Count()) ThrowListIndexError(index);
  lines_.erase(lines_.begin() + index);
}

void TextList::AddStrings(const TextList& other) {
  lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
}

void TextList::LoadFromFile(const std::string& path, const CodePage& ansi) {
  const std::u16string text = LoadText(path, ansi);
  lines_.clear();
  ForEachLine(text, [this](std::u16string_view line) { lines_.emplace_back(line); });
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
