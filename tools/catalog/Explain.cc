/*
 * Replays the matcher's lookup over a device list against one platform catalog, records a verdict
 * for each list line, and renders that record as text. ExplainMatch walks the list once. It opens
 * a GroupExplanation at the start and at each empty line, carries the current name=value across
 * groups, and stops at the first record the matcher could not read. Inspect fills in, without
 * throwing, where a found record leads. DeviceListFromBytes and ReadDeviceList build the TextList
 * that ExplainMatch takes. FormatExplanation, with Leads, ValueSource and Explain, turns the
 * result into file:line messages and one answer line per group.
 */
#include "tools/catalog/Explain.h"

#include <errno.h>
#include <fcntl.h>

#include "base/Error.h"
#include "base/Unicode.h"
#include "index/MatchDrivers.h"
#include "index/TextRules.h"

namespace catalog {

namespace {

// Throws the same list-index error the matcher raises for a missing field, so an explanation
// abandons at the same record with the same message.
std::u16string_view Field(const std::vector<std::u16string_view>& fields, size_t i) {
  if (i >= fields.size()) idx::ThrowListIndexError(static_cast<long long>(i));
  return fields[i];
}

// Fills what `x.record` leads to as far as it can be read, for the reader:
// never throws, whatever the record holds.
void Inspect(const idx::LineStore& packages, LineExplanation& x) {
  std::vector<std::u16string_view> fields;
  idx::CutFields(x.record, fields);
  if (fields.empty()) return;
  // Field 0 is the catalog value; a record that cuts into no fields leaves hasCatalogValue false.
  x.hasCatalogValue = true;
  x.catalogValue = std::u16string(fields[0]);
  try {
    const int64_t b = idx::StrToInt(Field(fields, 1));
    // block is set only after the package line reads, and entryIndex only after the entry does, so
    // Leads names a package or an entry only when that read succeeded; with b = 100 and k = 2 the
    // entry is value 110 of the package store.
    x.package = packages.Line(b).str();
    x.block = b;
    const int64_t k = idx::StrToInt(Field(fields, 2));
    x.entry = packages.Value(b + 8 + k).str();
    x.entryIndex = k;
  } catch (const idx::Error&) {
    // What could be read is filled; the matcher's own steps tell the error.
  }
}

}  // namespace

// The offered groups' answers in group order; an abandoned query yields no lines at all rather
// than "None".
std::vector<std::u16string> Explanation::Answer() const {
  std::vector<std::u16string> lines;
  if (abandoned) return lines;
  for (const GroupExplanation& g : groups) {
    if (g.offered) lines.push_back(g.answer);
  }
  if (lines.empty()) lines.emplace_back(u"None");
  return lines;
}

Explanation ExplainMatch(const idx::TextList& devices, const idx::PlatformCatalog& catalog,
                         const std::string& packageRoot, const idx::FileSizer& sizer) {
  const idx::LineStore& packages = catalog.packages;
  Explanation out;
  std::u16string name;
  std::u16string value;
  int64_t valueLine = -1;
  bool matched = false;
  std::u16string record;
  std::vector<std::u16string_view> fields;
  const std::vector<std::u16string>& lines = devices.Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::u16string& line = lines[i];
    // A group opens at the list's first line and at each empty line, and the empty line belongs to
    // the group it opens, so group.first points at it.
    if (out.groups.empty() || line.empty()) {
      out.groups.emplace_back();
      out.groups.back().first = static_cast<int64_t>(i);
    }
    GroupExplanation& group = out.groups.back();
    // An empty line ends the previous group's match, but name and value are not reset, so they
    // carry into the new group.
    if (line.empty()) matched = false;
    LineExplanation x;
    x.line = static_cast<int64_t>(i);
    x.text = line;
    // Only the first '=' splits: for "Net=1=2" the name is "Net" and the value "1=2".
    const size_t eq = idx::FindUnit(line, u'=');
    if (eq != std::u16string::npos) {
      name = line.substr(0, eq);
      value = line.substr(eq + 1);
      valueLine = x.line;
    }
    x.deviceName = name;
    x.deviceValue = value;
    x.valueLine = valueLine;
    if (eq != std::u16string::npos) {
      x.verdict = LineVerdict::kDevice;
      group.lines.push_back(std::move(x));
      continue;
    }
    // Skipped IDs and empty lines are looked up too, so the report shows what the index holds for
    // them.
    const idx::LineView found = catalog.index.Lookup(line);
    if (!found.empty()) {
      x.inIndex = true;
      x.record = found.str();
      Inspect(packages, x);
    }
    if (matched) {
      // The matcher looks no further in this group; what the index holds is
      // shown all the same.
      x.verdict = LineVerdict::kSkipped;
      group.lines.push_back(std::move(x));
      continue;
    }
    if (!x.inIndex) {
      x.verdict = line.empty() ? LineVerdict::kSeparator : LineVerdict::kNoIndexLine;
      group.lines.push_back(std::move(x));
      continue;
    }
    // The matcher's steps, in its order: each one that throws abandons the
    // query with that error.
    record = x.record;
    // The steps below run in the matcher's order, so the first one that fails decides the error: a
    // record whose field 2 is not an integer still has its package line read and its path
    // rewritten first.
    idx::CutFields(record, fields);
    try {
      // The device value must order strictly before field 0 in ordinal comparison: a device at "5"
      // is offered catalog value "6" but not "5".
      if (idx::CompareOrdinal(value, Field(fields, 0)) >= 0) {
        x.verdict = LineVerdict::kNotNewer;
        group.lines.push_back(std::move(x));
        continue;
      }
      const int64_t b = idx::StrToInt(Field(fields, 1));
      const std::u16string path = packages.Line(b).str();
      const std::u16string rel = idx::RewritePackagePath(path, catalog.key);
      const std::string archive = idx::ArchivePath(rel, packageRoot);
      const idx::LineView description = packages.Line(b + 4);
      const int64_t k = idx::StrToInt(Field(fields, 2));
      const idx::LineView entry = packages.Value(b + 8 + k);
      const int64_t size = sizer.SizeOf(archive);
      std::u16string answer = name;
      // The answer reads name=ID~path~description~entry~size, with the path rewritten for this
      // catalog's key and the size taken from the archive under packageRoot.
      answer.append(u"=").append(line).append(u"~").append(rel).append(u"~");
      description.AppendTo(answer);
      answer += u'~';
      entry.AppendTo(answer);
      answer += u'~';
      idx::AppendLatin1(std::to_string(size), answer);
      x.verdict = LineVerdict::kOffered;
      x.answer = answer;
      group.offered = true;
      group.answer = std::move(answer);
      group.lines.push_back(std::move(x));
      matched = true;
    } catch (const idx::Error& e) {
      x.verdict = LineVerdict::kAbandons;
      x.error = e.what();
      // The query stops here: the explanation ends with this line's group, and no later line is
      // looked at.
      out.abandoned = true;
      out.abandonedAt = x.line;
      out.error = x.error;
      group.lines.push_back(std::move(x));
      return out;
    }
  }
  return out;
}

