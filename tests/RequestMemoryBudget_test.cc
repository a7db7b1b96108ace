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

using Taken = RequestMemoryBudget::Taken;

// Holdings of a budget of 100 with an address share of 40 (or none), a
// step at a time: each step takes (or, negative, gives back) bytes through
// one of them and says what the budget and the address "a" then hold.
TEST(RequestMemoryBudget, EachAddressHoldsAtMostItsShare) {
  struct Step {
    int holding;  // 0 and 1: "a", 2: "b", 3: no address
    long bytes;   // > 0: taken; < 0: given back
    Taken taken;
    size_t inUse;
    size_t heldByA;
  };
  const struct {
    const char* label;
    size_t share;
    std::vector<Step> steps;
  } cases[] = {
      {"two holdings of one address share it",
       40,
       {{0, 30, Taken::kYes, 30, 30},
        {1, 11, Taken::kShareFull, 30, 30},
        {1, 10, Taken::kYes, 40, 40},
        {0, -25, Taken::kYes, 15, 15},
        {1, 25, Taken::kYes, 40, 40}}},
      {"another address and no address have the rest of the budget",
       40,
       {{0, 40, Taken::kYes, 40, 40},
        {2, 40, Taken::kYes, 80, 40},
        {3, 21, Taken::kBudgetFull, 80, 40},
        {3, 20, Taken::kYes, 100, 40},
        {0, -30, Taken::kYes, 70, 10},
        {3, 20, Taken::kYes, 90, 10},
        // Short of budget, not of share: the address is not charged either.
        {1, 20, Taken::kBudgetFull, 90, 10},
        {2, -40, Taken::kYes, 50, 10},
        {1, 31, Taken::kShareFull, 50, 10},
        {1, 30, Taken::kYes, 80, 40}}},
      {"without a share, addresses are not told apart",
       0,
       {{0, 60, Taken::kYes, 60, 0}, {1, 40, Taken::kYes, 100, 0}, {2, 1, Taken::kBudgetFull, 100, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RequestMemoryBudget budget(100);
    budget.SetAddressShare(c.share);
    {
      RequestMemoryBudget::Holding holdings[] = {{budget, "a"}, {budget, "a"}, {budget, "b"}, {budget, ""}};
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        RequestMemoryBudget::Holding& h = holdings[step.holding];
        if (step.bytes >= 0) {
          EXPECT_EQ(h.Take(static_cast<size_t>(step.bytes)), step.taken);
        } else {
          h.Give(static_cast<size_t>(-step.bytes));
        }
        EXPECT_EQ(budget.InUse(), step.inUse);
        EXPECT_EQ(budget.HeldBy("a"), step.heldByA);
      }
      size_t held = 0;
      for (const auto& h : holdings) held += h.Held();
      EXPECT_EQ(held, budget.InUse()) << "what the holdings say they hold is what the budget counts";
    }
    EXPECT_EQ(budget.InUse(), 0u) << "a holding gives everything back when it goes";
    EXPECT_EQ(budget.HeldBy("a"), 0u);
  }
}

TEST(RequestMemoryBudget, HoldExactlyFollowsWhatABufferHolds) {
  RequestMemoryBudget budget(100);
  budget.SetAddressShare(50);
  RequestMemoryBudget::Holding other(budget, "b");
  ASSERT_EQ(other.Take(30), Taken::kYes);
  RequestMemoryBudget::Holding buffers(budget, "a");
  EXPECT_TRUE(buffers.HoldExactly(50));
  EXPECT_FALSE(buffers.HoldExactly(51)) << "past the share";
  EXPECT_EQ(buffers.Held(), 50u) << "a refused growth keeps what was held";
  EXPECT_TRUE(buffers.HoldExactly(10));
  EXPECT_EQ(budget.InUse(), 40u);
  EXPECT_TRUE(buffers.HoldExactly(0));
  EXPECT_EQ(budget.HeldBy("a"), 0u);
  ASSERT_EQ(other.Take(20), Taken::kYes);
  RequestMemoryBudget::Holding third(budget, "c");
  ASSERT_EQ(third.Take(45), Taken::kYes);
  EXPECT_FALSE(buffers.HoldExactly(6)) << "past the budget";
  EXPECT_EQ(budget.InUse(), 95u);
}

TEST(RequestMemoryBudget, AReservationThroughAHoldingCountsAgainstItsAddress) {
  RequestMemoryBudget budget(100);
  budget.SetAddressShare(40);
  RequestMemoryBudget::Holding session(budget, "a");
  RequestMemoryBudget::Holding buffers(budget, "a");
  ASSERT_EQ(buffers.Take(15), Taken::kYes);
  {
    RequestMemoryBudget::Reservation query(session, 30);
    query.Grow(25);
    EXPECT_EQ(ErrorOf([&] { query.Grow(1); }), "Too much request memory in use from one address");
    EXPECT_EQ(ErrorOf([&] { query.Grow(6); }), "Request too large");
    EXPECT_EQ(budget.HeldBy("a"), 40u);
  }
  EXPECT_EQ(session.Held(), 0u) << "the query's bytes go back with it";
  EXPECT_EQ(budget.InUse(), 15u);
}

TEST(RequestMemoryBudget, TheDefaultShareIsAnEighthButNeverBelowOneQuery) {
  constexpr size_t kMiB = size_t{1} << 20;
  const struct {
    size_t limit, maxQuery, share;
  } cases[] = {
      {512 * kMiB, 16 * kMiB, 64 * kMiB},  // the defaults
      {64 * kMiB, 16 * kMiB, 16 * kMiB},   // an eighth is less than one query
      {kMiB, 16 * kMiB, kMiB},             // never more than the budget
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestMemoryBudget::DefaultAddressShare(c.limit, c.maxQuery), c.share)
        << c.limit << " " << c.maxQuery;
  }
}

TEST(RequestMemoryBudget, ConcurrentHoldingsNeverPassTheirShare) {
  constexpr size_t kShare = 3000;
  constexpr int kThreads = 8;
  RequestMemoryBudget budget(10000);
  budget.SetAddressShare(kShare);
  std::atomic<size_t> highest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string address = t % 2 == 0 ? "a" : "b";
      for (int run = 0; run < 500; ++run) {
        RequestMemoryBudget::Holding holding(budget, address);
        while (holding.Take(static_cast<size_t>(1 + (run * 7 + t) % 97)) == Taken::kYes) {
        }
        size_t seen = budget.HeldBy(address);
        size_t was = highest.load();
        while (seen > was && !highest.compare_exchange_weak(was, seen)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(highest.load(), kShare);
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(budget.HeldBy("a") + budget.HeldBy("b"), 0u);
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
