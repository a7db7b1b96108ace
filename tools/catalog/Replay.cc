/*
 * Measures how a change of driver catalogs would change the answers to captured queries. For each
 * platform, DifferingNames first collects the hashes of device names whose lookup leads to a
 * different update line in the two catalog sets, and HashSet holds them. Each captured query is
 * then replayed: a query with no looked-up line in that set counts as unchanged without running
 * the matcher, and any other is answered by MatchDrivers from both sets and its per-device
 * differences are classified. Replaying is done by per-thread QueryReplayer tallies fed through
 * BatchQueue, merged into a ReplayReport that the gate and the text and JSON writers read.
 */
#include "tools/catalog/Replay.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "base/Error.h"
#include "base/Unicode.h"
#include "index/FileSizer.h"
#include "index/MatchDrivers.h"
#include "index/QueryCaptureReader.h"
#include "index/TextRules.h"
#include "net/QueryService.h"
#include "tools/catalog/CatalogDiff.h"

namespace catalog {
namespace {

// One catalog position per platform key; `Sides::differing` is indexed by the position
// net::SelectCatalog returns.
constexpr size_t kPlatforms = idx::kPlatformKeys.size();

// Every archive missing: the answer's size is -1 on both sides.
class NoArchives final : public idx::FileSizer {
 public:
  // Chosen when no package root is given, so both catalog sets see the same size for every
  // archive.
  int64_t SizeOf(const std::string&) const override { return -1; }
};

// The host's sizes, each archive path asked once for the run. Thread safe:
// a lock per shard of paths, so that threads rarely wait for each other.
class CachedSizer final : public idx::FileSizer {
 public:
  // The shard is picked by the path's hash modulo 16, so one path always uses the same lock and
  // map.
  int64_t SizeOf(const std::string& path) const override {
    Shard& shard = shards_[std::hash<std::string>()(path) % kShards];
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      const auto it = shard.sizes.find(path);
      if (it != shard.sizes.end()) return it->second;
    }
    // The stat runs outside the lock so a slow file system call does not block the shard; two
    // threads missing the same path may both stat it, emplace keeps the first entry, and each
    // returns the size it read.
    const int64_t size = stat_.SizeOf(path);
    std::lock_guard<std::mutex> lock(shard.mu);
    shard.sizes.emplace(path, size);
    return size;
  }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, int64_t> sizes;  // guarded by mu
  };
  const idx::StatFileSizer stat_;
  mutable std::array<Shard, kShards> shards_;
};

// A set of name hashes (HardwareIndex::HashOf), open addressing. A hash of
// 0 is stored as 1: a false "contains" only sends a query to the matcher.
class HashSet {
 public:
  // Sorting and dropping duplicates makes `size_` the count of distinct hashes. The table is a
  // power of two of at least 16 slots and at least twice the count: 20 hashes give 16, then 32,
  // then 64 slots, so it is at most half full and every probe reaches an empty slot.
  void Build(std::vector<uint64_t> hashes) {
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    size_ = hashes.size();
    if (hashes.empty()) {
      slots_.clear();
      return;
    }
    size_t n = 16;
    while (n < hashes.size() * 2) n *= 2;
    slots_.assign(n, 0);
    for (uint64_t h : hashes) {
      // A slot of 0 marks an empty slot, so a zero hash must be stored under another value.
      h = h == 0 ? 1 : h;
      // With a power-of-two size, masking takes the low bits as the home slot; collisions step to
      // the next slot, wrapping at the end.
      size_t at = h & (n - 1);
      while (slots_[at] != 0 && slots_[at] != h) at = (at + 1) & (n - 1);
      slots_[at] = h;
    }
  }
  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  bool Contains(uint64_t h) const {
    // An empty set has no slots, and the probe loop below needs at least one.
    if (slots_.empty()) return false;
    h = h == 0 ? 1 : h;
    const size_t mask = slots_.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      if (slots_[at] == h) return true;
      if (slots_[at] == 0) return false;
    }
  }

 private:
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