idx::TextList DeviceListFromBytes(std::string_view bytes) {
  // Byte-order marks of either UTF-16 order are refused, since each of their bytes would otherwise
  // become a character of its own.
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    throw idx::Error(
        "the device list is UTF-16 (it starts with a UTF-16 byte-order mark); indexclient sends a "
        "file's bytes as they are, so save it as UTF-8");
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  idx::TextList list;
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    // Lines end at LF, and a CR is dropped only before an LF, so "A\r\n\nB" gives "A", "" and "B";
    // a final LF adds no empty line because the loop stops when nothing is left.
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::u16string text(line.size(), u'\0');
    for (size_t i = 0; i < line.size(); ++i) {
      const auto b = static_cast<unsigned char>(line[i]);
      // One character per byte: a two-byte UTF-8 letter becomes two U+FFFD.
      text[i] = b < 0x80 ? static_cast<char16_t>(b) : u'\uFFFD';
    }
    list.Add(std::move(text));
  }
  return list;
}

idx::TextList ReadDeviceList(const std::string& path, idx::Env& env) {
  const idx::UniqueFd fd(env.Open(path.c_str(), O_RDONLY));
  if (!fd.Valid()) throw idx::PosixError("cannot open the device list " + path, errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t r = env.Read(fd.Get(), buf, sizeof buf);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      throw idx::PosixError("cannot read the device list " + path, errno);
    }
    bytes.append(buf, static_cast<size_t>(r));
  }
  return DeviceListFromBytes(bytes);
}

