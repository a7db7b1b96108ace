#include "index/CatalogChecker.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Error.h"
#include "index/MatchDrivers.h"
#include "index/TextRules.h"

namespace idx {
namespace {

const char* SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kError:
      return "error";
    case Severity::kWarning:
      return "warning";
    case Severity::kMissing:
      return "missing";
  }
  return "error";
}

std::string Quoted(std::u16string_view text) { return "\"" + ToUtf8(text) + "\""; }
std::string Utf8(LineView text) { return ToUtf8(text.str()); }

// Parses a record field as the query does; on failure, the query's message.
bool ParseField(std::u16string_view text, int64_t& value, std::string& message) {
  try {
    value = StrToInt(text);
    return true;
  } catch (const Error& e) {
    message = e.what();
    return false;
  }
}

// The decimal digits of `n`, most significant first, into `digits`;
// their number.
size_t DecimalDigits(size_t n, char (&digits)[20]) {
  char reversed[20];
  size_t d = 0;
  do {
    reversed[d++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  for (size_t i = 0; i < d; ++i) digits[i] = reversed[d - 1 - i];
  return d;
}

// ValueShape of the `n` units of a value that `units` reads.
template <class Units>
void ShapeOfUnits(Units units, size_t n, std::u16string& shape) {
  shape.clear();
  size_t i = 0;
  while (i < n) {
    if (units[i] < u'0' || units[i] > u'9') {
      shape += units[i++];
      continue;
    }
    size_t run = 0;
    while (i < n && units[i] >= u'0' && units[i] <= u'9') ++i, ++run;
    char digits[20];
    const size_t d = DecimalDigits(run, digits);
    for (size_t k = 0; k < d; ++k) shape += static_cast<char16_t>(digits[k]);
  }
}

// ValueShape of a value in any stored form.
void ShapeOf(LineView value, std::u16string& shape) {
  value.Visit([&](auto units, size_t n) { ShapeOfUnits(units, n, shape); });
}

// Whether the shape of the `n` units `units` reads would be `shape`,
// without making it.
template <class Units>
bool HasShape(Units units, size_t n, std::u16string_view shape) {
  size_t i = 0, j = 0;
  while (i < n) {
    if (units[i] < u'0' || units[i] > u'9') {
      if (j == shape.size() || shape[j] != units[i]) return false;
      ++i, ++j;
      continue;
    }
    size_t run = 0;
    while (i < n && units[i] >= u'0' && units[i] <= u'9') ++i, ++run;
    char digits[20];
    const size_t d = DecimalDigits(run, digits);
    for (size_t k = 0; k < d; ++k, ++j) {
      if (j == shape.size() || shape[j] != static_cast<char16_t>(digits[k])) return false;
    }
  }
  return j == shape.size();
}

// Where the check of one catalog puts what it finds, in its order.
class FindingSink {
 public:
  virtual ~FindingSink() = default;
  virtual void Found(Finding finding) = 0;
};

// What the checks of every catalog share; set before a check starts.
struct CheckSettings {
  const std::string* packageRoot = nullptr;
  const FileSizer* sizer = nullptr;  // null: archives are not checked
  const std::atomic<bool>* abandon = nullptr;
  // The check of a platform on a thread of its own also ends once nobody
  // waits for its findings any more.
  const std::atomic<bool>* unwanted = nullptr;
};

// Throws LoadCancelled once `abandon` (or `unwanted`) reads true, looking
// every few thousand lines: often enough for a stop to wait a few
// milliseconds at most.
void AbandonIfAsked(const CheckSettings& settings, int64_t line) {
  if (line % 4096 != 0) return;
  for (const std::atomic<bool>* flag : {settings.abandon, settings.unwanted}) {
    if (flag != nullptr && flag->load(std::memory_order_relaxed)) throw LoadCancelled();
  }
}

// A sink that hands each finding to `f`.
template <class F>
class SinkOf final : public FindingSink {
 public:
  explicit SinkOf(F f) : f_(std::move(f)) {}
  void Found(Finding finding) override { f_(std::move(finding)); }

 private:
  F f_;
};

// The shapes of a catalog's driver values (see ValueShape), and which one
// each index line's value has, a byte a line. Catalogs have a shape or two:
// a new value's shape is the last one's or found among the few there are,
// with no allocation for the line.
class ShapeCounts {
 public:
  static constexpr uint8_t kNone = 0;    // no value at this line
  static constexpr uint8_t kMany = 255;  // one of the shapes past the 254th

  explicit ShapeCounts(int64_t lines) : of_(static_cast<size_t>(lines), kNone) {}

  // Counts the shape of the `n` units `units` reads, the driver value of
  // index line `line`; `scratch` is room to make a shape in.
  template <class Units>
  void Add(int64_t line, Units units, size_t n, std::u16string& scratch) {
    size_t at = last_;
    if (shapes_.empty() || !HasShape(units, n, shapes_[at])) {
      ShapeOfUnits(units, n, scratch);
      at = Find(scratch);
    }
    ++counts_[at];
    last_ = at;
    of_[static_cast<size_t>(line)] = at < kMany - 1 ? static_cast<uint8_t>(at + 1) : kMany;
    ++values_;
  }

  size_t Distinct() const { return shapes_.size(); }
  int64_t Values() const { return values_; }
  // The most common shape; of those equally common, the one seen first.
  size_t Usual() const {
    size_t best = 0;
    for (size_t i = 1; i < counts_.size(); ++i) {
      if (counts_[i] > counts_[best]) best = i;
    }
    return best;
  }
  const std::u16string& Shape(size_t i) const { return shapes_[i]; }
  int64_t Count(size_t i) const { return counts_[i]; }
  // kNone, kMany or the shape's position + 1.
  uint8_t Of(int64_t line) const { return of_[static_cast<size_t>(line)]; }

 private:
  size_t Find(const std::u16string& shape) {
    if (shapes_.size() < 8) {
      for (size_t i = 0; i < shapes_.size(); ++i) {
        if (shapes_[i] == shape) return i;
      }
    } else if (const auto it = positions_.find(shape); it != positions_.end()) {
      return it->second;
    }
    shapes_.push_back(shape);
    counts_.push_back(0);
    if (shapes_.size() == 8) {
      for (size_t i = 0; i < shapes_.size(); ++i) positions_.emplace(shapes_[i], i);
    } else if (shapes_.size() > 8) {
      positions_.emplace(shape, shapes_.size() - 1);
    }
    return shapes_.size() - 1;
  }

  std::vector<std::u16string> shapes_;  // in the order first seen
  std::vector<int64_t> counts_;
  std::unordered_map<std::u16string, size_t> positions_;  // from the 8th shape on
  std::vector<uint8_t> of_;
  size_t last_ = 0;
  int64_t values_ = 0;
};

// Checks one loaded catalog, telling `sink` what it finds in the order
// CatalogChecker::CheckCatalog promises.
class PlatformCheck {
 public:
  PlatformCheck(const CheckSettings& settings, const PlatformCatalog& catalog, const std::string& packageFile,
                const std::string& indexFile, FindingSink& sink)
      : settings_(settings),
        catalog_(catalog),
        lines_(catalog.index.Lines()),
        packages_(catalog.packages),
        packageCount_(catalog.packages.Count()),
        packageFile_(packageFile),
        indexFile_(indexFile),
        sink_(sink),
        shapes_(lines_.Count()) {}

  void Run() {
    const int64_t count = lines_.Count();
    // Which lines a lookup finds: one pass over the index's table.
    const std::vector<bool> first = catalog_.index.FirstLines();
    for (int64_t i = 0; i < count; ++i) {
      AbandonIfAsked(settings_, i);
      const LineView line = lines_.LineAt(i);
      if (line.IsNarrow() && first[static_cast<size_t>(i)] && CheckPlainLine(i, line)) continue;
      const size_t eq = line.find(u'=');
      if (eq == LineView::npos) continue;  // never found
      if (!first[static_cast<size_t>(i)]) {
        CheckShadowed(i, line, eq);
        continue;
      }
      const LineView record = line.substr(eq + 1);
      if (record.empty()) continue;  // a miss
      CheckRecord(i, line.substr(0, eq), record);
    }
    WarnOfUnusualShapes();
  }

 private:
  void Found(Severity severity, const std::string& file, int64_t line, std::string text) {
    sink_.Found(Finding{severity, file, line, std::move(text)});
  }

  std::string PackageLines() const {
    return "the package list (" + std::to_string(packageCount_) + (packageCount_ == 1 ? " line)" : " lines)");
  }

  // Cuts the record of index line `line` into fields_, which view
  // recordText_.
  void CutRecord(LineView line) {
    recordText_.clear();
    line.substr(line.find(u'=') + 1).AppendTo(recordText_);
    CutFields(recordText_, fields_);
  }

  // Line `i` (a line with "=" at `eq`) has a name an earlier line has: a
  // lookup finds that one. When that one's driver value is older, a client
  // the newer value would update hears of no update from either line.
  void CheckShadowed(int64_t i, LineView line, size_t eq) {
    const int64_t f = catalog_.index.FirstLineNamedAs(i);
    if (f < 0 || f == i) return;
    CutRecord(line);
    if (fields_.empty()) return;  // no value: nothing newer
    const std::u16string value(fields_[0]);
    CutRecord(lines_.LineAt(f));
    const std::u16string_view firstValue = fields_.empty() ? std::u16string_view() : fields_[0];
    if (CompareOrdinal(firstValue, value) >= 0) return;
    Found(Severity::kWarning, indexFile_, i + 1,
          Utf8(line.substr(0, eq)) + "=" + ToUtf8(value) + " is never served: line " + std::to_string(f + 1) +
              " of the same hardware ID (" + (fields_.empty() ? "no driver value" : ToUtf8(firstValue)) +
              ") comes first");
  }

  // Checks a line stored a byte a unit whose record is of the kind almost
  // every catalog is made of (no quotes; block start and entry offset of at
  // most nine decimal digits; all within the package list) in one scan,
  // without copying it; true when it has. Any other line it leaves alone,
  // for CheckRecord to read the long way and say what is wrong with it.
  bool CheckPlainLine(int64_t i, LineView line) {
    const char* p = static_cast<const char*>(line.data());
    const size_t n = line.size();
    const auto* equals = static_cast<const char*>(std::memchr(p, '=', n));
    if (equals == nullptr) return false;
    const size_t eq = static_cast<size_t>(equals - p);
    // The first three fields, as CutFields cuts them: at "," and "@",
    // empty ones dropped.
    size_t starts[3] = {}, ends[3] = {};
    int fields = 0;
    size_t start = eq + 1;
    for (size_t j = eq + 1; j <= n; ++j) {
      const char c = j < n ? p[j] : ',';
      if (c == '"' || c == '\'' || c == '\0') return false;
      if (c != ',' && c != '@') continue;
      if (j > start) {
        starts[fields] = start;
        ends[fields] = j;
        if (++fields == 3) break;
      }
      start = j + 1;
    }
    if (fields < 3) return false;
    int64_t numbers[2] = {};
    for (int f = 1; f <= 2; ++f) {
      if (ends[f] - starts[f] > 9) return false;
      int64_t v = 0;
      for (size_t j = starts[f]; j < ends[f]; ++j) {
        if (p[j] < '0' || p[j] > '9') return false;
        v = v * 10 + (p[j] - '0');
      }
      numbers[f - 1] = v;
    }
    const int64_t b = numbers[0];
    const int64_t k = numbers[1];
    if (b + 8 + k >= packageCount_) return false;  // b + 4 too, then
    shapes_.Add(i, NarrowUnits{p + starts[0]}, ends[0] - starts[0], shape_);
    if (settings_.sizer != nullptr) CheckArchive(b);
    // The entry most often begins with the same bytes as the line.
    const LineView entry = packages_.LineAt(b + 8 + k);
    if (entry.IsNarrow() && entry.size() > eq) {
      const char* q = static_cast<const char*>(entry.data());
      if (q[eq] == '=' && std::memcmp(p, q, eq) == 0) return true;
    }
    CheckEntry(i + 1, LineView(p, eq), b, k, entry);
    return true;
  }

  // Checks the record of line `i`, which a lookup of `name` finds.
  void CheckRecord(int64_t i, LineView name, LineView record) {
    const int64_t at = i + 1;
    recordText_.clear();
    record.AppendTo(recordText_);
    CutFields(recordText_, fields_);
    if (fields_.empty()) {
      Found(Severity::kError, indexFile_, at, "record " + Quoted(recordText_) + " has no fields");
      return;
    }
    shapes_.Add(i, WideUnits{fields_[0].data()}, fields_[0].size(), shape_);

    if (fields_.size() < 3) {
      Found(Severity::kError, indexFile_, at,
            "record " + Quoted(recordText_) + " has " + std::to_string(fields_.size()) +
                (fields_.size() == 1 ? " field" : " fields") +
                "; a query needs three: driver value, block start, entry offset");
      return;
    }
    int64_t b = 0;
    if (!ParseField(fields_[1], b, message_)) {
      Found(Severity::kError, indexFile_, at, "block start: " + message_);
      return;
    }
    if (b < 0 || b >= packageCount_) {
      Found(Severity::kError, indexFile_, at,
            "block start " + std::to_string(b) + " is outside " + PackageLines());
      return;
    }
    if (settings_.sizer != nullptr) CheckArchive(b);
    if (b + 4 >= packageCount_) {
      Found(Severity::kError, indexFile_, at,
            "description line " + std::to_string(b + 4) + " (block start + 4) is outside " + PackageLines());
      return;
    }
    int64_t k = 0;
    if (!ParseField(fields_[2], k, message_)) {
      Found(Severity::kError, indexFile_, at, "entry offset: " + message_);
      return;
    }
    const int64_t entryLine = b + 8 + k;
    if (entryLine >= packageCount_) {
      Found(Severity::kError, indexFile_, at,
            "entry line " + std::to_string(entryLine) + " (block start + 8 + entry offset " +
                std::to_string(k) + ") is outside " + PackageLines());
      return;
    }
    // Before the list a query reads the empty text: no entry to compare.
    if (entryLine >= 0) CheckEntry(at, name, b, k, packages_.LineAt(entryLine));
  }

  // The entry a record picks describes the device of the record's hardware
  // ID; one of another ID answers the device with another device's driver.
  void CheckEntry(int64_t at, LineView name, int64_t b, int64_t k, LineView entry) {
    const size_t eq = entry.find(u'=');
    if (eq != LineView::npos && HardwareIndex::SameName(entry.substr(0, eq), name)) return;
    std::string text = "entry " + std::to_string(k) + " of package " + Quoted(packages_.LineAt(b).str());
    if (eq == LineView::npos) {
      text += " names no hardware ID (line " + std::to_string(b + 8 + k + 1) + " is " + Quoted(entry.str()) +
              "), not " + Utf8(name);
    } else {
      text += " names " + Utf8(entry.substr(0, eq)) + ", not " + Utf8(name);
    }
    Found(Severity::kWarning, indexFile_, at, std::move(text));
  }

  // Packages of one folder share an archive: each is measured once.
  void CheckArchive(int64_t b) {
    if (!checkedBlocks_.insert(b).second) return;
    const std::u16string path = packages_.LineAt(b).str();
    const std::string archive = ArchivePath(RewritePackagePath(path, catalog_.key), *settings_.packageRoot);
    if (checkedArchives_.insert(archive).second && settings_.sizer->SizeOf(archive) < 0) {
      Found(Severity::kMissing, packageFile_, b + 1,
            "archive " + archive + " of package " + Quoted(path) + " does not exist");
    }
  }

  // Driver values compare as text, so only values of one fixed-width shape
  // order as dates or versions. The most common shape is taken as intended.
  // A walk over the shapes kept a byte a line; a line's text is read again
  // only to say what is wrong with it.
  void WarnOfUnusualShapes() {
    if (shapes_.Distinct() < 2) return;
    const size_t usual = shapes_.Usual();
    const std::u16string& usualShape = shapes_.Shape(usual);
    const std::string usualText = ToUtf8(usualShape);
    const int64_t count = lines_.Count();
    for (int64_t i = 0; i < count; ++i) {
      AbandonIfAsked(settings_, i);
      const uint8_t of = shapes_.Of(i);
      if (of == ShapeCounts::kNone || (of != ShapeCounts::kMany && of - 1u == usual)) continue;
      CutRecord(lines_.LineAt(i));
      ShapeOf(fields_[0], shape_);
      if (shape_ == usualShape) continue;
      Found(Severity::kWarning, indexFile_, i + 1,
            "driver value " + Quoted(fields_[0]) + " has the shape " + ToUtf8(shape_) + ", but " +
                std::to_string(shapes_.Count(usual)) + " of " + std::to_string(shapes_.Values()) +
                " values have " + usualText + "; compared as text, it may order wrongly against them");
    }
  }

  const CheckSettings& settings_;
  const PlatformCatalog& catalog_;
  const LineStore& lines_;
  const LineStore& packages_;
  const int64_t packageCount_;
  const std::string& packageFile_;
  const std::string& indexFile_;
  FindingSink& sink_;
  ShapeCounts shapes_;
  std::unordered_set<int64_t> checkedBlocks_;
  std::unordered_set<std::string> checkedArchives_;
  // Reused from line to line.
  std::u16string recordText_;
  std::vector<std::u16string_view> fields_;  // views into recordText_
  std::u16string shape_;
  std::string message_;
};

// The findings of the five platforms on their way from the threads that
// check them to the thread that reports them, in key order. A platform's
// queue holds at most kQueued findings: a checking thread whose queue is
// full waits until its findings have been taken, so that a catalog with
// millions of findings costs no more memory than one with a few.
class FindingQueues {
 public:
  static constexpr size_t kPlatforms = kPlatformKeys.size();
  static constexpr size_t kQueued = 4096;

  // Thrown in a checking thread once Stop was called: nobody takes its
  // findings any more.
  struct Stopped {};

  class Queue final : public FindingSink {
   public:
    Queue(FindingQueues& owner, size_t platform) : owner_(owner), platform_(platform) {}
    void Found(Finding finding) override { owner_.Push(platform_, std::move(finding)); }

   private:
    FindingQueues& owner_;
    size_t platform_;
  };

  // Checking thread of `platform`.
  void Push(size_t platform, Finding finding) {
    std::unique_lock lock(mu_);
    taken_.wait(lock, [&] { return stop_ || queued_[platform].size() < kQueued; });
    if (stop_) throw Stopped();
    queued_[platform].push_back(std::move(finding));
    if (queued_[platform].size() == 1) ready_.notify_all();
  }

  // Checking thread of `platform`, at its end; `error` is what ended it, if
  // anything did.
  void Finish(size_t platform, std::exception_ptr error) {
    std::lock_guard lock(mu_);
    done_[platform] = true;
    errors_[platform] = std::move(error);
    ready_.notify_all();
  }

  // Reporting thread: moves `platform`'s queued findings into `out` (cleared
  // first), waiting for some; false once the platform's check has ended and
  // all were taken. Throws what ended its check.
  bool Take(size_t platform, std::vector<Finding>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return done_[platform] || !queued_[platform].empty(); });
    if (queued_[platform].empty()) {
      if (errors_[platform]) std::rethrow_exception(errors_[platform]);
      return false;
    }
    out.swap(queued_[platform]);
    taken_.notify_all();
    return true;
  }

  // Reporting thread: the checks still running end at their next finding
  // or their next few thousand lines.
  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    unwanted_.store(true, std::memory_order_relaxed);
    taken_.notify_all();
  }

  // Reads true once Stop was called.
  const std::atomic<bool>& Unwanted() const { return unwanted_; }

 private:
  std::mutex mu_;
  std::condition_variable ready_;                        // a queue got its first finding, or a check ended
  std::condition_variable taken_;                        // findings were taken, or Stop
  std::array<std::vector<Finding>, kPlatforms> queued_;  // guarded by mu_
  std::array<bool, kPlatforms> done_{};                  // guarded by mu_
  std::array<std::exception_ptr, kPlatforms> errors_;    // guarded by mu_
  bool stop_ = false;                                    // guarded by mu_
  std::atomic<bool> unwanted_{false};
};

}  // namespace