// Where a record leads, as far as the matcher reads it.
struct Target {
  // Clear when the lookup returned an empty line; then the other fields keep whatever an earlier
  // Resolve left.
  bool found = false;   // a non-empty record: the lookup finds it
  // Also set when the record has fewer than three fields.
  bool broken = false;  // a step the matcher may take throws
  std::u16string record;
  std::vector<std::u16string_view> fields;
  idx::LineView path, description, entry;

  void Resolve(idx::LineView found_record, const idx::LineStore& packages) {
    found = !found_record.empty();
    broken = false;
    if (!found) return;
    record.clear();
    found_record.AppendTo(record);
    idx::CutFields(record, fields);
    if (fields.size() < 3) {
      broken = true;
      return;
    }
    try {
      const int64_t b = idx::StrToInt(fields[1]);
      path = packages.Line(b);
      description = packages.Line(b + 4);
      entry = packages.Value(b + 8 + idx::StrToInt(fields[2]));
    } catch (const idx::Error&) {
      broken = true;
    }
  }
};

// True when a device line's lookup gives the same answer line (or the same
// nothing) from both, whatever the device's value.
bool SameEffect(const Target& a, const Target& b) {
  // Two misses agree and a miss against a hit differs; a broken side never counts as agreeing,
  // because its stored lines may be stale.
  if (!a.found || !b.found) return a.found == b.found;
  if (a.broken || b.broken) return false;
  return a.fields[0] == b.fields[0] && a.path == b.path && a.description == b.description &&
         a.entry == b.entry;
}

