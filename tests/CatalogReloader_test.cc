// The reloader that runs the catalogs' reloads one at a time, on a thread
// of its own.
#include "shell/CatalogReloader.h"

#include <gtest/gtest.h>

#include <atomic>

#include "NetTestSupport.h"
#include "tests/Gate.h"

namespace {

using testing_support::Gate;

TEST(CatalogReloader, RequestsDuringAReloadMakeOneMoreAfterIt) {
  Gate gate;
  std::atomic<int> runs{0};
  shell::CatalogReloader reloader([&] {
    if (runs.fetch_add(1) == 0) gate.Wait();
  });
  reloader.Request();
  gate.AwaitArrivals(1);
  for (int i = 0; i < 3; ++i) reloader.Request();
  gate.Open();
  ASSERT_TRUE(nettest::WaitUntil([&] { return runs.load() == 2; }));
  reloader.Stop();
  EXPECT_EQ(runs.load(), 2);
  reloader.Request();  // stopped: nothing runs any more
  EXPECT_EQ(runs.load(), 2);
}

TEST(CatalogReloader, StopLetsTheReloadInProgressEndAndDropsTheNextOne) {
  Gate gate;
  std::atomic<int> runs{0};
  shell::CatalogReloader reloader([&] {
    runs.fetch_add(1);
    gate.Wait();
  });
  reloader.Request();
  gate.AwaitArrivals(1);
  reloader.Request();
  int calls = 0;
  reloader.Stop([&] {
    if (++calls == 1) gate.Open();  // the reload in progress ends only now
  });
  EXPECT_GE(calls, 1);
  EXPECT_EQ(runs.load(), 1);
}

TEST(CatalogReloader, NothingRunsWithoutARequest) {
  std::atomic<int> runs{0};
  {
    shell::CatalogReloader reloader([&] { runs.fetch_add(1); });
  }
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
