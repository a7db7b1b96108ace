/*
 * Tests the catalog comparison: DiffPlatform and DiffCatalogs report package and hardware ID
 * changes through a callback, and FormatDiffFinding, FormatDiffTotals and DiffFindingJson render
 * them. Catalogs are built in memory from package-list lines and index lines. Each index record
 * reads value,block,entry and points at line block+8+entry of the package list. Three hand-written
 * cases pin the wording and the reading rules. A randomized case draws a model catalog, changes a
 * copy, and requires the real diff to match a slow re-implementation (Plain and BruteForceDiff)
 * finding for finding; the last cases load two folders from disk and check JSON escaping.
 */
#include "tools/catalog/CatalogDiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Unicode.h"
#include "index/PlatformCatalog.h"
#include "index/TextRules.h"

namespace catalog {
namespace {

using Lines = std::vector<std::u16string>;

// Ends every line with CRLF, the last one too, as the catalog files on disk are written.
std::u16string Join(const Lines& lines) {
  std::u16string text;
  for (const std::u16string& l : lines) text += l + u"\r\n";
  return text;
}

// Every catalog built here carries the key 7x64, which is why each expected finding starts with
// "7x64: ".
idx::PlatformCatalog Catalog(const Lines& packages, const Lines& index) {
  idx::PlatformCatalog c;
  c.key = u"7x64";
  c.packages = idx::LineStore::FromText(Join(packages));
  c.index = idx::HardwareIndex::FromLines(idx::LineStore::FromText(Join(index)));
  return c;
}

// Collects each finding in the order DiffPlatform reports it, formatted as an operator line; the
// totals are copied out only when a pointer is given.
std::vector<std::string> Diff(const idx::PlatformCatalog& a, const idx::PlatformCatalog& b,
                              PlatformDiffTotals* totals = nullptr) {
  std::vector<std::string> out;
  const PlatformDiffTotals t =
      DiffPlatform(a, b, [&](const DiffFinding& f) { out.push_back(FormatDiffFinding(f)); });
  if (totals != nullptr) *totals = t;
  return out;
}

// A package block as the catalogs are written: 8 header lines (the count on
// the last), the entries, an empty line.
Lines Block(const std::u16string& path, const std::u16string& version, const std::u16string& date,
            const std::u16string& description, const Lines& entries) {
  // Fixed filler for the vendor, class and GUID lines, and a placeholder count that the next line
  // replaces with the entry count in decimal; a block with n entries therefore spans 9 + n lines.
  Lines b = {path, version, date, u"Vendor", description, u"Net", u"{guid}", std::u16string(u"0")};
  b[7] = idx::FromUtf8(std::to_string(entries.size()));
  b.insert(b.end(), entries.begin(), entries.end());
  b.push_back(u"");
  return b;
}

Lines Cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One of each change kind, spelled out: what an operator reads.
TEST(CatalogDiff, ReportsEachKindOfChange) {
  // a.inf with two entries spans 11 lines and b.inf with one spans 10, so the blocks start at 0,
  // 11 and 21; c.inf is absent from the new list.
  const Lines oldPackages = Cat({
      Block(u"Drivers\\Files\\Net\\a.inf", u"1.0", u"2019/05/21", u"Net A",
            {u"PCI\\A1=A one", u"PCI\\A2=A two"}),
      Block(u"Drivers\\Files\\Net\\b.inf", u"2.0", u"2019/01/01", u"Net B", {u"PCI\\B1=B one"}),
      Block(u"Drivers\\Files\\Gone\\c.inf", u"3.0", u"2018/01/01", u"C", {u"PCI\\C1=C one"}),
  });  // blocks at 0, 11, 21
  const Lines oldIndex = {
      u"PCI\\A1=2019/05/21,0,0",  u"PCI\\A2=2019/05/21,0,1",    u"PCI\\B1=2019/01/01,11,0",
      u"PCI\\C1=2018/01/01,21,0", u"PCI\\MOVE=2019/01/01,11,0",
  };
  const Lines newPackages = Cat({
      Block(u"Drivers\\Files\\New\\d.inf", u"4.0", u"2020/01/01", u"D", {u"PCI\\D1=D one"}),
      Block(u"Drivers\\Files\\Net\\b.inf", u"2.1", u"2019/01/01", u"Net B",
            {u"PCI\\B1=B one", u"PCI\\B2=B two"}),
      Block(u"Drivers\\Files\\Net\\a.inf", u"1.0", u"2019/05/21", u"Net A",
            {u"PCI\\A1=A one", u"PCI\\A2=A two"}),
  });  // blocks at 0, 10, 21
  const Lines newIndex = {
      u"pci\\a1=2018/03/01,21,0",  // same ID in another case: a downgrade
      u"PCI\\A2=2019/05/21,21,0",  // the same package, another entry
      u"PCI\\B1=2019/01/01,10,0",   u"PCI\\D1=2020/01/01,0,0",
      u"PCI\\MOVE=2019/01/01,21,1",  // another package
  };
  PlatformDiffTotals t;
  // Findings come in a fixed order: removed packages, then added and changed ones in new block
  // order, then removed IDs, then each new ID in index order. PCI\A1 is not re-pointed although
  // its block moved from 0 to 21, because package path and entry text are compared, not line
  // numbers.
  EXPECT_EQ(
      Diff(Catalog(oldPackages, oldIndex), Catalog(newPackages, newIndex), &t),
      (std::vector<std::string>{
          "7x64: package removed: Drivers\\Files\\Gone\\c.inf",
          "7x64: package added: Drivers\\Files\\New\\d.inf",
          "7x64: package changed: Drivers\\Files\\Net\\b.inf: version 2.0 -> 2.1; entries +1 -0",
          "7x64: hardware ID PCI\\C1: removed (was value 2018/01/01, package Drivers\\Files\\Gone\\c.inf, "
          "entry \"PCI\\C1=C one\")",
          "7x64: hardware ID pci\\a1: value 2019/05/21 -> 2018/03/01 (downgrade)",
          "7x64: hardware ID PCI\\A2: entry \"PCI\\A2=A two\" -> \"PCI\\A1=A one\" (package "
          "Drivers\\Files\\Net\\a.inf)",
          "7x64: hardware ID PCI\\D1: added: value 2020/01/01, package Drivers\\Files\\New\\d.inf, entry "
          "\"PCI\\D1=D one\"",
          "7x64: hardware ID PCI\\MOVE: package Drivers\\Files\\Net\\b.inf -> Drivers\\Files\\Net\\a.inf, "
          "entry \"PCI\\B1=B one\" -> \"PCI\\A2=A two\"",
      }));
  // The two re-pointings are A2 and MOVE; the one value change is A1's downgrade.
  EXPECT_EQ(
      FormatDiffTotals(t),
      "7x64: packages 3 -> 3 (1 added, 1 removed, 1 changed); hardware IDs 5 -> 5 (1 added, 1 removed, 2 "
      "re-pointed, 1 values changed, 1 downgrade)");
}

// What the server never reaches is no change: later lines of a name, names
// whose first record is empty, blocks no record points to; and what it
// reads wrongly is compared by its error.
TEST(CatalogDiff, SeesTheIndexAsTheServerDoes) {
  // P0 spans 10 lines, so Unreferenced starts at 10, and no record points to it.
  const Lines packages = Cat({
      Block(u"P0", u"1", u"d", u"x", {u"E=0"}),
      Block(u"Unreferenced", u"1", u"d", u"x", {u"U=0"}),
  });  // blocks at 0, 10
  // Old side: the second ID line is ignored; EMPTY's first record is empty, so the whole name is
  // skipped, its later line too; BROKEN points at block 99 of a 20-line list.
  const Lines oldIndex = {u"ID=2019/01/01,0,0", u"ID=2017/01/01,0,0", u"EMPTY=", u"EMPTY=2019/01/01,0,0",
                          u"BROKEN=2019/01/01,99,0"};
  // New side: id matches ID regardless of case and keeps its value, the later ID line is again
  // ignored, and BROKEN's entry field is not a number.
  const Lines newIndex = {u"id=2019/01/01,0,0", u"ID=2020/01/01,0,0", u"BROKEN=2019/01/01,0,x"};
  Lines newPackages = packages;
  // Renaming a block that no record reaches must not count as a package change.
  newPackages[10] = u"Unreferenced but renamed";
  PlatformDiffTotals t;
  // Two broken records are compared by their error texts; these differ, so BROKEN gives the only
  // finding.
  EXPECT_EQ(
      Diff(Catalog(packages, oldIndex), Catalog(newPackages, newIndex), &t),
      (std::vector<std::string>{
          "7x64: hardware ID BROKEN: broken record (List index out of bounds (99)) -> broken record ('x' is "
          "not a valid integer value)",
      }));
  // Only ID and BROKEN count as old IDs, and only the referenced block P0 counts as a new package.
  EXPECT_EQ(t.oldIds, 2);
  EXPECT_EQ(t.newPackages, 1);
}

// Entries: by the count line when it is one that fits, otherwise up to an
// empty line or the next block a record points to (blocks written without
// a count); two blocks of one path are its first.
TEST(CatalogDiff, FindsEntriesWithoutACountLine) {
  // Three blocks without count lines or closing empty lines: P at 0 with entries at 8 and 9, Q at
  // 10 with its entry at 18, and a second P at 19 with Z=9 at 27.
  const Lines oldPackages = {u"P",  u"v", u"d", u"",     u"desc", u"", u"", u"",   u"A=1", u"B=2",
                             u"Q",  u"v", u"d", u"",     u"desc", u"", u"", u"",   u"C=3", u"P",
                             u"v2", u"d", u"",  u"desc", u"",     u"", u"", u"Z=9"};
  // Each block is referenced, so P's entries stop where Q begins and Q's where the second P
  // begins.
  const Lines index = {u"A=1,0,0", u"C=1,10,0", u"Z=1,19,0"};
  Lines newPackages = oldPackages;
  newPackages[9] = u"B=22";  // P's second entry
  // Only the first block of a path stands for the package, so this version change is not reported;
  // Z still resolves to package P and the same entry text, so no ID finding follows.
  newPackages[20] = u"v3";   // the second block of P: not P
  EXPECT_EQ(Diff(Catalog(oldPackages, index), Catalog(newPackages, index)),
            (std::vector<std::string>{"7x64: package changed: P: entries +1 -1"}));
}

// The brute-force side: every rule of the comparison written the slow and
// plain way, over the catalogs' lines.
struct Plain {
  // One index name with its first non-empty record; the name keeps its original case.
  struct Id {
    std::u16string name;
    std::u16string record;
  };
  Lines packages;
  std::vector<Id> ids;  // first line of each name, non-empty record, in order