unsigned ThreadCount(unsigned asked) {
  // Zero asks for the hardware's count, which the standard allows to be 0 when unknown, so that
  // case falls back to one thread.
  if (asked > 0) return asked;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Runs `work(first, end)` over 0..count in chunks on `threads` threads;
// the first exception is rethrown here after all have ended.
template <class Work>
void ParallelChunks(int64_t count, unsigned threads, Work work) {
  // Chunks of 16384 are handed out by one atomic counter: a count of 40000 runs [0,16384),
  // [16384,32768) and [32768,40000). The calling thread is one of the workers, so only threads - 1
  // are started.
  constexpr int64_t kChunk = 1 << 14;
  std::atomic<int64_t> next{0};
  std::exception_ptr error;
  std::mutex errorMu;
  auto run = [&] {
    try {
      for (;;) {
        const int64_t first = next.fetch_add(kChunk);
        if (first >= count) break;
        work(first, std::min(count, first + kChunk));
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMu);
      if (!error) error = std::current_exception();
      // Moving the counter to the end makes every other thread stop after its current chunk.
      next.store(count);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

// The hashes of the names whose lookup `from` and `other` answer
// differently (or either side cannot read), from `from`'s reachable lines;
// with `skipShared`, names `other` finds a record for are left to the pass
// over `other`.
std::vector<uint64_t> DifferingNames(const idx::PlatformCatalog& from, const idx::PlatformCatalog& other,
                                     bool skipShared, unsigned threads) {
  // Only lines marked in FirstLines are visited. Each thread gathers hashes in its own vector and
  // appends it under the lock once per chunk, so `out` is in no set order and may repeat a hash;
  // HashSet::Build sorts and deduplicates.
  const std::vector<bool> first = from.index.FirstLines();
  const idx::LineStore& lines = from.index.Lines();
  std::vector<uint64_t> out;
  std::mutex outMu;
  ParallelChunks(lines.Count(), threads, [&](int64_t begin, int64_t end) {
    std::vector<uint64_t> local;
    std::u16string name;
    Target a, b;
    for (int64_t i = begin; i < end; ++i) {
      if (!first[static_cast<size_t>(i)]) continue;
      const idx::LineView line = lines.LineAt(i);
      const size_t eq = line.find(u'=');
      name.clear();
      line.substr(0, eq).AppendTo(name);
      const uint64_t hash = idx::HardwareIndex::HashOf(name);
      const idx::LineView theirs = other.index.Lookup(name, hash);
      // Names both sides find were already compared by the pass over the other catalog, so the
      // second pass adds only names the first catalog lacks.
      if (skipShared && !theirs.empty()) continue;
      a.Resolve(line.substr(eq + 1), from.packages);
      b.Resolve(theirs, other.packages);
      if (!SameEffect(a, b) || a.broken || b.broken) local.push_back(hash);
    }
    std::lock_guard<std::mutex> lock(outMu);
    out.insert(out.end(), local.begin(), local.end());
  });
  return out;
}

// Shared read-only by every replaying thread; the catalogs, package root and sizer are references
// to objects ReplayCaptures keeps alive until replay ends.
struct Sides {
  const idx::Catalogs& before;
  const idx::Catalogs& after;
  const std::string& packageRoot;
  const idx::FileSizer& sizer;
  std::array<HashSet, kPlatforms> differing;
};

struct Offer {
  int64_t group;
  size_t line;  // in the device list
};

// The device group and list line of each update line MatchDrivers answers
// `devices` with, in order: the matcher's own steps without building the
// lines. REQUIRES: MatchDrivers answered the list without an error.
void OfferedGroups(const idx::TextList& devices, const idx::PlatformCatalog& c, std::vector<Offer>& out,
                   std::u16string& record, std::vector<std::u16string_view>& fields) {
  // Walks the list as the matcher does: an empty line starts a new group, with the first line
  // opening group 0. A line with "=" sets the value compared against, and an empty line does not
  // reset it. Other lines are looked up until one in the group is offered. A line is offered only
  // when the value sorts ordinally before the record's first field: after "A=5", a record whose
  // first field is "7" is offered and the rest of its group is skipped.
  out.clear();
  const std::vector<std::u16string>& lines = devices.Lines();
  std::u16string_view value;
  bool matched = false;
  int64_t group = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::u16string& line = lines[i];
    if (i == 0 || line.empty()) ++group;
    if (line.empty()) matched = false;
    const size_t eq = idx::FindUnit(line, u'=');
    if (eq != std::u16string::npos) value = std::u16string_view(line).substr(eq + 1);
    if (matched || eq != std::u16string::npos) continue;
    const idx::LineView found = c.index.Lookup(line);
    if (found.empty()) continue;
    record.clear();
    found.AppendTo(record);
    idx::CutFields(record, fields);
    if (fields.empty() || idx::CompareOrdinal(value, fields[0]) >= 0) continue;
    out.push_back({group, i});
    matched = true;
  }
}

// The package path the answer for `line` names (Drivers\<key>\...).
std::u16string AnsweredPackage(const std::u16string& line, const idx::PlatformCatalog& c) {
  // Fewer than two fields leave the answer without a package; such answers are tallied under the
  // empty name.
  std::vector<std::u16string_view> fields;
  const std::u16string record = c.index.Lookup(line).str();
  idx::CutFields(record, fields);
  if (fields.size() < 2) return {};
  return idx::RewritePackagePath(c.packages.Line(idx::StrToInt(fields[1])).str(), c.key);
}

// One thread's counts, merged at the end.
struct Tally {
  int64_t queries = 0, unchanged = 0, changed = 0, abandonedOld = 0, abandonedNew = 0, abandonedEither = 0,
          withdrawnQueries = 0, matched = 0;
  std::array<int64_t, kAnswerChangeKinds> answers{};
  // Change counts per package path, keyed by AnsweredPackage.
  std::unordered_map<std::u16string, std::array<int64_t, kAnswerChangeKinds>> packages;
  std::array<std::vector<std::pair<int64_t, std::u16string>>, kAnswerChangeKinds> samples;

  // Keeps up to kSamples distinct device lines per kind, the first this thread meets, each with
  // its capture sequence so the merged report can order them.
  void Sample(AnswerChange kind, int64_t seq, const std::u16string& id) {
    auto& s = samples[static_cast<size_t>(kind)];
    if (s.size() >= ReplayReport::kSamples) return;
    for (const auto& [unused, known] : s) {
      if (known == id) return;
    }
    s.emplace_back(seq, id);
  }
};

class QueryReplayer {
 public:
  explicit QueryReplayer(const Sides& sides) : sides_(sides) {}

  void Replay(const idx::CapturedQuery& q, int64_t seq) {
    ++t_.queries;
    // A negative position means no catalog serves the key, and the query is counted unchanged.
    const int position = net::SelectCatalog(q.key);
    if (position < 0 || !MayDiffer(q.devices, sides_.differing[static_cast<size_t>(position)])) {
      ++t_.unchanged;
      return;
    }
    // Counts queries that went to the matcher, as opposed to those skipped by the differing set.
    ++t_.matched;
    const idx::PlatformCatalog& a = sides_.before.At(position);
    const idx::PlatformCatalog& b = sides_.after.At(position);
    const bool okOld = Answer(q.devices, a, old_);
    const bool okNew = Answer(q.devices, b, new_);
    if (!okOld) ++t_.abandonedOld;
    if (!okNew) ++t_.abandonedNew;
    if (!okOld || !okNew) ++t_.abandonedEither;
    // A query both sets abandon has the same outcome on both sides.
    if (!okOld && !okNew) {
      ++t_.unchanged;
      return;
    }
    if (!okOld || !okNew) {
      ++t_.changed;
      // The old set answered and the new one threw, so every update line the query had is lost.
      if (okOld) ++t_.withdrawnQueries;
      return;
    }
    if (old_.Lines() == new_.Lines()) {
      ++t_.unchanged;
      return;
    }
    ++t_.changed;
    Classify(q.devices, a, b, seq);
  }

  Tally& Result() { return t_; }

 private:
  // False when every looked-up line of `devices` resolves the same in both
  // sets.
  static bool MayDiffer(const idx::TextList& devices, const HashSet& differing) {
    // A hash collision can only make this true wrongly, which costs one matcher run, never a
    // missed change.
    if (differing.Empty()) return false;
    for (const std::u16string& line : devices.Lines()) {
      // Lines holding "=" carry values and are not looked up, as in OfferedGroups.
      if (idx::FindUnit(line, u'=') != std::u16string::npos) continue;
      if (differing.Contains(idx::HardwareIndex::HashOf(line))) return true;
    }
    return false;
  }

  bool Answer(const idx::TextList& devices, const idx::PlatformCatalog& c, idx::TextList& out) {
    try {
      // The answer is written into a member list reused across queries; an idx::Error from the
      // matcher marks the query abandoned on that side.
      out = idx::MatchDrivers(devices, c.packages, c.index, c.key, sides_.packageRoot, sides_.sizer);
      return true;
    } catch (const idx::Error&) {
      return false;
    }
  }

  void Count(AnswerChange kind, const std::u16string& id, const idx::PlatformCatalog& c, int64_t seq) {
    ++t_.answers[static_cast<size_t>(kind)];
    // The package comes from the catalog of the side that has the offer: the old one for
    // withdrawals, the new one otherwise.
    ++t_.packages[AnsweredPackage(id, c)][static_cast<size_t>(kind)];
    t_.Sample(kind, seq, id);
  }

  void Classify(const idx::TextList& devices, const idx::PlatformCatalog& a, const idx::PlatformCatalog& b,
                int64_t seq) {
    // Each offer maps to the answer line of the same index, so offersOld_[i] is answered by
    // linesOld[i]; the check below enforces that match.
    OfferedGroups(devices, a, offersOld_, record_, fields_);
    OfferedGroups(devices, b, offersNew_, record_, fields_);
    const std::vector<std::u16string>& linesOld = old_.Lines();
    const std::vector<std::u16string>& linesNew = new_.Lines();
    // "None" is the one line of an answer with no offer.
    if (offersOld_.size() != (offersOld_.empty() ? 0 : linesOld.size()) ||
        offersNew_.size() != (offersNew_.empty() ? 0 : linesNew.size())) {
      throw std::logic_error("replay: the matcher's answer and its groups disagree");
    }
    const std::vector<std::u16string>& list = devices.Lines();
    bool withdrawn = false;
    size_t i = 0, j = 0;
    // Both offer lists rise by group, so this is a merge: old groups {0,2} against new {0,1}
    // compare group 0's lines, count group 1 as offered, then group 2 as withdrawn.
    while (i < offersOld_.size() || j < offersNew_.size()) {
      if (j == offersNew_.size() || (i < offersOld_.size() && offersOld_[i].group < offersNew_[j].group)) {
        Count(AnswerChange::kWithdrawn, list[offersOld_[i].line], a, seq);
        withdrawn = true;
        ++i;
      } else if (i == offersOld_.size() || offersNew_[j].group < offersOld_[i].group) {
        Count(AnswerChange::kOffered, list[offersNew_[j].line], b, seq);
        ++j;
      } else {
        if (linesOld[i] != linesNew[j]) Count(AnswerChange::kOther, list[offersNew_[j].line], b, seq);
        ++i;
        ++j;
      }
    }
    // A query counts once however many of its groups lost their offer.
    if (withdrawn) ++t_.withdrawnQueries;
  }

  const Sides& sides_;
  Tally t_;
  idx::TextList old_, new_;
  std::vector<Offer> offersOld_, offersNew_;
  std::u16string record_;
  std::vector<std::u16string_view> fields_;
};

// Batches of queries handed from the reading thread to the replaying ones,
// at most a few per thread in flight, so memory stays bounded whatever the
// capture's size.
struct Batch {
  // Sized to kBatchQueries once and reused, so the captured queries' buffers are kept between
  // batches.
  std::vector<idx::CapturedQuery> queries;
  // How many of `queries` hold this batch's queries.
  size_t size = 0;
  // The capture sequence of queries[0]; the queries after it are numbered on from it.
  int64_t firstSeq = 0;
};

class BatchQueue {
 public:
  explicit BatchQueue(size_t capacity) : capacity_(capacity) {}

  // Blocks while the queue is full; false once it is closed (a replaying
  // thread failed), when the batch is dropped.
  bool Push(std::unique_ptr<Batch> b) {
    // Closing wakes a blocked writer, which then drops its batch instead of pushing it.
    std::unique_lock<std::mutex> lock(mu_);
    notFull_.wait(lock, [&] { return full_.size() < capacity_ || closed_; });
    if (closed_) return false;
    full_.push_back(std::move(b));
    notEmpty_.notify_one();
    return true;
  }
  // Null once closed and drained.
  std::unique_ptr<Batch> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    notEmpty_.wait(lock, [&] { return !full_.empty() || closed_; });
    // After Close, batches still queued are handed out; null only comes once the queue is empty.
    if (full_.empty()) return nullptr;
    std::unique_ptr<Batch> b = std::move(full_.front());
    full_.pop_front();
    notFull_.notify_one();
    return b;
  }
  void Recycle(std::unique_ptr<Batch> b) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(b));
  }
  // Reuses a batch a worker has recycled, so batches, once made, are reused instead of freed.
  std::unique_ptr<Batch> Fresh() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return std::make_unique<Batch>();
    std::unique_ptr<Batch> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::unique_ptr<Batch>> full_;   // guarded by mu_
  std::vector<std::unique_ptr<Batch>> free_;  // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
};

