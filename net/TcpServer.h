// TcpServer: listens on one IPv4 address and port and serves every accepted
// connection on a thread of its own, calling the handler again and again
// while the connection stays open. A handler that throws ends its
// connection without anything further being sent.
// Thread safety: Start and Stop are called by one controlling thread (the
// main thread); handlers run on connection threads; Port, Listening and
// LiveConnections may be called from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "index/Env.h"
#include "net/Connection.h"

namespace net {

class TcpServer {
 public:
  using Handler = std::function<void(Connection&)>;

  static constexpr size_t kConnectionStackBytes = 256 * 1024;
  // After a failed accept the next waits this long, doubling while the
  // failures go on up to the longest pause: a server out of descriptors
  // neither spins nor stays deaf long once they free up.
  static constexpr int kFirstAcceptPauseMs = 10;
  static constexpr int kLongestAcceptPauseMs = 250;

  // The most connections served at once: each costs a thread and its
  // buffers, so idle clients could otherwise exhaust the machine.
  static constexpr size_t kDefaultMaxConnections = 10000;

  // Accepts, reads, writes and creates threads through `env`, which must
  // outlive the server. A connection arriving while `maxConnections` are
  // being served is accepted and closed at once, without a word; the others
  // are served as before.
  explicit TcpServer(idx::Env& env = idx::Env::Default(), size_t maxConnections = kDefaultMaxConnections)
      : env_(env), maxConnections_(maxConnections) {}
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds, listens and starts accepting. Throws idx::Error "Could not bind
  // socket. Address and port are already in use." whatever the reason the
  // address and port cannot be bound, and "Cannot start the accepting
  // thread: <reason>" when no thread can be had. Port 0 picks a free port
  // (see Port()).
  void Start(const std::string& address, uint16_t port, Handler handler);

  // Stops accepting, closes every live connection at once and returns when
  // every connection thread has ended. `whileWaiting` (if given) is called
  // repeatedly on the calling thread until then, so it can keep serving work
  // that connection threads wait for. Safe to call when not started.
  void Stop(const std::function<void()>& whileWaiting = {});

  bool Listening() const { return listening_.load(); }
  uint16_t Port() const { return port_.load(); }
  size_t LiveConnections() const;

 private:
  struct Entry {
    TcpServer* server = nullptr;
    std::unique_ptr<Connection> connection;
    pthread_t thread{};
    bool finished = false;  // guarded by mu_
  };

  static void* AcceptMain(void* arg);
  void AcceptLoop();
  void Spawn(idx::UniqueFd socket, std::string peer);
  void ReapFinished();
  static void* ConnectionMain(void* arg);
  void Serve(Entry& entry);

  idx::Env& env_;
  const size_t maxConnections_;
  Handler handler_;
  idx::UniqueFd listen_;
  idx::UniqueFd wake_;  // an eventfd that ends the accepting thread's wait
  pthread_t acceptor_{};
  std::atomic<bool> listening_{false};
  std::atomic<uint16_t> port_{0};

  mutable std::mutex mu_;
  std::condition_variable finishedCv_;
  std::list<Entry> entries_;  // guarded by mu_: every connection not yet joined
  size_t live_ = 0;           // guarded by mu_: entries not yet finished
};

}  // namespace net
