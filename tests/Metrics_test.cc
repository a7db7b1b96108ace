// The metrics' exposition: queries counted by many threads at once reach
// it whole, once each, however often it is read.
#include "shell/Metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The value of the series named exactly `series` (labels included), or -1.
double Value(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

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
  EXPECT_EQ(Value(text, R"(indexserver_answer_lines_total{platform="7x64"})"), 4 * kPerThread);
  EXPECT_EQ(Value(text, "indexserver_query_duration_seconds_count"), kThreads * kPerThread);
  EXPECT_EQ(Value(text, R"(indexserver_query_duration_seconds_bucket{le="0.0001"})"), kPerThread);
  EXPECT_EQ(Value(text, R"(indexserver_query_duration_seconds_bucket{le="0.0025"})"), kPerThread);
  EXPECT_EQ(Value(text, R"(indexserver_query_duration_seconds_bucket{le="0.005"})"), kThreads * kPerThread);
  EXPECT_NEAR(Value(text, "indexserver_query_duration_seconds_sum"), kPerThread * (0.00005 + 3 * 0.003),
              1e-6);
  EXPECT_EQ(metrics.Text(), text) << "a second reading with nothing new changes nothing";
}

}  // namespace