constexpr size_t kBatchQueries = 256;

// Samples are appended without limit or deduplication here; ReportOf trims them.
void Merge(Tally& into, Tally& t) {
  into.queries += t.queries;
  into.unchanged += t.unchanged;
  into.changed += t.changed;
  into.abandonedOld += t.abandonedOld;
  into.abandonedNew += t.abandonedNew;
  into.abandonedEither += t.abandonedEither;
  into.withdrawnQueries += t.withdrawnQueries;
  into.matched += t.matched;
  for (size_t k = 0; k < kAnswerChangeKinds; ++k) {
    into.answers[k] += t.answers[k];
    for (auto& s : t.samples[k]) into.samples[k].push_back(std::move(s));
  }
  for (auto& [package, counts] : t.packages) {
    auto& c = into.packages[package];
    for (size_t k = 0; k < kAnswerChangeKinds; ++k) c[k] += counts[k];
  }
}

ReplayReport ReportOf(Tally& t) {
  ReplayReport r;
  r.queries = t.queries;
  r.unchanged = t.unchanged;
  r.changed = t.changed;
  r.abandonedOld = t.abandonedOld;
  r.abandonedNew = t.abandonedNew;
  r.abandonedEither = t.abandonedEither;
  r.withdrawnQueries = t.withdrawnQueries;
  r.matched = t.matched;
  r.answers = t.answers;
  for (auto& [package, counts] : t.packages) r.packages.push_back({package, counts});
  // Most changes first, ties ordered by package path so the report does not depend on thread
  // timing; then cut to kTopPackages.
  std::sort(r.packages.begin(), r.packages.end(), [](const PackageChanges& x, const PackageChanges& y) {
    return x.Total() != y.Total() ? x.Total() > y.Total() : x.package < y.package;
  });
  if (r.packages.size() > ReplayReport::kTopPackages) r.packages.resize(ReplayReport::kTopPackages);
  for (size_t k = 0; k < kAnswerChangeKinds; ++k) {
    auto& s = t.samples[k];
    // Ordering by capture sequence, then keeping the first kSamples distinct ids, removes
    // duplicates that different threads sampled.
    std::stable_sort(s.begin(), s.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& [seq, id] : s) {
      auto& out = r.samples[k];
      if (out.size() < ReplayReport::kSamples && std::find(out.begin(), out.end(), id) == out.end())
        out.push_back(std::move(id));
    }
  }
  return r;
}

