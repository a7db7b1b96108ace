// The metrics in a prometheus-cpp registry (its core library: registry,
// counters, gauges, histogram, text serializer). The HTTP side is the
// server's own (net/HttpEndpoint): the library's pull endpoint brings a
// web server with threads of its own and cannot answer the health check's
// 503, while the runtime's loops already give connections their timeouts
// and limits.
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "index/MatchDrivers.h"
#include "net/QueryService.h"
#include "shell/Metrics.h"

namespace shell {

// Reports that the registry library is built in, so the options may accept --metrics.
bool MetricsBuiltIn() { return true; }

namespace {

// Slots 0 to 4 are the five platform keys in idx::kPlatformKeys's order, and slot
// kPlatformKeys.size() is "other". Every per-platform array below is indexed this way.
constexpr size_t kPlatforms = idx::kPlatformKeys.size() + 1;  // the five keys and "other"

const char* PlatformLabel(size_t i) {
  return i < idx::kPlatformKeys.size() ? idx::kPlatformKeys[i] : "other";
}

// net::SelectCatalog gives a negative position for a key that is none of the five, and that maps
// to the "other" slot. However many distinct keys clients send, the platform label never takes
// more than six values.
size_t PlatformOf(std::u16string_view key) {
  const int position = net::SelectCatalog(key);
  return position >= 0 ? static_cast<size_t>(position) : idx::kPlatformKeys.size();
}

// Per platform, one series of `family` each.
template <typename T>
std::array<T*, kPlatforms> PerPlatform(prometheus::Family<T>& family) {
  // Adds every platform's series when the family is built, so all six appear in the exposition at
  // zero before any query, and later calls only look up pointers.
  std::array<T*, kPlatforms> series{};
  for (size_t i = 0; i < kPlatforms; ++i) series[i] = &family.Add({{"platform", PlatformLabel(i)}});
  return series;
}

// The query duration histogram's upper bounds, in microseconds (the
// exposition gives them in seconds): from 10 us, since most queries are
// answered in tens of microseconds, to 10 s, a query held up by the disk.
constexpr std::array<uint64_t, 19> kDurationBounds = {
    10,    25,    50,     100,    250,    500,     1000,    2500,    5000,    10000,
    25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

// Now, in Unix time.
double UnixNow() {
  // Seconds since the epoch as a double, keeping the fraction of a second, as the timestamp gauges
  // want.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When the process started: static initialisation runs before main.
const double kProcessStart = UnixNow();

// The answers' kinds: with update lines, or without ("None", or nothing
// for a key that is none of the five).
constexpr std::array<const char*, 2> kAnswerKinds = {"update", "none"};

// The kinds of record that abandon a query, in idx::RecordFault's order.
constexpr std::array<idx::RecordFault, 3> kRecordFaults = {
    idx::RecordFault::kBadRecord, idx::RecordFault::kNotAnInteger, idx::RecordFault::kOutsidePackageList};

// Divides each bound by 1e6 in kDurationBounds's order; for example, 250 becomes 0.00025 and
// 10000000 becomes 10.
prometheus::Histogram::BucketBoundaries DurationBoundsInSeconds() {
  prometheus::Histogram::BucketBoundaries bounds;
  for (const uint64_t micros : kDurationBounds) bounds.push_back(static_cast<double>(micros) / 1e6);
  return bounds;
}

// What one thread counts of the queries it answers: written by that thread
// alone, without a lock or a cache line another thread writes, and folded
// into the registry's series when they are exposed. (The registry's own
// histogram takes a lock on every observation.)
struct QueryShard {
  // Queries answered, by kind of answer (kAnswerKinds); each is counted
  // once, so the queries are the kinds' sum whenever they are read.
  std::array<std::array<std::atomic<uint64_t>, kAnswerKinds.size()>, kPlatforms> answers{};
  // Per platform, the sum of record.answers, the answer lines sent.
  std::array<std::atomic<uint64_t>, kPlatforms> answerLines{};
  // Twenty counts, one per bound plus the last. Each slot counts the queries that fell into that
  // bucket alone, not a running total; the histogram accumulates them.
  std::array<std::atomic<uint64_t>, kDurationBounds.size() + 1> buckets{};  // the last: above every bound
  // Total microseconds of every query counted, which becomes the histogram's sum.
  std::atomic<uint64_t> micros{};

  // A load then a store rather than fetch_add. No update is lost because only the shard's own
  // thread writes it; Fold's relaxed loads may see a slightly older value, but never a torn one.
  static void Add(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};

// What the registry has been given of the shards so far.
struct QueryTotals {
  // The same shape as QueryShard, summed over every shard, and as plain integers, since only Fold
  // touches them under foldMu.
  std::array<std::array<uint64_t, kAnswerKinds.size()>, kPlatforms> answers{};
  std::array<uint64_t, kPlatforms> answerLines{};
  std::array<uint64_t, kDurationBounds.size() + 1> buckets{};
  uint64_t micros = 0;
};

// Tells Metrics instances apart in the threads' caches of their shard.
std::atomic<uint64_t> nextMetricsSerial{1};

// Matched by Upload against the record's refusalKind. The last entry, "other", also takes any kind
// not listed here.
constexpr std::array<const char*, 5> kUploadRefusals = {"too_big", "disk_floor", "no_log_folder",
                                                        "write_error", "other"};
// Matched by ConnectionRefused against the runtime's reason string. A reason not in this list is
// not counted at all.
constexpr std::array<const char*, 5> kConnectionRefusals = {"max_connections", "per_address", "descriptors",
                                                            "proxy_header", "request_memory"};
constexpr std::array<const char*, 2> kServices = {"query", "log"};

}  // namespace

struct Metrics::Impl {
  // Members are built in declaration order, so `registry` (declared first) exists before any
  // Register(registry) below uses it. Moving its declaration after the families would register
  // them with an unbuilt registry.
  explicit Impl(const std::string& version)
      : queries(prometheus::BuildCounter()
                    .Name("indexserver_queries_total")
                    .Help("Queries answered, by platform key")
                    .Register(registry)),
        failed(prometheus::BuildCounter()
                   .Name("indexserver_queries_failed_total")
                   .Help("Queries closed without an answer (invalid or refused), by platform key")
                   .Register(registry)),
        answerLines(prometheus::BuildCounter()
                        .Name("indexserver_answer_lines_total")
                        .Help("Answer lines sent, by platform key")
                        .Register(registry)),
        duration(prometheus::BuildHistogram()
                     .Name("indexserver_query_duration_seconds")
                     .Help("From a query's first byte to its reply built")
                     .Register(registry)
                     .Add({}, DurationBoundsInSeconds())),
        stored(prometheus::BuildCounter()
                   .Name("indexserver_uploads_stored_total")
                   .Help("Uploaded logs stored")
                   .Register(registry)
                   .Add({})),
        refusedUploads(prometheus::BuildCounter()
                           .Name("indexserver_uploads_refused_total")
                           .Help("Uploads refused, by reason")
                           .Register(registry)),
        uploadBytes(prometheus::BuildCounter()
                        .Name("indexserver_upload_bytes_total")
                        .Help("Bytes of uploads received, stored or not")
                        .Register(registry)
                        .Add({})),
        open(prometheus::BuildGauge()
                 .Name("indexserver_connections_open")
                 .Help("Connections open, by service")
                 .Register(registry)),
        refusedConnections(prometheus::BuildCounter()
                               .Name("indexserver_connections_refused_total")
                               .Help("Connections closed unserved, by service and reason")
                               .Register(registry)),
        requestMemory(prometheus::BuildGauge()
                          .Name("indexserver_request_memory_bytes")
                          .Help("Request memory in use, of --max-request-memory")
                          .Register(registry)
                          .Add({})),
        catalogLines(prometheus::BuildGauge()
                         .Name("indexserver_catalog_lines")
                         .Help("Lines of the catalogs served, by platform key")
                         .Register(registry)),
        reloads(prometheus::BuildCounter()
                    .Name("indexserver_reloads_total")
                    .Help("Catalog reloads ended, by result")
                    .Register(registry)),
        lastReload(prometheus::BuildGauge()
                       .Name("indexserver_last_reload_timestamp_seconds")
                       .Help("When the last catalog reload ended (Unix time)")
                       .Register(registry)
                       .Add({})),
        lastReloadOk(prometheus::BuildGauge()
                         .Name("indexserver_last_reload_success")
                         .Help("1 when the last catalog reload was served, 0 when refused; before the "
                               "first reload, 1 (the start's load)")
                         .Register(registry)
                         .Add({})),
        answers(prometheus::BuildCounter()
                    .Name("indexserver_answers_total")
                    .Help("Queries answered, by platform key and kind: update (update lines) or none")
                    .Register(registry)),
        abandoned(prometheus::BuildCounter()
                      .Name("indexserver_queries_abandoned_total")
                      .Help("Queries abandoned on a broken catalog record, by platform key and the "
                            "record's fault")
                      .Register(registry)),
        catalogInfo(prometheus::BuildGauge()
                        .Name("indexserver_catalog_info")
                        .Help("The catalogs served: their generation and each platform's SHA-256 of its "
                              "package list then index")
                        .Register(registry)),
        catalogLoaded(prometheus::BuildGauge()
                          .Name("indexserver_catalog_loaded_timestamp_seconds")
                          .Help("When the catalogs served were loaded (Unix time)")
                          .Register(registry)
                          .Add({})) {
    // Neither this gauge nor the next is kept: the registry holds them, and they are set once,
    // here.
    prometheus::BuildGauge()
        .Name("indexserver_build_info")
        .Help("The server's version")
        .Register(registry)
        .Add({{"version", version}})
        .Set(1);
    prometheus::BuildGauge()
        .Name("process_start_time_seconds")
        .Help("Start time of the process since unix epoch in seconds.")
        .Register(registry)
        .Add({})
        .Set(kProcessStart);
    // Set to 1 so the gauge reads success before any reload has ended, with the start's load
    // counting as a good one.
    lastReloadOk.Set(1);
    queriesBy = PerPlatform(queries);
    for (size_t i = 0; i < kPlatforms; ++i) {
      for (size_t k = 0; k < kAnswerKinds.size(); ++k) {
        // Two kinds times six platforms gives twelve series. Answered queries are counted only
        // here, by Fold, which derives queries_total from them.
        answersBy[i][k] = &answers.Add({{"platform", PlatformLabel(i)}, {"kind", kAnswerKinds[k]}});
      }
      for (size_t f = 0; f < kRecordFaults.size(); ++f) {
        // Six platforms times three faults; the reason label is whatever idx::RecordFaultName
        // gives for each fault.
        abandonedBy[i][f] = &abandoned.Add(
            {{"platform", PlatformLabel(i)}, {"reason", idx::RecordFaultName(kRecordFaults[f])}});
      }
    }
    failedBy = PerPlatform(failed);
    answerLinesBy = PerPlatform(answerLines);
    for (size_t i = 0; i < kPlatforms; ++i) {
      // The "other" slot gets no catalog_lines series (nullptr), since no catalog is served for
      // it. CatalogsServed only visits the five key slots.
      catalogLinesBy[i] =
          i < idx::kPlatformKeys.size() ? &catalogLines.Add({{"platform", PlatformLabel(i)}}) : nullptr;
    }
    for (size_t i = 0; i < kUploadRefusals.size(); ++i) {
      refusedUploadsBy[i] = &refusedUploads.Add({{"reason", kUploadRefusals[i]}});
    }
    for (size_t s = 0; s < kServices.size(); ++s) {
      openBy[s] = &open.Add({{"service", kServices[s]}});
      for (size_t r = 0; r < kConnectionRefusals.size(); ++r) {
        refusedBy[s][r] =
            &refusedConnections.Add({{"service", kServices[s]}, {"reason", kConnectionRefusals[r]}});
      }
    }
    // Index 0 is "served" and index 1 is "refused", which is the order ReloadEnded relies on.
    for (const char* result : {"served", "refused"}) reloadsBy.push_back(&reloads.Add({{"result", result}}));
  }

  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& queries;
  prometheus::Family<prometheus::Counter>& failed;
  prometheus::Family<prometheus::Counter>& answerLines;
  prometheus::Histogram& duration;
  prometheus::Counter& stored;
  prometheus::Family<prometheus::Counter>& refusedUploads;
  prometheus::Counter& uploadBytes;
  prometheus::Family<prometheus::Gauge>& open;
  prometheus::Family<prometheus::Counter>& refusedConnections;
  prometheus::Gauge& requestMemory;
  prometheus::Family<prometheus::Gauge>& catalogLines;
  prometheus::Family<prometheus::Counter>& reloads;
  prometheus::Gauge& lastReload;
  prometheus::Gauge& lastReloadOk;
  prometheus::Family<prometheus::Counter>& answers;
  prometheus::Family<prometheus::Counter>& abandoned;
  prometheus::Family<prometheus::Gauge>& catalogInfo;
  prometheus::Gauge& catalogLoaded;

  std::array<prometheus::Counter*, kPlatforms> queriesBy{};
  std::array<prometheus::Counter*, kPlatforms> failedBy{};
  std::array<prometheus::Counter*, kPlatforms> answerLinesBy{};
  std::array<prometheus::Gauge*, kPlatforms> catalogLinesBy{};
  std::array<prometheus::Counter*, kUploadRefusals.size()> refusedUploadsBy{};
  std::array<prometheus::Gauge*, kServices.size()> openBy{};
  std::array<std::array<prometheus::Counter*, kConnectionRefusals.size()>, kServices.size()> refusedBy{};
  std::vector<prometheus::Counter*> reloadsBy;
  std::array<std::array<prometheus::Counter*, kAnswerKinds.size()>, kPlatforms> answersBy{};
  std::array<std::array<prometheus::Counter*, kRecordFaults.size()>, kPlatforms> abandonedBy{};

  std::mutex catalogsMu;
  // The info series of the set served now, kept so the next CatalogsServed can remove exactly
  // them.
  std::vector<prometheus::Gauge*> infoSeries;  // guarded by catalogsMu: the set served's
  // Once true, a later CatalogsServed no longer moves lastReload, because ReloadEnded owns it from
  // then on.
  bool reloadEnded = false;                    // guarded by catalogsMu

  // The calling thread's shard, made on its first query.
  QueryShard& Shard() {
    // The thread-local cache is keyed by this instance's serial. A thread that first counted for
    // another Metrics instance gets a miss here and looks up its shard in this instance's map,
    // rather than writing into a shard of the other instance.
    thread_local uint64_t cachedSerial = 0;
    thread_local QueryShard* cached = nullptr;
    if (cachedSerial == serial) return *cached;
    std::lock_guard lock(shardsMu);
    // A new thread given an ended thread's id finds that thread's shard and goes on counting in
    // it. Its totals stay cumulative, and the shard still has a single live writer.
    QueryShard*& shard = shardOf[std::this_thread::get_id()];
    // A deque's emplace_back never moves existing elements, so the pointers in shardOf and in the
    // thread caches stay valid. The atomics could not be moved anyway.
    if (shard == nullptr) shard = &shards.emplace_back();
    cachedSerial = serial;
    cached = shard;
    return *shard;
  }

  // Gives the registry what the shards counted since the last fold.
  void Fold() {
    // One fold at a time, from the loads on: the totals only grow.
    std::lock_guard foldLock(foldMu);
    // Sums every shard's current counters, then gives the registry only the growth since `folded`.
    // For example, a slot whose shards now sum to 7 with 5 already folded gets Increment(2).
    QueryTotals now;
    {
      // Held while reading so no shard is appended during the walk, since a deque's push_back
      // invalidates iterators.
      std::lock_guard lock(shardsMu);
      for (const QueryShard& shard : shards) {
        for (size_t i = 0; i < kPlatforms; ++i) {
          for (size_t k = 0; k < kAnswerKinds.size(); ++k) {
            now.answers[i][k] += shard.answers[i][k].load(std::memory_order_relaxed);
          }
          now.answerLines[i] += shard.answerLines[i].load(std::memory_order_relaxed);
        }
        for (size_t b = 0; b < now.buckets.size(); ++b) {
          now.buckets[b] += shard.buckets[b].load(std::memory_order_relaxed);
        }
        now.micros += shard.micros.load(std::memory_order_relaxed);
      }
    }
    for (size_t i = 0; i < kPlatforms; ++i) {
      uint64_t queried = 0;
      for (size_t k = 0; k < kAnswerKinds.size(); ++k) {
        // Cannot go negative: the shards' counters only grow, and foldMu orders each fold after
        // the last.
        const uint64_t more = now.answers[i][k] - folded.answers[i][k];
        if (more > 0) answersBy[i][k]->Increment(static_cast<double>(more));
        queried += more;
      }
      // queries_total is raised by the kinds' sum, so it always equals answers_total summed over
      // kind for the same platform.
      if (queried > 0) queriesBy[i]->Increment(static_cast<double>(queried));
      if (now.answerLines[i] > folded.answerLines[i]) {
        answerLinesBy[i]->Increment(static_cast<double>(now.answerLines[i] - folded.answerLines[i]));
      }
    }
    // One increment per bucket, including the one above every bound (20 in all), matching the
    // histogram's bucket count.
    std::vector<double> increments(now.buckets.size());
    bool observed = false;
    for (size_t b = 0; b < now.buckets.size(); ++b) {
      increments[b] = static_cast<double>(now.buckets[b] - folded.buckets[b]);
      observed = observed || increments[b] > 0;
    }
    // Skipped when no query arrived since the last fold. The summed microseconds become seconds
    // for the histogram's sum.
    if (observed) duration.ObserveMultiple(increments, static_cast<double>(now.micros - folded.micros) / 1e6);
    folded = now;
  }

  // Unique per instance, never 0, so a fresh thread's cachedSerial of 0 always misses.
  const uint64_t serial = nextMetricsSerial.fetch_add(1);
  std::mutex shardsMu;
  std::deque<QueryShard> shards;                             // guarded by shardsMu; never shrinks
  std::unordered_map<std::thread::id, QueryShard*> shardOf;  // guarded by shardsMu
  std::mutex foldMu;
  QueryTotals folded;  // guarded by foldMu

  std::mutex readingsMu;
  Readings readings;  // guarded by readingsMu
};

Metrics::Metrics(const std::string& version) : impl_(std::make_unique<Impl>(version)) {}

Metrics::~Metrics() = default;

void Metrics::SetReadings(Readings readings) {
  std::lock_guard lock(impl_->readingsMu);
  impl_->readings = std::move(readings);
}

void Metrics::Query(const net::QueryRecord& record) {
  const size_t platform = PlatformOf(record.key);
  QueryShard& shard = impl_->Shard();
  // Kind index 0 is "update" (the record had update lines) and index 1 is "none".
  QueryShard::Add(shard.answers[platform][record.updates ? 0 : 1], 1);
  if (record.answers > 0) QueryShard::Add(shard.answerLines[platform], record.answers);
  // A negative duration counts as 0 microseconds and so falls in the first bucket.
  const uint64_t micros = record.micros > 0 ? static_cast<uint64_t>(record.micros) : 0;
  // Picks the first bound not below the duration, so a duration equal to a bound stays in that
  // bound's bucket, as "le" means. For example, 30 us passes 10 and 25 and stops at index 2 (50
  // us), while 20000000 us passes every bound and lands in index 19.
  size_t bucket = 0;
  while (bucket < kDurationBounds.size() && micros > kDurationBounds[bucket]) ++bucket;
  QueryShard::Add(shard.buckets[bucket], 1);
  QueryShard::Add(shard.micros, micros);
}

void Metrics::QueryFailed(const net::QueryRecord& record) {
  const size_t platform = PlatformOf(record.key);
  // Failed queries go straight to the registry's counter rather than a shard.
  impl_->failedBy[platform]->Increment();
  // An abandoned query is counted under the fault whose name equals record.abandoned. A record
  // naming no fault raises only the failed counter.
  for (size_t f = 0; f < kRecordFaults.size(); ++f) {
    if (record.abandoned == idx::RecordFaultName(kRecordFaults[f]))
      impl_->abandonedBy[platform][f]->Increment();
  }
}

void Metrics::Upload(const net::UploadRecord& record) {
  // Bytes are counted whether the upload was stored or refused.
  if (record.bytes > 0) impl_->uploadBytes.Increment(static_cast<double>(record.bytes));
  // An empty refusalKind means the upload was stored.
  if (record.refusalKind.empty()) {
    impl_->stored.Increment();
    return;
  }
  // Stops at the matching kind or at the last index. An unknown kind, for example, runs to index 4
  // and is counted as "other".
  size_t i = 0;
  while (i + 1 < kUploadRefusals.size() && record.refusalKind != kUploadRefusals[i]) ++i;
  impl_->refusedUploadsBy[i]->Increment();
}

void Metrics::ConnectionRefused(const char* service, const char* reason) {
  // Only "log" selects the log service's series; any other name counts as "query".
  const size_t s = std::strcmp(service, "log") == 0 ? 1 : 0;
  for (size_t r = 0; r < kConnectionRefusals.size(); ++r) {
    if (std::strcmp(reason, kConnectionRefusals[r]) == 0) impl_->refusedBy[s][r]->Increment();
  }
}

void Metrics::CatalogsServed(const idx::Catalogs& catalogs, const std::string& generation) {
  // Read before taking the lock; the same value goes to catalogLoaded and possibly lastReload.
  const double now = UnixNow();
  std::lock_guard lock(impl_->catalogsMu);
  // The previous set's info series are removed before the new ones are added, so the exposition
  // shows one series per platform, for the set served now.
  for (prometheus::Gauge* series : impl_->infoSeries) impl_->catalogInfo.Remove(series);
  impl_->infoSeries.clear();
  for (size_t i = 0; i < idx::kPlatformKeys.size(); ++i) {
    const idx::PlatformCatalog& catalog = catalogs.At(static_cast<int>(i));
    // A platform's lines are its package list's count plus its index's count.
    impl_->catalogLinesBy[i]->Set(static_cast<double>(catalog.packages.Count() + catalog.index.Count()));
    prometheus::Gauge& info = impl_->catalogInfo.Add(
        {{"generation", generation}, {"platform", PlatformLabel(i)}, {"sha256", catalog.sha256}});
    info.Set(1);
    impl_->infoSeries.push_back(&info);
  }
  // Marks when the set now served was loaded, at the start or by a reload.
  impl_->catalogLoaded.Set(now);
  // Until a reload has ended, the start's load stands for the last one.
  if (!impl_->reloadEnded) impl_->lastReload.Set(now);
}

void Metrics::ReloadEnded(bool ok) {
  {
    std::lock_guard lock(impl_->catalogsMu);
    // Set under catalogsMu, so a CatalogsServed running at the same time either sees it and leaves
    // lastReload alone, or sets lastReload before this call's own Set below.
    impl_->reloadEnded = true;
  }
  impl_->reloadsBy[ok ? 0 : 1]->Increment();
  // 1 when the reload was served and 0 when it was refused; the timestamp follows with the end
  // time.
  impl_->lastReloadOk.Set(ok ? 1 : 0);
  impl_->lastReload.Set(UnixNow());
}

// Refreshes the gauges that are read rather than told, folds the shards, then serializes
// everything the registry holds.
std::string Metrics::Text() {
  {
    // Held while the readings run, so SetReadings cannot replace the functions during the calls.
    // An empty function leaves its gauge at its last value.
    std::lock_guard lock(impl_->readingsMu);
    const Readings& r = impl_->readings;
    if (r.queryConnections) impl_->openBy[0]->Set(static_cast<double>(r.queryConnections()));
    if (r.logConnections) impl_->openBy[1]->Set(static_cast<double>(r.logConnections()));
    if (r.requestMemory) impl_->requestMemory.Set(static_cast<double>(r.requestMemory()));
  }
  // Without this fold, the answered counters and the duration histogram would not show queries
  // since the last exposition.
  impl_->Fold();
  return prometheus::TextSerializer().Serialize(impl_->registry.Collect());
}

}  // namespace shell
