// The metrics' exposition: queries counted by many threads at once reach
// it whole, once each, however often it is read; answers by kind, queries
// abandoned by the record's fault, durations in buckets from 10 us; the
// catalogs served (their hash, generation and load time, one series per
// platform of the set served) and the reloads, which look healthy before
// the first one.
#include "shell/Metrics.h"

#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <thread>
#include <vector>

#include "IndexTestSupport.h"
#include "base/Sha256.h"
#include "index/CodePage.h"

namespace {

// The value of the series named exactly `series` (labels included), or -1.
double Value(const std::string& text, const std::string& series) {
  // The leading newline anchors the name at a line start and the trailing space demands the value
  // next, so a longer name or another label set is not taken; a series on the very first line is
  // not found.
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the name and the space; stod reads the number and ignores the rest of the
  // text after it.
  return std::stod(text.substr(at + series.size() + 2));
}

// Threads 0 and 2 count under 7x64, threads 1 and 3 under other, 1000 queries each; only thread
// 0's 50 us fall within the 0.0001 bucket, the other 3 ms land by 0.005, and the sum is 1000 ×
// (0.00005 + 3 × 0.003) s.
TEST(Metrics, QueriesFromManyThreadsAreExposedOnceEach) {
  if (!shell::MetricsBuiltIn()) GTEST_SKIP() << "this build has no metrics";
  shell::Metrics metrics("test");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kPerThread; ++i) {
        net::QueryRecord record;
        // A key outside the platform set is labelled platform other.
        record.key = t % 2 == 0 ? u"7x64" : u"no such key";
        record.answers = 2;
        record.micros = t == 0 ? 50 : 3000;  // below the first bound, between 2.5 and 5 ms
        metrics.Query(record);
        // Read meanwhile: a fold must neither lose nor repeat a query.
        if (i % 250 == 0) metrics.Text();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = metrics.Text();
  EXPECT_EQ(Value(text, R"(indexserver_queries_total{platform="7x64"})"), 2 * kPerThread);
  EXPECT_EQ(Value(text, R"(indexserver_queries_total{platform="other"})"), 2 * kPerThread);
  // 2 threads × 1000 queries × 2 answers = 4000 answer lines for 7x64.
  EXPECT_EQ(Value(text, R"(indexserver_answer_lines_total{platform="7x64"})"), 4 * kPerThread);
  EXPECT_EQ(Value(text, "indexserver_query_duration_seconds_count"), kThreads * kPerThread);
  EXPECT_EQ(Value(text, R"(indexserver_query_duration_seconds_bucket{le="0.0001"})"), kPerThread);
  EXPECT_EQ(Value(text, R"(indexserver_query_duration_seconds_bucket{le="0.0025"})"), kPerThread);
  EXPECT_EQ(Value(text, R"(indexserver_query_duration_seconds_bucket{le="0.005"})"), kThreads * kPerThread);
  EXPECT_NEAR(Value(text, "indexserver_query_duration_seconds_sum"), kPerThread * (0.00005 + 3 * 0.003),
              1e-6);
  EXPECT_EQ(metrics.Text(), text) << "a second reading with nothing new changes nothing";
}

// How many series of `name` (labels or not) the text holds.
int SeriesCount(const std::string& text, const std::string& name) {
  int count = 0;
  for (size_t at = text.find("\n" + name); at != std::string::npos; at = text.find("\n" + name, at + 1)) {
    // Only a following brace or blank counts, so a longer name sharing the prefix is not counted;
    // at the text's end operator[] yields the null character.
    const char next = text[at + 1 + name.size()];
    if (next == '{' || next == ' ') ++count;
  }
  return count;
}

// Durations 9, 12, 40 and 80 us fill the cumulative buckets 1, 2, 3 and 4; the three failed
// queries' 30 us stay out of the histogram, as the 10 s bucket still holding 4 shows.
TEST(Metrics, AnswersByKindAbandonedByFaultAndShortDurations) {
  if (!shell::MetricsBuiltIn()) GTEST_SKIP() << "this build has no metrics";
  shell::Metrics metrics("test");
  static const struct {
    const char* label;
    const char16_t* key;
    bool failed;
    bool updates;
    const char* abandoned;
    int64_t micros;
  } records[] = {
      {"an update", u"7x64", false, true, "", 12},
      {"None", u"7x64", false, false, "", 40},
      {"another None", u"7x64", false, false, "", 80},
      {"no such key", u"9x99", false, false, "", 9},
      {"abandoned: outside", u"8x64", true, false, "outside_package_list", 30},
      {"abandoned: not an integer", u"8x64", true, false, "not_an_integer", 30},
      {"invalid bytes", u"8x64", true, false, "", 30},
  };
  for (const auto& r : records) {
    net::QueryRecord record;
    record.key = r.key;
    record.updates = r.updates;
    record.abandoned = r.abandoned;
    record.micros = r.micros;
    // QueryFailed counts the failure per platform and, when a fault is named, the abandonment by
    // reason; invalid bytes has no reason and is counted as failed only.
    if (r.failed) {
      metrics.QueryFailed(record);
    } else {
      metrics.Query(record);
    }
  }
  const std::string text = metrics.Text();
  // Zero series are expected too: the update kind for other and the bad_record reason appear
  // although nothing was counted under them.
  static const struct {
    const char* series;
    double value;
  } expected[] = {
      {R"(indexserver_answers_total{kind="update",platform="7x64"})", 1},
      {R"(indexserver_answers_total{kind="none",platform="7x64"})", 2},
      {R"(indexserver_answers_total{kind="none",platform="other"})", 1},
      {R"(indexserver_answers_total{kind="update",platform="other"})", 0},
      {R"(indexserver_queries_total{platform="7x64"})", 3},
      {R"(indexserver_queries_failed_total{platform="8x64"})", 3},
      {R"(indexserver_queries_abandoned_total{platform="8x64",reason="outside_package_list"})", 1},
      {R"(indexserver_queries_abandoned_total{platform="8x64",reason="not_an_integer"})", 1},
      {R"(indexserver_queries_abandoned_total{platform="8x64",reason="bad_record"})", 0},
      {R"(indexserver_query_duration_seconds_bucket{le="1e-05"})", 1},
      {R"(indexserver_query_duration_seconds_bucket{le="2.5e-05"})", 2},
      {R"(indexserver_query_duration_seconds_bucket{le="5e-05"})", 3},
      {R"(indexserver_query_duration_seconds_bucket{le="0.0001"})", 4},
      {R"(indexserver_query_duration_seconds_bucket{le="10"})", 4},
  };
  for (const auto& e : expected) EXPECT_EQ(Value(text, e.series), e.value) << e.series << "\n" << text;
}

// Writes package and index lists for every platform key into a temporary directory and loads them
// as one Catalogs set.
class MetricsCatalogsTest : public ::testing::Test {
 protected:
  // The five catalogs, 7x64's package list holding `packages`.
  idx::Catalogs Load(const std::string& packages) {
    for (const char* key : idx::kPlatformKeys) {
      // Every other platform gets the same one-line list, so only 7x64's hash changes between
      // loads.
      dir_.Write(idx::PackageListFile(key), std::string(key) == "7x64" ? packages : "p\r\n");
      dir_.Write(idx::IndexListFile(key), "ID=1,0,0\r\n");
    }
    idx::Catalogs catalogs;
    // The files are decoded with the CP1252 code page.
    catalogs.LoadAll(dir_.Path(), idx::CodePage("CP1252"));
    return catalogs;
  }