std::string Percent(double p) {
  char text[32];
  // Two decimals and a percent sign: 1.5 gives "1.50 %".
  std::snprintf(text, sizeof text, "%.2f %%", p);
  return text;
}

std::string Number(double v) {
  char text[32];
  // Shortest form up to six significant digits: 2.0 gives "2", 0.25 gives "0.25".
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

ReplayReport ReplayCaptures(const std::vector<std::string>& captures, const idx::Catalogs& before,
                            const idx::Catalogs& after, const ReplayOptions& options) {
  // std::clock reports the processor time used by the program since it started; the difference
  // covers differencing and replay.
  const std::clock_t startCpu = std::clock();
  const unsigned threads = ThreadCount(options.threads);
  const NoArchives none;
  const CachedSizer cached;
  // With no package root every archive reads as missing; otherwise sizes are stat'ed once per path
  // across all threads.
  Sides sides{before,
              after,
              options.packageRoot,
              options.packageRoot.empty() ? static_cast<const idx::FileSizer&>(none) : cached,
              {}};
  // Per platform, the set holds names whose answer differs, found from the old catalog's lines,
  // plus names only the new catalog finds.
  for (size_t p = 0; p < kPlatforms; ++p) {
    const idx::PlatformCatalog& a = before.At(static_cast<int>(p));
    const idx::PlatformCatalog& b = after.At(static_cast<int>(p));
    std::vector<uint64_t> hashes = DifferingNames(a, b, false, threads);
    std::vector<uint64_t> added = DifferingNames(b, a, true, threads);
    hashes.insert(hashes.end(), added.begin(), added.end());
    sides.differing[p].Build(std::move(hashes));
  }

  idx::QueryCaptureReader reader(captures);
  Tally total;
  if (threads == 1) {
    QueryReplayer replayer(sides);
    idx::CapturedQuery q;
    // Sequences count from 0 in capture order, as the batched path below also numbers them.
    for (int64_t seq = 0; reader.Next(q); ++seq) replayer.Replay(q, seq);
    Merge(total, replayer.Result());
  } else {
    // Each worker has its own replayer, so tallies and scratch buffers are never shared; up to two
    // batches per thread wait in the queue.
    BatchQueue queue(2 * threads);
    std::vector<std::unique_ptr<QueryReplayer>> replayers;
    for (unsigned t = 0; t < threads; ++t) replayers.push_back(std::make_unique<QueryReplayer>(sides));
    std::exception_ptr error;
    std::mutex errorMu;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        try {
          while (std::unique_ptr<Batch> b = queue.Pop()) {
            for (size_t i = 0; i < b->size; ++i)
              replayers[t]->Replay(b->queries[i], b->firstSeq + static_cast<int64_t>(i));
            queue.Recycle(std::move(b));
          }
        } catch (...) {
          std::lock_guard<std::mutex> lock(errorMu);
          if (!error) error = std::current_exception();
          // Closing stops the reader from pushing more; the other workers finish the queued
          // batches and then exit.
          queue.Close();
        }
      });
    }
    try {
      int64_t seq = 0;
      for (bool more = true; more;) {
        std::unique_ptr<Batch> b = queue.Fresh();
        b->queries.resize(kBatchQueries);
        b->size = 0;
        b->firstSeq = seq;
        while (b->size < kBatchQueries && (more = reader.Next(b->queries[b->size]))) ++b->size;
        seq += static_cast<int64_t>(b->size);
        if (b->size > 0 && !queue.Push(std::move(b))) break;
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMu);
      if (!error) error = std::current_exception();
    }
    // Lets the workers drain the queue and return, and all are joined before an error is rethrown
    // or their tallies merged.
    queue.Close();
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    for (auto& r : replayers) Merge(total, r->Result());
  }
  ReplayReport report = ReportOf(total);
  report.warnings = reader.Warnings();
  report.cpuSeconds = static_cast<double>(std::clock() - startCpu) / CLOCKS_PER_SEC;
  return report;
}

