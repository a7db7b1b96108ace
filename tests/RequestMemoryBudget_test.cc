#include "net/RequestMemoryBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"

namespace net {
namespace {

// The message of the error `grow` throws, or nothing.
template <typename F>
std::optional<std::string> ErrorOf(F grow) {
  try {
    grow();
  } catch (const idx::Error& e) {
    return e.what();
  }
  return std::nullopt;
}

TEST(RequestMemoryBudget, ReservesUpToTheLimit) {
  RequestMemoryBudget budget(100);
  EXPECT_TRUE(budget.Reserve(60));
  EXPECT_FALSE(budget.Reserve(41));
  EXPECT_EQ(budget.InUse(), 60u) << "a refused reservation takes nothing";
  EXPECT_TRUE(budget.Reserve(40));
  EXPECT_TRUE(budget.Reserve(0));
  EXPECT_FALSE(budget.Reserve(1));
  EXPECT_FALSE(budget.Reserve(SIZE_MAX)) << "no wrap-around";
  budget.Release(60);
  EXPECT_EQ(budget.InUse(), 40u);
  EXPECT_TRUE(budget.Reserve(60));
}

TEST(RequestMemoryBudget, AReservationHoldsItsCapAtMostAndGivesAllBack) {
  RequestMemoryBudget budget(100);
  {
    RequestMemoryBudget::Reservation first(budget, 50);
    first.Grow(30);
    EXPECT_EQ(ErrorOf([&] { first.Grow(21); }), "Request too large");
    EXPECT_EQ(first.Held(), 30u);
    first.Grow(20);
    EXPECT_EQ(first.Held(), 50u);
    {
      RequestMemoryBudget::Reservation second(budget, SIZE_MAX);
      second.Grow(40);
      EXPECT_EQ(ErrorOf([&] { second.Grow(11); }), "Too much request memory in use");
      EXPECT_EQ(second.Held(), 40u);
      EXPECT_EQ(budget.InUse(), 90u);
    }
    EXPECT_EQ(budget.InUse(), 50u);
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(RequestMemoryBudget, ConcurrentRequestsNeverPassTheLimit) {
  constexpr size_t kLimit = 10000;
  constexpr int kThreads = 8;
  RequestMemoryBudget budget(kLimit);
  std::atomic<size_t> highest{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int run = 0; run < 2000; ++run) {
        RequestMemoryBudget::Reservation memory(budget, 4000);
        try {
          for (;;) {
            memory.Grow(static_cast<size_t>(1 + (run * 7 + t) % 97));
            size_t seen = budget.InUse();
            size_t was = highest.load();
            while (seen > was && !highest.compare_exchange_weak(was, seen)) {
            }
          }
        } catch (const idx::Error&) {
          ++refused;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(highest.load(), kLimit);
  EXPECT_EQ(refused.load(), kThreads * 2000) << "every run ends at its cap or the limit";
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
}  // namespace net