  // Keeps only the first line of each name, compared case-insensitively; a name whose first record
  // is empty is marked seen yet not kept, so its later lines are dropped too. Lines without '='
  // are skipped.
  Plain(const Lines& p, const Lines& index) : packages(p) {
    std::set<std::u16string> seen;
    for (const std::u16string& line : index) {
      const size_t eq = line.find(u'=');
      if (eq == std::u16string::npos) continue;
      if (!seen.insert(Upper(line.substr(0, eq))).second) continue;
      if (eq + 1 < line.size()) ids.push_back({line.substr(0, eq), line.substr(eq + 1)});
    }
  }
  static std::u16string Upper(std::u16string s) {
    for (char16_t& c : s) c = idx::UpperUnit(c);
    return s;
  }
  const Id* Find(const std::u16string& name) const {
    for (const Id& id : ids) {
      if (Upper(id.name) == Upper(name)) return &id;
    }
    return nullptr;
  }
  int64_t Count() const { return static_cast<int64_t>(packages.size()); }
  // The records here hold plain fields: "v,b,k" with decimal b and k.
  IdTarget Target(const std::u16string& record, int64_t* block = nullptr) const {
    // Fields split on ',' or '@' with empty fields dropped: the value, then block and entry
    // offset. Each failed lookup becomes an out-of-bounds error naming the index that failed.
    Lines f;
    std::u16string cur;
    for (char16_t c : record + u",") {
      if (c == u',' || c == u'@') {
        if (!cur.empty()) f.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    IdTarget t;
    t.value = f.empty() ? u"" : f[0];
    auto out = [&](int64_t i) { t.broken = "List index out of bounds (" + std::to_string(i) + ")"; };
    // Too few fields: the index reported is the field count, so a record holding only a value
    // gives (1).
    if (f.size() < 2) return out(static_cast<int64_t>(f.size())), t;
    const int64_t b = std::stoll(idx::ToUtf8(f[1]));
    // Block 99 in a 20-line list gives "List index out of bounds (99)", as the hand-written test
    // expects.
    if (b < 0 || b >= Count()) return out(b), t;
    // The block is passed out before the checks below, so Blocks still counts a block whose record
    // fails later.
    if (block != nullptr) *block = b;
    // The description line at b + 4 must exist.
    if (b + 4 >= Count()) return out(b + 4), t;
    if (f.size() < 3) return out(2), t;
    const int64_t e = b + 8 + std::stoll(idx::ToUtf8(f[2]));
    if (e >= Count()) return out(e), t;
    t.package = packages[static_cast<size_t>(b)];
    // An offset negative enough to fall before the list leaves the entry empty without an error.
    if (e >= 0) t.entry = packages[static_cast<size_t>(e)];
    return t;
  }
  // Sorted, duplicate-free starts of the in-range blocks that kept records point to; only these
  // blocks are packages.
  std::vector<int64_t> Blocks() const {
    std::set<int64_t> starts;
    for (const Id& id : ids) {
      int64_t b = -1;
      Target(id.record, &b);
      if (b >= 0) starts.insert(b);
    }
    return {starts.begin(), starts.end()};
  }
  // Reads past the end as an empty line, so header offsets of a block near the end compare as
  // empty.
  std::u16string At(int64_t i) const { return i < Count() ? packages[static_cast<size_t>(i)] : u""; }
  // Entry lines of the block at b come from its count line when that holds one to nine digits and
  // the counted lines fit in the list. Otherwise they run from b + 8 up to the first empty line,
  // the next referenced block start, or the end.
  Lines Entries(int64_t b) const {
    const std::vector<int64_t> blocks = Blocks();
    int64_t next = Count();
    for (int64_t s : blocks) {
      if (s > b) next = std::min(next, s);
    }
    const std::u16string count = At(b + 7);
    int64_t end = b + 8;
    const bool digits =
        !count.empty() && count.size() <= 9 &&
        std::all_of(count.begin(), count.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
    // A count that runs past the list is ignored, and the scan decides instead.
    if (digits && b + 8 + std::stoll(idx::ToUtf8(count)) <= Count()) {
      end = b + 8 + std::stoll(idx::ToUtf8(count));
    } else {
      while (end < next && end < Count() && !At(end).empty()) ++end;
    }
    Lines out;
    for (int64_t i = b + 8; i < end; ++i) out.push_back(At(i));
    return out;
  }
  // Path -> first block, in block order.
  std::vector<std::pair<std::u16string, int64_t>> Packages() const {
    // Paths are matched exactly, so two blocks of one path yield a single package at the lower
    // start.
    std::vector<std::pair<std::u16string, int64_t>> out;
    for (int64_t b : Blocks()) {
      const std::u16string& path = packages[static_cast<size_t>(b)];
      if (std::none_of(out.begin(), out.end(), [&](const auto& p) { return p.first == path; })) {
        out.emplace_back(path, b);
      }
    }
    return out;
  }
};

// A finding of `kind` about `subject`, the rest filled in by the caller.
DiffFinding Finding(DiffKind kind, const std::u16string& subject) {
  DiffFinding f;
  f.key = "7x64";
  f.kind = kind;
  f.subject = subject;
  return f;
}

// A target holding only the value, so a value finding shows no package or entry.
IdTarget ValueOnly(const std::u16string& value) {
  IdTarget t;
  t.value = value;
  return t;
}

// JSON findings come in the order the real diff must use: removed packages in old block order,
// added or changed packages in new block order, removed IDs in old index order. Then each new ID
// gets an added finding, or a re-point and a value finding, each only when its part changed.
std::vector<std::string> BruteForceDiff(const Plain& a, const Plain& b) {
  std::vector<std::string> out;
  auto emit = [&](const DiffFinding& f) { out.push_back(DiffFindingJson(f)); };
  const auto pa = a.Packages();
  const auto pb = b.Packages();
  auto find = [](const auto& list, const std::u16string& path) -> const std::pair<std::u16string, int64_t>* {
    for (const auto& p : list) {
      if (p.first == path) return &p;
    }
    return nullptr;
  };
  for (const auto& [path, block] : pa) {
    if (find(pb, path) == nullptr) emit(Finding(DiffKind::kPackageRemoved, path));
  }
  for (const auto& [path, block] : pb) {
    const auto* old = find(pa, path);
    if (old == nullptr) {
      emit(Finding(DiffKind::kPackageAdded, path));
      continue;
    }
    // Only the version, date and description header lines are compared; vendor, class, GUID and
    // count are not.
    DiffFinding f = Finding(DiffKind::kPackageChanged, path);
    for (const auto& [offset, what] :
         std::vector<std::pair<int, std::string>>{{1, "version"}, {2, "date"}, {4, "description"}}) {
      if (a.At(old->second + offset) != b.At(block + offset)) {
        f.fields.push_back({what, a.At(old->second + offset), b.At(block + offset)});
      }
    }
    const Lines ea = a.Entries(old->second);
    const Lines eb = b.Entries(block);
    // Entries compare as multisets: each new entry cancels one equal old one. What stays unmatched
    // is added or removed, and with nothing unmatched the list was only reordered: old {A,B}
    // against new {B,A} sets entriesReordered.
    if (ea != eb) {
      Lines left = ea;
      for (const std::u16string& e : eb) {
        const auto it = std::find(left.begin(), left.end(), e);
        if (it == left.end()) {
          f.entriesAdded.push_back(e);
        } else {
          left.erase(it);
        }
      }
      f.entriesRemoved = left;
      f.entriesReordered = left.empty() && f.entriesAdded.empty();
    }
    // A package with equal headers and entries yields no finding even when its block moved.
    if (!f.fields.empty() || ea != eb) emit(f);
  }
  for (const Plain::Id& id : a.ids) {
    // Name lookup ignores case, as in the constructor.
    if (b.Find(id.name) == nullptr) {
      DiffFinding f = Finding(DiffKind::kIdRemoved, id.name);
      f.before = a.Target(id.record);
      emit(f);
    }
  }
  for (const Plain::Id& id : b.ids) {
    const Plain::Id* old = a.Find(id.name);
    const IdTarget y = b.Target(id.record);
    if (old == nullptr) {
      DiffFinding f = Finding(DiffKind::kIdAdded, id.name);
      f.after = y;
      emit(f);
      continue;
    }
    const IdTarget x = a.Target(old->record);
    // Re-pointing ignores the value and compares package path, entry text and error, so a record
    // that stays broken with the same error is not re-pointed.
    if (x.package != y.package || x.entry != y.entry || x.broken != y.broken) {
      DiffFinding f = Finding(DiffKind::kIdRepointed, id.name);
      f.before = x;
      f.after = y;
      emit(f);
    }
    if (x.value != y.value) {
      DiffFinding f = Finding(DiffKind::kIdValue, id.name);
      f.before = ValueOnly(x.value);
      f.after = ValueOnly(y.value);
      // Values compare as strings; for yyyy/mm/dd dates that is date order, so 2019/05/21 ->
      // 2018/03/01 is a downgrade.
      f.downgrade = y.value < x.value;
      emit(f);
    }
  }
  return out;
}

// A small catalog drawn at random from few names, paths and values, so
// that both sides share much and differ in every way, then a second one
// made from it by a few changes of each kind.
struct Model {
  struct Package {
    std::u16string path, version, date, description;
    Lines entries;
    bool counted = true;  // written with its count line
  };
  // package indexes Model::packages, with -1 meaning a block start past the list's end; entry is
  // the offset after the 8 header lines.
  struct Record {
    std::u16string name, value;
    int package = 0;
    int entry = 0;
  };
  std::vector<Package> packages;
  std::vector<Record> records;

  // Lines of the package list; block starts in `starts`.
  Lines PackageLines(std::vector<int64_t>& starts) const {
    Lines out;
    for (const Package& p : packages) {
      starts.push_back(static_cast<int64_t>(out.size()));
      Lines b = Block(p.path, p.version, p.date, p.description, p.entries);
      // Without a count the block also loses its closing empty line, so its entries run straight
      // into the next header and the reader must find their end by scanning.
      if (!p.counted) {
        b[7].clear();
        b.pop_back();
      }
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
  Lines IndexLines(const std::vector<int64_t>& starts, int64_t packageLines) const {
    Lines out;
    for (const Record& r : records) {
      // A record out of the list's range now and then.
      const int64_t b = r.package < 0 ? packageLines + 5 : starts[static_cast<size_t>(r.package)];
      // packageLines + 5 is always past the last line, giving an out-of-bounds record.
      out.push_back(r.name + u"=" + r.value + u"," + idx::FromUtf8(std::to_string(b)) + u"," +
                    idx::FromUtf8(std::to_string(r.entry)));
    }
    return out;
  }
};

// Seeded source of random models and changes, so a failing seed replays exactly.
class Draw {
 public:
  explicit Draw(uint32_t seed) : rng_(seed) {}
  // Uniform over 0..n-1; n must be positive.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }
  std::u16string Pick(const Lines& from) { return from[Below(from.size())]; }

  // About 15 in 100 packages are written without a count line; each has one to four entries named
  // after the ID names.
  Model::Package Package() {
    Model::Package p{
        Pick(kPaths), Pick({u"1.0", u"1.1", u"2.0"}), Pick(kValues), Pick({u"a", u"b", u"描述"}), {},
        !Chance(15)};
    const size_t n = 1 + Below(4);
    for (size_t i = 0; i < n; ++i) p.entries.push_back(Pick(kNames) + u"=" + Pick({u"x", u"y"}));
    return p;
  }
  Model::Record Record(const Model& m) {
    std::u16string name = Pick(kNames);
    // One draw in five swaps the name for a lower-case spelling, pci\ven_1 or usb\b, so
    // differently spelled names meet case-insensitively.
    if (Chance(20)) name = idx::FromUtf8(idx::ToUtf8(name) == "PCI\\VEN_1" ? "pci\\ven_1" : "usb\\b");
    // One record in twenty points past the list. One in twenty gets an entry offset up to 40
    // beyond its entries, which can land in a later block or past the end.
    const int package = Chance(5) ? -1 : static_cast<int>(Below(m.packages.size()));
    const int entries =
        package < 0 ? 1 : static_cast<int>(m.packages[static_cast<size_t>(package)].entries.size());
    return {name, Pick(kValues), package,
            static_cast<int>(Below(static_cast<size_t>(entries) + (Chance(5) ? 40 : 0)))};
  }
  // One to five packages and zero to eleven records.
  Model Catalog() {
    Model m;
    const size_t n = 1 + Below(5);
    for (size_t i = 0; i < n; ++i) m.packages.push_back(Package());
    const size_t r = Below(12);
    for (size_t i = 0; i < r; ++i) m.records.push_back(Record(m));
    return m;
  }
  // One change of kind `kind` (0..8), when the model allows it.
  void Change(Model& m, int kind) {
    // Each case keeps record package indexes valid for the changed package list.
    switch (kind) {
      case 0:  // a package added, an ID on it
        m.packages.push_back(Package());
        // The _NEW suffix makes a name no unchanged catalog contains, so it shows up as an added
        // ID on an added package.
        m.records.push_back(
            {Pick(kNames) + u"_NEW", Pick(kValues), static_cast<int>(m.packages.size() - 1), 0});
        break;
      case 1:  // a package removed, with the records on it
        if (m.packages.size() > 1) {
          const int gone = static_cast<int>(Below(m.packages.size()));
          m.packages.erase(m.packages.begin() + gone);
          // Records on the removed package go with it and those after it shift down one, so each
          // still names the same package; records at -1 are untouched.
          std::erase_if(m.records, [&](const Model::Record& r) { return r.package == gone; });
          for (Model::Record& r : m.records) {
            if (r.package > gone) --r.package;
          }
        }
        break;
      case 2: {  // a header line or an entry changed
        Model::Package& p = m.packages[Below(m.packages.size())];
        switch (Below(4)) {
          case 0:
            p.version += u".1";
            break;
          case 1:
            p.date = Pick(kValues);
            break;
          case 2:
            p.description += u"!";
            break;
          default:
            // Inserting at the front shifts every existing entry by one line, so records on this
            // package may now resolve to other entries.
            p.entries.insert(p.entries.begin(), Pick(kNames) + u"=z");
        }
        break;
      }
      case 3:  // an ID added
        m.records.insert(m.records.begin() + static_cast<long>(Below(m.records.size() + 1)), Record(m));
        break;
      case 4:  // an ID removed
        if (!m.records.empty())
          m.records.erase(m.records.begin() + static_cast<long>(Below(m.records.size())));
        break;
      case 5:  // re-pointed to another package or entry
        if (!m.records.empty()) {
          Model::Record& r = m.records[Below(m.records.size())];
          // Half the time the package changes; the entry is then redrawn within that package's
          // entries.
          if (Chance(50)) r.package = static_cast<int>(Below(m.packages.size()));
          r.entry = r.package < 0
                        ? 0
                        : static_cast<int>(Below(m.packages[static_cast<size_t>(r.package)].entries.size()));
        }
        break;
      case 6:  // a downgrade
        if (!m.records.empty()) m.records[Below(m.records.size())].value = u"2000/01/01";
        break;
      case 7:  // an upgrade
        if (!m.records.empty()) m.records[Below(m.records.size())].value = u"2099/01/01";
        break;
      default:  // the packages reordered: every block start moves
        std::shuffle(m.packages.begin(), m.packages.end(), rng_);
        // Shuffling moves every block start, so in-range records are reassigned to random
        // packages; their entry offsets stay and may no longer fit.
        for (Model::Record& r : m.records) {
          if (r.package >= 0) r.package = static_cast<int>(Below(m.packages.size()));
        }
    }
  }

 private:
  const Lines kPaths = {u"Drivers\\Files\\Net\\a.inf", u"Drivers\\Files\\Net\\b.inf",
                        u"Drivers\\Files\\Gpu\\c.inf", u"Drivers\\Files\\Gpu\\d.inf"};
  const Lines kNames = {u"PCI\\VEN_1", u"PCI\\VEN_2", u"USB\\A", u"USB\\B", u"HDAUDIO\\X"};
  const Lines kValues = {u"2018/03/01", u"2019/05/21", u"2019/05/22", u"2020/01/01"};
  std::mt19937 rng_;
};

// Over 400 seeds each of the nine change kinds is applied with chance 40 in 100, and the real
// diff's JSON must equal the brute-force list, order included.
TEST(CatalogDiff, AgreesWithABruteForceComparison) {
  std::map<DiffKind, int> seen;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    Draw draw(seed);
    const Model before = draw.Catalog();
    Model after = before;
    for (int kind = 0; kind <= 8; ++kind) {
      if (draw.Chance(40)) draw.Change(after, kind);
    }
    std::vector<int64_t> sa, sb;
    const Lines pa = before.PackageLines(sa);
    const Lines ia = before.IndexLines(sa, static_cast<int64_t>(pa.size()));
    const Lines pb = after.PackageLines(sb);
    const Lines ib = after.IndexLines(sb, static_cast<int64_t>(pb.size()));

    std::vector<std::string> got;
    // `seen` tallies every kind the real diff reports across all seeds.
    const PlatformDiffTotals t = DiffPlatform(Catalog(pa, ia), Catalog(pb, ib), [&](const DiffFinding& f) {
      got.push_back(DiffFindingJson(f));
      ++seen[f.kind];
    });
    const std::vector<std::string> want = BruteForceDiff(Plain(pa, ia), Plain(pb, ib));
    // A mismatch stops the test and prints the seed and both indexes, so the case can be replayed.
    ASSERT_EQ(got, want) << "seed " << seed << "\nold index:\n"
                         << idx::ToUtf8(Join(ia)) << "new index:\n"
                         << idx::ToUtf8(Join(ib));
    // The totals must count exactly the findings passed to the callback.
    EXPECT_EQ(t.Findings(), static_cast<int64_t>(got.size()));
  }
  // Each kind value from 0 through kIdValue must occur more than five times, so the generator
  // keeps exercising every kind of finding.
  for (int kind = 0; kind <= static_cast<int>(DiffKind::kIdValue); ++kind) {
    EXPECT_GT(seen[static_cast<DiffKind>(kind)], 5) << "kind " << kind;
  }
}

// Both folders loaded as the server loads them; each platform compared
// with its own key.
TEST(CatalogDiff, ComparesTheFivePlatformsOfTwoFolders) {
  // Both folders get identical catalogs for every platform key; only b's 8x86 index differs.
  idx::test::TempDir a("diff-a");
  idx::test::TempDir b("diff-b");
  for (const char* key : idx::kPlatformKeys) {
    for (const idx::test::TempDir* d : {&a, &b}) {
      d->Write(idx::PackageListFile(key), "P\r\nv\r\nd\r\nx\r\ndesc\r\n\r\n\r\n1\r\nE=1\r\n");
      d->Write(idx::IndexListFile(key), "E=2019/01/01,0,0\r\n");
    }
  }
  // The UTF-8 byte order mark must not become part of the first name, or E would appear removed
  // and another name added instead of the single finding for F.
  b.Write(idx::IndexListFile("8x86"),
          "\xEF\xBB\xBF"
          "E=2019/01/01,0,0\r\nF=2019/01/01,0,0\r\n");
  idx::Catalogs before;
  idx::Catalogs after;
  before.LoadAll(a.Path(), idx::CodePage("CP1252"));
  after.LoadAll(b.Path(), idx::CodePage("CP1252"));
  std::vector<std::string> got;
  const std::vector<PlatformDiffTotals> totals =
      DiffCatalogs(before, after, [&](const DiffFinding& f) { got.push_back(FormatDiffFinding(f)); });
  EXPECT_EQ(
      got,
      (std::vector<std::string>{"8x86: hardware ID F: added: value 2019/01/01, package P, entry \"E=1\""}));
  // One totals entry per platform, with 8x86 at position 3.
  ASSERT_EQ(totals.size(), 5u);
  EXPECT_EQ(totals[3].key, "8x86");
  EXPECT_EQ(totals[3].idsAdded, 1);
}

TEST(CatalogDiff, JsonEscapesWhatJsonMust) {
  EXPECT_EQ(JsonString("a\"b\\c\x01\n显"), "\"a\\\"b\\\\c\\u0001\\u000a显\"");
  DiffFinding f = Finding(DiffKind::kIdValue, u"ID");
  f.before = ValueOnly(u"2");
  f.after = ValueOnly(u"1");
  f.downgrade = true;
  // A value finding carries only the value in before and after, and downgrade appears as a JSON
  // boolean.
  EXPECT_EQ(DiffFindingJson(f),
            "{\"platform\":\"7x64\",\"kind\":\"id-value\",\"subject\":\"ID\",\"before\":{\"value\":\"2\"},"
            "\"after\":{\"value\":\"1\"},\"downgrade\":true}");
}

}  // namespace
}  // namespace catalog