std::string FormatFinding(const Finding& finding) {
  std::string out = finding.file;
  if (finding.line > 0) out += ":" + std::to_string(finding.line);
  out += ": ";
  out += SeverityName(finding.severity);
  out += ": ";
  out += finding.text;
  return out;
}

void ValueShape(std::u16string_view value, std::u16string& shape) { ShapeOf(value, shape); }

CatalogChecker::CatalogChecker(const CodePage& ansi, CheckReport& report) : ansi_(ansi), report_(report) {}

void CatalogChecker::CheckArchivesUnder(std::string packageRoot, const FileSizer& sizer) {
  while (packageRoot.size() > 1 && packageRoot.back() == '/') packageRoot.pop_back();
  if (packageRoot == "/") packageRoot.clear();  // archive paths start with "/"
  packageRoot_ = std::move(packageRoot);
  sizer_ = &sizer;
}

void CatalogChecker::Report(Finding finding) {
  switch (finding.severity) {
    case Severity::kError:
      ++totals_.errors;
      break;
    case Severity::kWarning:
      ++totals_.warnings;
      break;
    case Severity::kMissing:
      ++totals_.missing;
      break;
  }
  report_.OnFinding(finding);
}

void CatalogChecker::CheckCatalogs(const Catalogs& catalogs, const std::string& dir) {
  constexpr size_t kPlatforms = FindingQueues::kPlatforms;
  FindingQueues queues;
  const CheckSettings settings{&packageRoot_, sizer_, abandon_, &queues.Unwanted()};
  std::array<std::string, kPlatforms> packageFiles, indexFiles;
  for (size_t i = 0; i < kPlatforms; ++i) {
    packageFiles[i] = CatalogFilePath(dir, PackageListFile(kPlatformKeys[i]));
    indexFiles[i] = CatalogFilePath(dir, IndexListFile(kPlatformKeys[i]));
  }
  const auto check = [&](size_t i, FindingSink& sink) {
    PlatformCheck(settings, catalogs.At(static_cast<int>(i)), packageFiles[i], indexFiles[i], sink).Run();
  };

  // The first platform is checked on this thread, reporting as it goes;
  // the others on threads of their own meanwhile, their findings queued.
  std::array<std::thread, kPlatforms> threads;
  struct Joiner {
    FindingQueues& queues;
    std::array<std::thread, kPlatforms>& threads;
    ~Joiner() {
      queues.Stop();  // in case this thread ends early
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{queues, threads};
  for (size_t i = 1; i < kPlatforms; ++i) {
    try {
      threads[i] = std::thread([&, i] {
        FindingQueues::Queue queue(queues, i);
        std::exception_ptr error;
        try {
          check(i, queue);
        } catch (const FindingQueues::Stopped&) {
        } catch (...) {
          error = std::current_exception();
        }
        queues.Finish(i, error);
      });
    } catch (const std::system_error&) {
      // No thread to be had: this thread checks the platform in its turn.
    }
  }

  SinkOf direct([this](Finding finding) { Report(std::move(finding)); });
  std::vector<Finding> taken;
  for (size_t i = 0; i < kPlatforms; ++i) {
    if (!threads[i].joinable()) {
      check(i, direct);
      continue;
    }
    while (queues.Take(i, taken)) {
      for (Finding& f : taken) Report(std::move(f));
    }
  }
}

void CatalogChecker::CheckDirectory(const std::string& dir, Env& env, const LoadControl& control) {
  for (const char* keyName : kPlatformKeys) {
    const std::string key = keyName;
    CatalogSummary summary;
    summary.key = key;
    summary.packageFile = CatalogFilePath(dir, PackageListFile(key));
    summary.indexFile = CatalogFilePath(dir, IndexListFile(key));
    // One catalog at a time: it is released before the next one loads.
    PlatformCatalog catalog;
    catalog.key = FromUtf8(key);
    bool loaded = true;
    // A file that does not load is reported with the server's message, at
    // the line where its text went wrong when there is one.
    const auto failed = [&](const std::string& file, const Error& e) {
      const auto* fileError = dynamic_cast<const FileError*>(&e);
      Report(Finding{Severity::kError, file, fileError != nullptr ? fileError->Line() : 0, e.what()});
      loaded = false;
    };
    // The two files load at once, the package list on a second thread
    // (without one, after the index on this thread).
    std::exception_ptr packagesError;
    // control.opened is told about the index, which was loaded last when
    // the two loaded one after the other.
    LoadControl packagesControl = control;
    packagesControl.opened = nullptr;
    const auto loadPackages = [&]() noexcept {
      try {
        catalog.packages = LineStore::Load(summary.packageFile, ansi_, env, packagesControl);
      } catch (...) {
        packagesError = std::current_exception();
      }
    };
    std::thread helper;
    try {
      helper = std::thread(loadPackages);
    } catch (const std::system_error&) {
    }
    std::exception_ptr indexError;
    try {
      catalog.index = HardwareIndex::Load(summary.indexFile, ansi_, env, control);
    } catch (...) {
      indexError = std::current_exception();
    }
    if (helper.joinable()) {
      helper.join();
    } else {
      loadPackages();
    }
    // In file order, as the server meets them; anything but an Error
    // (LoadCancelled, no memory) ends the check.
    for (const auto& [file, error] :
         {std::pair{&summary.packageFile, packagesError}, std::pair{&summary.indexFile, indexError}}) {
      if (!error) continue;
      try {
        std::rethrow_exception(error);
      } catch (const Error& e) {
        failed(*file, e);
      }
    }
    summary.loaded = loaded;
    summary.packageLines = catalog.packages.Count();
    summary.indexLines = catalog.index.Count();
    report_.OnCatalog(summary);
    // Records are not checked against a half-loaded catalog: every one of
    // them would point past an empty package list.
    if (loaded) CheckCatalog(catalog, summary.packageFile, summary.indexFile);
  }
}

void CatalogChecker::CheckCatalog(const PlatformCatalog& catalog, const std::string& packageFile,
                                  const std::string& indexFile) {
  SinkOf direct([this](Finding finding) { Report(std::move(finding)); });
  const CheckSettings settings{&packageRoot_, sizer_, abandon_};
  PlatformCheck(settings, catalog, packageFile, indexFile, direct).Run();
}

void PrintingCheckReport::OnCatalog(const CatalogSummary& s) {
  if (s.loaded) {
    out_ << s.key << ": " << s.packageFile << " " << s.packageLines << " lines, " << s.indexFile << " "
         << s.indexLines << " lines\n";
  } else {
    out_ << s.key << ": not loaded\n";
  }
}

void PrintingCheckReport::OnFinding(const Finding& finding) { out_ << FormatFinding(finding) << '\n'; }

}  // namespace idx
