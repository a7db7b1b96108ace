// RequestMemoryBudget: the memory that the requests in flight on one server
// may hold together, so that many large requests at once cannot exhaust the
// machine. A request takes its share through a Reservation as it reads,
// bounded also by a cap of its own, and gives the share back when its run
// ends; a connection's own buffers are charged through a Holding as they
// grow.
// Where clients are told apart by address, no one address may hold more
// than the address share (SetAddressShare): what its requests and its
// connections' buffers hold together. One client, or many connections of
// one, can then take no more than that from the others.
// Thread safety: Reserve, Release, InUse and HeldBy may be called from any
// thread; SetAddressShare before the first holding takes anything. A
// Holding or a Reservation belongs to the one thread that serves its
// connection or request.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace net {

class RequestMemoryBudget {
 public:
  explicit RequestMemoryBudget(size_t limit) : limit_(limit) {}
  RequestMemoryBudget(const RequestMemoryBudget&) = delete;
  RequestMemoryBudget& operator=(const RequestMemoryBudget&) = delete;

  // The address share a server with per-address limits uses: an eighth of
  // the budget, so that it takes eight busy addresses to fill it, but never
  // less than one query of `maxQueryBytes` (no address is refused a query
  // that its own cap allows while the budget has room), nor more than the
  // budget.
  static size_t DefaultAddressShare(size_t limit, size_t maxQueryBytes);

  // Takes `bytes` from the budget. False, and nothing taken, when fewer are
  // left.
  bool Reserve(size_t bytes);
  // Gives back bytes taken by Reserve. REQUIRES: bytes <= InUse().
  void Release(size_t bytes);

  // The most one client address may hold (0: no limit per address, where
  // addresses do not tell clients apart). Before anything is held.
  void SetAddressShare(size_t share) { share_ = share; }
  size_t AddressShare() const { return share_; }

  size_t Limit() const { return limit_; }
  size_t InUse() const { return inUse_.load(); }
  // What the holdings of `address` hold now (0 without an address share).
  size_t HeldBy(const std::string& address) const;

  // What Holding::Take found.
  enum class Taken { kYes, kBudgetFull, kShareFull };

 private:
  // What one address holds, for as long as a holding names it.
  struct Account {
    std::atomic<size_t> held{0};
    size_t holdings = 0;  // guarded by the budget's accountsMu_
  };

 public:
  // What one holder (a connection's buffers, a session's requests) holds,
  // counted against the budget and, when the budget has an address share
  // and the holder an address, against its address's share too. All of it
  // is given back when the holding is destroyed.
  // The budget's lock is taken only at the first Take and at destruction;
  // every other call costs an atomic operation or two.
  class Holding {
   public:
    // `budget` must outlive the holding; `address` is the client's as the
    // logs name it, or empty for none.
    Holding(RequestMemoryBudget& budget, std::string address)
        : budget_(budget), address_(std::move(address)) {}
    ~Holding();
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

    // Adds `bytes` to what is held; nothing is added unless kYes.
    Taken Take(size_t bytes);
    // REQUIRES: bytes <= Held().
    void Give(size_t bytes);
    // Takes or gives back so that `bytes` are held. False, and nothing
    // changed, when more cannot be had.
    bool HoldExactly(size_t bytes);

    size_t Held() const { return held_; }
    const std::string& Address() const { return address_; }

   private:
    RequestMemoryBudget& budget_;
    const std::string address_;
    Account* account_ = nullptr;  // the address's, from the first Take on
    size_t held_ = 0;
  };

  // What one request holds: at most `cap` bytes, taken through a holding
  // (its own, or its session's to count against the client's share), and
  // all given back when the reservation is destroyed.
  class Reservation {
   public:
    // `budget` must outlive the reservation.
    Reservation(RequestMemoryBudget& budget, size_t cap)
        : own_(std::in_place, budget, std::string()), via_(*own_), cap_(cap) {}
    // Takes through `holding`, which must outlive the reservation.
    Reservation(Holding& holding, size_t cap) : via_(holding), cap_(cap) {}
    ~Reservation() { via_.Give(held_); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    // Adds `bytes` to what the request holds. Throws idx::Error, and adds
    // nothing, when the request would hold more than its cap ("Request too
    // large"), the budget has not that much left ("Too much request
    // memory in use") or the client's address has not ("Too much request
    // memory in use from one address").
    void Grow(size_t bytes);
    size_t Held() const { return held_; }

   private:
    std::optional<Holding> own_;  // none when the request takes through another's
    Holding& via_;
    const size_t cap_;
    size_t held_ = 0;
  };

 private:
  // The account of `address`, counted as held by one more holding.
  Account* Enter(const std::string& address);
  // One holding of `address` less; REQUIRES: it holds nothing of `account`.
  void Leave(const std::string& address, Account* account);

  const size_t limit_;
  size_t share_ = 0;  // set before anything is held
  std::atomic<size_t> inUse_{0};
  mutable std::mutex accountsMu_;
  // Guarded by accountsMu_ (an Account's `held` is atomic and read and
  // changed without it): every address a holding names. A node stays where
  // it is until erased, so a holding keeps a pointer to its account.
  std::unordered_map<std::string, Account> accounts_;
};

}  // namespace net