double ChangedPercent(const ReplayReport& r) {
  // Zero queries give 0 rather than a division by zero; 3 changed of 200 give 1.5.
  return r.queries == 0 ? 0 : 100.0 * static_cast<double>(r.changed) / static_cast<double>(r.queries);
}

double WithdrawnPercent(const ReplayReport& r) {
  return r.queries == 0 ? 0
                        : 100.0 * static_cast<double>(r.withdrawnQueries) / static_cast<double>(r.queries);
}

std::vector<std::string> GateFailures(const ReplayReport& r, const ReplayGate& gate) {
  std::vector<std::string> out;
  // A negative limit disables the check, and only exceeding the limit fails: with --max-changed 1,
  // 3 of 200 (1.5) fails and 2 of 200 (1.0) passes.
  if (gate.maxChanged >= 0 && ChangedPercent(r) > gate.maxChanged) {
    out.push_back(std::to_string(r.changed) + " of " + std::to_string(r.queries) + " queries changed (" +
                  Percent(ChangedPercent(r)) + "), past --max-changed " + Number(gate.maxChanged));
  }
  if (gate.maxWithdrawn >= 0 && WithdrawnPercent(r) > gate.maxWithdrawn) {
    out.push_back(std::to_string(r.withdrawnQueries) + " of " + std::to_string(r.queries) +
                  " queries lose an update line (" + Percent(WithdrawnPercent(r)) +
                  "), past --max-withdrawn " + Number(gate.maxWithdrawn));
  }
  return out;
}

