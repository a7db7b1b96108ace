#include "index/MatchDrivers.h"

#include <vector>

#include "index/Error.h"
#include "index/TextRules.h"

namespace idx {

std::string ArchivePath(std::u16string_view rel, const std::string& packageRoot) {
  static constexpr std::u16string_view kRoot = u"E:\\HalvexFTP";
  std::u16string win(kRoot);
  win += u'\\';
  win += rel;
  size_t cut = win.find_last_of(u"\\:");  // always found: the root has one
  if (win[cut] == u'\\' && cut > 0 && win[cut - 1] != u':' && win[cut - 1] != u'\\') {
    win.resize(cut);
  } else {
    win.resize(cut + 1);
  }
  win += u".7z";
  std::u16string rest = win.substr(kRoot.size());
  for (auto& c : rest) {
    if (c == u'\\') c = u'/';
  }
  return packageRoot + ToUtf8(rest);
}

std::u16string RewritePackagePath(std::u16string_view path, std::u16string_view key) {
  static constexpr std::u16string_view kFrom = u"Drivers\\Files";
  std::u16string out;
  out.reserve(path.size() + 8);
  size_t pos = 0;
  for (;;) {
    const size_t hit = path.find(kFrom, pos);
    if (hit == std::u16string_view::npos) break;
    out.append(path.substr(pos, hit - pos));
    out += u"Drivers\\";
    out.append(key);
    pos = hit + kFrom.size();
  }
  out.append(path.substr(pos));
  return out;
}

namespace {

std::u16string_view Field(const std::vector<std::u16string_view>& fields, size_t i) {
  if (i >= fields.size()) ThrowListIndexError(static_cast<long long>(i));
  return fields[i];
}

}  // namespace

TextList MatchDrivers(const TextList& devices, const LineStore& packages, const HardwareIndex& index,
                      std::u16string_view key, const std::string& packageRoot, const FileSizer& sizer) {
  TextList result;
  std::vector<std::u16string_view> fields;
  std::u16string_view name;
  std::u16string_view value;
  bool matched = false;
  for (const std::u16string& line : devices.Lines()) {
    if (line.empty()) matched = false;
    const size_t eq = line.find(u'=');
    if (eq != std::u16string::npos) {
      name = std::u16string_view(line).substr(0, eq);
      value = std::u16string_view(line).substr(eq + 1);
    }
    if (matched) continue;
    const LineView found = index.Lookup(line);
    if (found.empty()) continue;
    const std::u16string record = found.str();
    CutFields(record, fields);
    if (CompareOrdinal(value, Field(fields, 0)) >= 0) continue;
    const int64_t b = StrToInt(Field(fields, 1));
    const std::u16string rel = RewritePackagePath(packages.Line(b).str(), key);
    const std::string archive = ArchivePath(rel, packageRoot);
    const LineView description = packages.Line(b + 4);
    const int64_t k = StrToInt(Field(fields, 2));
    const LineView entry = packages.Value(b + 8 + k);
    const int64_t size = sizer.SizeOf(archive);

    std::u16string update;
    update.reserve(name.size() + line.size() + rel.size() + description.size() + entry.size() + 24);
    update.append(name).append(u"=").append(line).append(u"~").append(rel).append(u"~");
    description.AppendTo(update);
    update += u'~';
    entry.AppendTo(update);
    update += u'~';
    AppendLatin1(std::to_string(size), update);
    result.Add(std::move(update));
    matched = true;
  }
  if (result.Empty()) result.Add(u"None");
  return result;
}

}  // namespace idx
