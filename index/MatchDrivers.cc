#include "index/MatchDrivers.h"

#include <vector>

#include "base/Error.h"
#include "index/TextRules.h"

namespace idx {

namespace {

// Appends the part of the archive path after the package root for package
// path `rel`: the Windows form E:\HalvexFTP\<rel> cut after its last "\"
// or ":" (a last "\" dropped unless it follows ":" or "\"), ".7z" appended,
// without the root, in UTF-8 with "/" for "\".
void AppendArchiveTail(std::u16string_view rel, std::string& out) {
  // The text after the root is "\" + rel; the root itself ends in "P", so
  // a cut at that first "\" drops it.
  size_t last = rel.size();
  while (last > 0 && rel[last - 1] != u'\\' && rel[last - 1] != u':') --last;
  size_t keep = 0;                // units of "\" + rel kept
  if (last-- > 0) {               // rel[last] is the last "\" or ":"
    const size_t cut = last + 1;  // in "\" + rel
    const char16_t before = last == 0 ? u'\\' : rel[last - 1];
    keep = (rel[last] == u'\\' && before != u':' && before != u'\\') ? cut : cut + 1;
  }
  if (keep > 0) {
    out += '/';
    const std::u16string_view kept = rel.substr(0, keep - 1);
    size_t ascii = 0;
    while (ascii < kept.size() && kept[ascii] < 0x80) ++ascii;
    const size_t at = out.size();
    out.resize(at + ascii);
    for (size_t i = 0; i < ascii; ++i) out[at + i] = kept[i] == u'\\' ? '/' : static_cast<char>(kept[i]);
    if (ascii < kept.size()) {
      std::string rest = ToUtf8(kept.substr(ascii));
      for (char& c : rest) {
        if (c == '\\') c = '/';
      }
      out += rest;
    }
  }
  out += ".7z";
}

// Appends `path` with every `Drivers\Files`, left to right and without
// overlap, replaced by `Drivers\<key>`.
void AppendRewrittenPath(std::u16string_view path, std::u16string_view key, std::u16string& out) {
  static constexpr std::u16string_view kFrom = u"Drivers\\Files";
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
}

}  // namespace

const char* RecordFaultName(RecordFault fault) {
  switch (fault) {
    case RecordFault::kBadRecord:
      return "bad_record";
    case RecordFault::kNotAnInteger:
      return "not_an_integer";
    case RecordFault::kOutsidePackageList:
      return "outside_package_list";
  }
  return "bad_record";
}

std::string ArchivePath(std::u16string_view rel, const std::string& packageRoot) {
  std::string out = packageRoot;
  AppendArchiveTail(rel, out);
  return out;
}

std::u16string RewritePackagePath(std::u16string_view path, std::u16string_view key) {
  std::u16string out;
  out.reserve(path.size() + 8);
  AppendRewrittenPath(path, key, out);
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
  const std::vector<std::u16string>& lines = devices.Lines();
  const size_t count = lines.size();
  // Each lookup starts with a random access into a table far larger than
  // the caches: the names of the lines kAhead ahead are hashed and their
  // slots fetched while this line is matched, so that the misses overlap.
  constexpr size_t kAhead = 16;
  uint64_t hashes[kAhead];
  auto prepare = [&](size_t i) {
    const uint64_t hash = HardwareIndex::HashOf(lines[i]);
    index.Prefetch(hash);
    hashes[i % kAhead] = hash;
  };
  for (size_t i = 0; i < count && i < kAhead; ++i) prepare(i);

  TextList result;
  std::vector<std::u16string_view> fields;
  std::u16string record;
  std::u16string path;
  std::u16string rel;
  std::string archive;
  std::u16string_view name;
  std::u16string_view value;
  bool matched = false;
  for (size_t i = 0; i < count; ++i) {
    const std::u16string& line = lines[i];
    const uint64_t hash = hashes[i % kAhead];
    if (i + kAhead < count) prepare(i + kAhead);
    if (line.empty()) matched = false;
    const size_t eq = FindUnit(line, u'=');
    if (eq != std::u16string::npos) {
      name = std::u16string_view(line).substr(0, eq);
      value = std::u16string_view(line).substr(eq + 1);
    }
    // A line with "=" is looked up too, but never matches: no index name
    // contains one.
    if (matched || eq != std::u16string::npos) continue;
    const LineView found = index.Lookup(line, hash);
    if (found.empty()) continue;
    record.clear();
    found.AppendTo(record);
    CutFields(record, fields);
    // The step in progress, for the kind of a record's error; the steps and
    // their errors come in the order they always have.
    RecordFault step = RecordFault::kBadRecord;
    int64_t b = 0;
    LineView description;
    LineView entry;
    try {
      if (CompareOrdinal(value, Field(fields, 0)) >= 0) continue;
      const std::u16string_view start = Field(fields, 1);
      step = RecordFault::kNotAnInteger;
      b = StrToInt(start);
      step = RecordFault::kOutsidePackageList;
      path.clear();
      packages.Line(b).AppendTo(path);
      rel.clear();
      AppendRewrittenPath(path, key, rel);
      archive.assign(packageRoot);
      AppendArchiveTail(rel, archive);
      description = packages.Line(b + 4);
      step = RecordFault::kBadRecord;
      const std::u16string_view offset = Field(fields, 2);
      step = RecordFault::kNotAnInteger;
      const int64_t k = StrToInt(offset);
      step = RecordFault::kOutsidePackageList;
      entry = packages.Value(b + 8 + k);
    } catch (const Error& e) {
      throw RecordError(step, e.what(), ToUtf8(line));
    }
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