const char* AnswerChangeName(AnswerChange kind) {
  switch (kind) {
    case AnswerChange::kOffered:
      return "offered";
    case AnswerChange::kWithdrawn:
      return "withdrawn";
    case AnswerChange::kOther:
      // Breaks out to the shared return below, which also serves any value the cases do not list.
      break;
  }
  return "other";
}

std::vector<std::string> FormatReplayReport(const ReplayReport& r) {
  std::vector<std::string> out;
  // The totals are printed from the report as given, so every line reads the same ReplayReport.
  out.push_back("queries: " + std::to_string(r.queries) + " replayed, " + std::to_string(r.unchanged) +
                " unchanged, " + std::to_string(r.changed) + " changed (" + Percent(ChangedPercent(r)) + ")");
  out.push_back("abandoned by a broken record: " + std::to_string(r.abandonedEither) + " (old set " +
                std::to_string(r.abandonedOld) + ", new set " + std::to_string(r.abandonedNew) + ")");
  // Indexes 0, 1 and 2 are read as offered, withdrawn and other, the same order kLabels and
  // AnswerChangeName's casts use.
  out.push_back("device answers changed: " + std::to_string(r.answers[0]) + " newly offered, " +
                std::to_string(r.answers[1]) + " withdrawn, " + std::to_string(r.answers[2]) +
                " offered another package or value");
  out.push_back("queries losing an update line: " + std::to_string(r.withdrawnQueries) + " (" +
                Percent(WithdrawnPercent(r)) + ")");
  if (!r.packages.empty()) out.push_back("packages with the most changes:");
  for (const PackageChanges& p : r.packages) {
    out.push_back("  " + idx::ToUtf8(p.package) + ": " + std::to_string(p.count[0]) + " offered, " +
                  std::to_string(p.count[1]) + " withdrawn, " + std::to_string(p.count[2]) + " other");
  }
  static const char* const kLabels[] = {"newly offered", "withdrawn", "offered another"};
  for (size_t k = 0; k < kAnswerChangeKinds; ++k) {
    if (r.samples[k].empty()) continue;
    std::string line = std::string("devices ") + kLabels[k] + ":";
    for (const std::u16string& id : r.samples[k]) line += " " + idx::ToUtf8(id);
    out.push_back(line);
  }
  return out;
}