namespace {

std::string U8(const std::u16string& text) { return idx::ToUtf8(text); }
std::string Quoted(const std::u16string& text) { return "\"" + U8(text) + "\""; }

// Where the record leads: "package P, entry k "name"", as far as it reads.
std::string Leads(const LineExplanation& x) {
  if (x.block < 0) return "";
  std::string out = "package " + U8(x.package);
  if (x.entryIndex >= 0) out += ", entry " + std::to_string(x.entryIndex) + " " + Quoted(x.entry);
  return out;
}

// Says where the device value compared came from when that is not this
// group's own name=value line.
std::string ValueSource(const LineExplanation& x, int64_t groupFirst) {
  // Messages count lines from 1, hence valueLine + 1.
  if (x.valueLine < 0) return " (no name=value line before it: the device value is empty)";
  if (x.valueLine < groupFirst) {
    return " (the device value is from line " + std::to_string(x.valueLine + 1) + ", an earlier group)";
  }
  return "";
}

std::string Explain(const LineExplanation& x, int64_t groupFirst) {
  const std::string leads = Leads(x);
  switch (x.verdict) {
    case LineVerdict::kSeparator:
      return "empty line: a new group";
    case LineVerdict::kDevice:
      return "device " + Quoted(x.deviceName) + ", value " + Quoted(x.deviceValue);
    case LineVerdict::kSkipped:
      return "an earlier ID of the group matched" +
             (x.inIndex ? " (index record " + Quoted(x.record) + (leads.empty() ? "" : ": " + leads) + ")"
                        : std::string(" (no index line)"));
    case LineVerdict::kNoIndexLine:
      return "no index line";
    case LineVerdict::kNotNewer:
      return "catalog value not newer: " + U8(x.catalogValue) + " vs " + U8(x.deviceValue) +
             ValueSource(x, groupFirst) + (leads.empty() ? "" : "; " + leads);
    case LineVerdict::kOffered:
      return "offered: catalog value " + U8(x.catalogValue) + " is newer than " + U8(x.deviceValue) +
             ValueSource(x, groupFirst) + "; " + leads;
    case LineVerdict::kAbandons:
      return "abandons the query: " + x.error + " (index record " + Quoted(x.record) + ")";
  }
  return "";
}

}  // namespace

std::vector<std::string> FormatExplanation(const Explanation& e, const std::string& file) {
  std::vector<std::string> out;
  int number = 0;
  for (const GroupExplanation& g : e.groups) {
    std::vector<const LineExplanation*> shown;
    for (const LineExplanation& x : g.lines) {
      if (x.verdict != LineVerdict::kSeparator) shown.push_back(&x);
    }
    // Separator lines are dropped, and a group made only of them gets no header and takes no
    // number.
    if (shown.empty()) continue;
    const int64_t from = shown.front()->line + 1;
    const int64_t to = shown.back()->line + 1;
    out.push_back("group " + std::to_string(++number) +
                  (from == to ? ", line " + std::to_string(from)
                              : ", lines " + std::to_string(from) + "-" + std::to_string(to)) +
                  ":");
    for (const LineExplanation* x : shown) {
      const std::string id = x->text.empty() ? "(empty line)" : U8(x->text);
      const std::string what = Explain(*x, g.first);
      // Device lines show only what they set; every other line is prefixed by its ID, or by
      // "(empty line)".
      out.push_back(file + ":" + std::to_string(x->line + 1) + ": " +
                    (x->verdict == LineVerdict::kDevice ? what : id + ": " + what));
    }
    if (g.offered) {
      out.push_back("  => " + U8(g.answer));
    } else if (e.abandoned && &g == &e.groups.back()) {
      out.push_back("  => the query is abandoned: the server closes the connection without an answer");
    } else {
      out.push_back("  => None");
    }
  }
  return out;
}

}  // namespace catalog
