/*
 * Counts request memory against one shared limit and, when set, a share per client address. The
 * byte counts change with compare-and-swap or fetch_sub, and a mutex guards only the map of
 * address accounts. A Holding enters its address's account on its first non-zero Take. It charges
 * that account before the shared budget, and takes the account's charge back when the budget
 * refuses. Its destructor gives everything back and then leaves the account, which is erased once
 * its last holding has left. A Reservation grows through a Holding under a cap of its own and
 * turns each refusal into an idx::Error.
 */
#include "net/RequestMemoryBudget.h"

#include <algorithm>
#include <cassert>

#include "base/Error.h"

namespace net {
namespace {

// Adds `bytes` to `counter` unless it would pass `limit`.
bool TakeUpTo(std::atomic<size_t>& counter, size_t bytes, size_t limit) {
  size_t used = counter.load();
  do {
    // Compares with the room left rather than adding, so a huge `bytes` cannot wrap around; e.g.
    // limit 100 and used 90 let 10 bytes in but not 11. A failed compare_exchange_weak reloads
    // `used`, and the check runs again.
    if (bytes > limit - used) return false;
  } while (!counter.compare_exchange_weak(used, used + bytes));
  return true;
}

}  // namespace

size_t RequestMemoryBudget::DefaultAddressShare(size_t limit, size_t maxQueryBytes) {
  // With a 1024 MiB limit and 64 MiB queries: max(128, 64) = 128 MiB; with 2048 MiB queries the
  // min caps it at 1024.
  return std::min(limit, std::max(limit / 8, maxQueryBytes));
}

bool RequestMemoryBudget::Reserve(size_t bytes) { return TakeUpTo(inUse_, bytes, limit_); }

void RequestMemoryBudget::Release(size_t bytes) {
  // fetch_sub returns the count before, so the assert catches releasing more than was reserved.
  [[maybe_unused]] const size_t before = inUse_.fetch_sub(bytes);
  assert(bytes <= before);
}

size_t RequestMemoryBudget::HeldBy(const std::string& address) const {
  std::lock_guard lock(accountsMu_);
  const auto it = accounts_.find(address);
  return it == accounts_.end() ? 0 : it->second.held.load();
}

RequestMemoryBudget::Account* RequestMemoryBudget::Enter(const std::string& address) {
  std::lock_guard lock(accountsMu_);
  // try_emplace makes a zeroed Account only for a new address; `holdings` counts the holdings that
  // point at it.
  Account& account = accounts_.try_emplace(address).first->second;
  ++account.holdings;
  return &account;
}

void RequestMemoryBudget::Leave(const std::string& address, Account* account) {
  std::lock_guard lock(accountsMu_);
  // Only the last holding to leave erases the account.
  if (--account->holdings == 0) {
    assert(account->held.load() == 0);
    accounts_.erase(address);
  }
}

RequestMemoryBudget::Holding::~Holding() {
  // Give must come first: Leave expects the account to hold nothing once its last holding goes.
  Give(held_);
  if (account_ != nullptr) budget_.Leave(address_, account_);
}

RequestMemoryBudget::Taken RequestMemoryBudget::Holding::Take(size_t bytes) {
  if (bytes == 0) return Taken::kYes;
  // Without a share or an address, no account is made, and takes count only against the budget.
  if (account_ == nullptr && budget_.share_ != 0 && !address_.empty()) account_ = budget_.Enter(address_);
  // The address first: a take that the budget then refuses has counted
  // against this address for a moment, never against another's.
  if (account_ != nullptr && !TakeUpTo(account_->held, bytes, budget_.share_)) return Taken::kShareFull;
  if (!budget_.Reserve(bytes)) {
    // Undoes the address charge so that a refused take leaves nothing counted.
    if (account_ != nullptr) account_->held.fetch_sub(bytes);
    return Taken::kBudgetFull;
  }
  held_ += bytes;
  return Taken::kYes;
}

void RequestMemoryBudget::Holding::Give(size_t bytes) {
  assert(bytes <= held_);
  if (bytes == 0) return;
  if (account_ != nullptr) account_->held.fetch_sub(bytes);
  budget_.Release(bytes);
  held_ -= bytes;
}

bool RequestMemoryBudget::Holding::HoldExactly(size_t bytes) {
  // Shrinking always succeeds; e.g. held 100: wanting 60 gives back 40, wanting 150 takes 50,
  // which may be refused.
  if (bytes <= held_) {
    Give(held_ - bytes);
    return true;
  }
  return Take(bytes - held_) == Taken::kYes;
}

void RequestMemoryBudget::Reservation::Grow(size_t bytes) {
  // Checked against the room under the cap, before the budget is touched; cap 10 with 8 held
  // throws for 3.
  if (bytes > cap_ - held_) throw idx::Error("Request too large");
  // The holding counts these bytes too; `held_` keeps only this request's, which the destructor
  // gives back.
  switch (via_.Take(bytes)) {
    case Taken::kYes:
      held_ += bytes;
      return;
    case Taken::kBudgetFull:
      throw idx::Error("Too much request memory in use");
    case Taken::kShareFull:
      throw idx::Error("Too much request memory in use from one address");
  }
}

}  // namespace net