  // Hex SHA-256 compared with the sha256 label, which the test expects over 7x64's package list
  // bytes followed by its index list bytes.
  static std::string Sha256Of(const std::string& bytes) {
    idx::Sha256 sha;
    sha.Update(bytes.data(), bytes.size());
    return sha.FinalHex();
  }

  idx::test::TempDir dir_{"metrics-test"};
};

// Before any catalogs, the start time must fall within the hour before the test began and the
// reloads must look healthy.
TEST_F(MetricsCatalogsTest, TheSetServedAndTheReloads) {
  if (!shell::MetricsBuiltIn()) GTEST_SKIP() << "this build has no metrics";
  shell::Metrics metrics("test");
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string text = metrics.Text();
  EXPECT_GT(Value(text, "process_start_time_seconds"), before - 3600) << "this process's start, not 1970";
  EXPECT_LE(Value(text, "process_start_time_seconds"), before);
  EXPECT_EQ(Value(text, "indexserver_last_reload_success"), 1) << "no failure before anything was reloaded";

  // The start's load stands for the last reload until one ends.
  metrics.CatalogsServed(Load("a\r\n"), "");
  text = metrics.Text();
  const std::string first = Sha256Of("a\r\nID=1,0,0\r\n");
  EXPECT_EQ(
      Value(text, R"(indexserver_catalog_info{generation="",platform="7x64",sha256=")" + first + R"("})"), 1)
      << text;
  EXPECT_EQ(SeriesCount(text, "indexserver_catalog_info"), 5);
  const double loaded = Value(text, "indexserver_catalog_loaded_timestamp_seconds");
  EXPECT_GE(loaded, before);
  // Until a reload ends, the last reload's time is the start load's and no reload is counted as
  // served.
  EXPECT_EQ(Value(text, "indexserver_last_reload_timestamp_seconds"), loaded);
  EXPECT_EQ(Value(text, "indexserver_last_reload_success"), 1);
  EXPECT_EQ(Value(text, R"(indexserver_reloads_total{result="served"})"), 0);

  // The refused reload keeps the previous hash and generation but sets last_reload_success to 0;
  // serving the same files again keeps the hash and changes only the generation.
  static const struct {
    const char* label;
    bool served;             // else refused: the set stays
    const char* packages;    // of 7x64, when served
    const char* generation;  // when served
  } reloads[] = {
      {"a changed set", true, "b\r\n", "g2"},
      {"a refused reload", false, "", ""},
      {"the same files again", true, "b\r\n", "g3"},
  };
  std::string served = first;
  std::string generation;
  for (const auto& r : reloads) {
    SCOPED_TRACE(r.label);
    if (r.served) {
      metrics.CatalogsServed(Load(r.packages), r.generation);
      served = Sha256Of(std::string(r.packages) + "ID=1,0,0\r\n");
      generation = r.generation;
    }
    // A refused reload calls only ReloadEnded, so the set served before stays exposed.
    metrics.ReloadEnded(r.served);
    text = metrics.Text();
    EXPECT_EQ(Value(text, R"(indexserver_catalog_info{generation=")" + generation +
                              R"(",platform="7x64",sha256=")" + served + R"("})"),
              1)
        << text;
    EXPECT_EQ(SeriesCount(text, "indexserver_catalog_info"), 5) << "the replaced set's series are gone";
    EXPECT_EQ(Value(text, "indexserver_last_reload_success"), r.served ? 1 : 0);
    // The last reload's time is never before the served set's load time, a refused reload
    // included.
    EXPECT_GE(Value(text, "indexserver_last_reload_timestamp_seconds"),
              Value(text, "indexserver_catalog_loaded_timestamp_seconds"));
  }
  // The set served last is b's, so its hash differs from the start's.
  EXPECT_NE(served, first);
}

}  // namespace