std::string ReplayReportJson(const ReplayReport& r, const std::string& oldDir, const std::string& newDir,
                             const ReplayGate& gate) {
  // Built by concatenation with a fixed key order; text goes through JsonString and percentages
  // through Number.
  std::string j =
      "{\"old\":" + JsonString(oldDir) + ",\"new\":" + JsonString(newDir) +
      ",\"queries\":" + std::to_string(r.queries) + ",\"unchanged\":" + std::to_string(r.unchanged) +
      ",\"changed\":" + std::to_string(r.changed) + ",\"changedPercent\":" + Number(ChangedPercent(r)) +
      ",\"withdrawnQueries\":" + std::to_string(r.withdrawnQueries) +
      ",\"withdrawnPercent\":" + Number(WithdrawnPercent(r)) +
      ",\"abandoned\":{\"either\":" + std::to_string(r.abandonedEither) +
      ",\"old\":" + std::to_string(r.abandonedOld) + ",\"new\":" + std::to_string(r.abandonedNew) +
      "},\"answers\":{";
  for (size_t k = 0; k < kAnswerChangeKinds; ++k) {
    j += (k > 0 ? "," : "") + std::string("\"") + AnswerChangeName(static_cast<AnswerChange>(k)) +
         "\":" + std::to_string(r.answers[k]);
  }
  j += "},\"packages\":[";
  for (size_t i = 0; i < r.packages.size(); ++i) {
    const PackageChanges& p = r.packages[i];
    j += (i > 0 ? "," : "") + std::string("{\"package\":") + JsonString(idx::ToUtf8(p.package));
    for (size_t k = 0; k < kAnswerChangeKinds; ++k) {
      j += ",\"" + std::string(AnswerChangeName(static_cast<AnswerChange>(k))) +
           "\":" + std::to_string(p.count[k]);
    }
    j += "}";
  }
  j += "],\"devices\":{";
  for (size_t k = 0; k < kAnswerChangeKinds; ++k) {
    j += (k > 0 ? "," : "") + std::string("\"") + AnswerChangeName(static_cast<AnswerChange>(k)) + "\":[";
    for (size_t i = 0; i < r.samples[k].size(); ++i)
      j += (i > 0 ? "," : "") + JsonString(idx::ToUtf8(r.samples[k][i]));
    j += "]";
  }
  j += "},\"matched\":" + std::to_string(r.matched) + ",\"warnings\":[";
  for (size_t i = 0; i < r.warnings.size(); ++i) j += (i > 0 ? "," : "") + JsonString(r.warnings[i]);
  j += "]";
  // The gate object appears only when some limit is set; a disabled limit is written as null.
  if (gate.Set()) {
    const std::vector<std::string> failures = GateFailures(r, gate);
    j += ",\"gate\":{\"maxChanged\":" + (gate.maxChanged >= 0 ? Number(gate.maxChanged) : "null") +
         ",\"maxWithdrawn\":" + (gate.maxWithdrawn >= 0 ? Number(gate.maxWithdrawn) : "null") +
         ",\"passed\":" + (failures.empty() ? "true" : "false") + ",\"failures\":[";
    for (size_t i = 0; i < failures.size(); ++i) j += (i > 0 ? "," : "") + JsonString(failures[i]);
    j += "]}";
  }
  j += ",\"cpuSeconds\":" + Number(r.cpuSeconds) + "}";
  return j;
}

}  // namespace catalog
