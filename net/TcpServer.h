// TcpServer: listens on one IPv4 address and port, or on a listening socket
// handed over by the service manager, and serves every accepted
// connection on a thread of its own, calling the handler again and again
// while the connection stays open. A handler that throws ends its
// connection without anything further being sent.
// A server stops either at once (Stop) or gracefully (Drain): it stops
// listening, lets the requests in progress finish, and closes connections
// as they fall idle.
// Thread safety: Start, Stop, BeginDrain and Drain are called by one
// controlling thread (the main thread); handlers run on connection threads;
// Port, Listening and LiveConnections may be called from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/AddressShares.h"
#include "net/Connection.h"
#include "net/ConnectionSlots.h"
#include "net/IoBackend.h"
#include "net/ProxyTrust.h"
#include "net/RequestSession.h"
#include "net/SocketEnv.h"
#include "net/Sockets.h"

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
  // With `proxyProtocol`, the server stands behind a load balancer: every
  // connection must begin with a PROXY header (version 1 or 2), read on the
  // connection's thread before the first handler run
  // (Connection::ReadProxyHeader); the client address it carries names the
  // connection. A connection without a valid header is closed without a
  // word. Without it, a connection's bytes are all its own.
  explicit TcpServer(SocketEnv& env = SocketEnv::Default(), size_t maxConnections = kDefaultMaxConnections,
                     bool proxyProtocol = false)
      : env_(env), maxConnections_(maxConnections), proxyProtocol_(proxyProtocol) {}
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // As the Start below with a handler that serves one request of a session
  // per run, each run's session from `sessions`.
  void Start(const std::string& address, uint16_t port, SessionFactory sessions) {
    Start(address, port, SessionHandler(std::move(sessions)));
  }
  void Start(UniqueSocket listener, SessionFactory sessions) {
    Start(std::move(listener), SessionHandler(std::move(sessions)));
  }
  // The server runs every connection on a thread of its own: asked for a
  // number of event loops, it has none to set (see LoopServer).
  void SetLoops(size_t) {}
  // Nor an I/O backend to choose: blocking calls on each connection's thread.
  void SetIo(IoBackend) {}
  std::string IoText() const { return "a thread per connection"; }
  const std::string& IoFallback() const { return noFallback_; }
  // Connections are bounded by maxConnections alone: the host this runtime
  // serves on gives sockets no per-process descriptor limit.
  void ShareSlots(ConnectionSlots*) {}
  // Nor are its connections' buffers charged to a request memory budget:
  // only the requests' reservations count (a thread per connection costs
  // more than its buffers, and maxConnections bounds both).
  void SetMemoryBudget(RequestMemoryBudget*) {}
  // Told of every connection closed unserved (see RefusalHook). Before Start.
  void SetRefusalHook(RefusalHook hook) { refusalHook_ = std::move(hook); }

  // Binds, listens and starts accepting. Throws idx::Error "Could not bind
  // socket. Address and port are already in use." whatever the reason the
  // address and port cannot be bound, and "Cannot start the accepting
  // thread: <reason>" when no thread can be had. Port 0 picks a free port
  // (see Port()).
  void Start(const std::string& address, uint16_t port, Handler handler);

  // Serves on `listener`, a TCP socket (IPv4 or IPv6) already bound and
  // listening, as the service manager hands one over; it is made
  // non-blocking and close-on-exec, and closed when the server stops.
  // Clients on IPv6 are named as net/ProxyHeader.h describes. Throws
  // idx::Error "The socket handed over is not a listening TCP socket" for any
  // other descriptor, and as the other Start when no thread can be had.
  void Start(UniqueSocket listener, Handler handler);

  // Stops accepting, closes every live connection at once and returns when
  // every connection thread has ended. `whileWaiting` (if given) is called
  // repeatedly on the calling thread until then, so it can keep serving work
  // that connection threads wait for. Safe to call when not started, and
  // during a drain (it cuts the drain short).
  void Stop(const std::function<void()>& whileWaiting = {});

  // The start of a graceful stop; returns at once. Listening ends: the
  // connections the system has already queued are accepted and served, the
  // listening socket is closed after them. A connection inside a request
  // (its first byte has arrived) is let finish it, reply included, and so
  // is a next request whose bytes are already here; a connection idle
  // between requests is closed now, and every other one as soon as it falls
  // idle. A new connection that has not sent a byte yet is let begin its
  // first request within NewConnectionGrace of its accept (its client has
  // only just connected, and its request may be on the way); past that it
  // counts as idle. Nothing is sent on a closed connection. Does nothing
  // when not started or already draining.
  void BeginDrain();

  // A graceful stop: BeginDrain (unless begun), then waits until every
  // connection has ended or `deadline` has passed, and then stops as Stop
  // does: a request still in progress fails its read and its connection is
  // closed without a reply. Returns when every connection thread has ended;
  // `whileWaiting` as for Stop. Safe to call when not started.
  void Drain(std::chrono::steady_clock::time_point deadline, const std::function<void()>& whileWaiting = {});

  // How long after its accept a silent new connection counts as about to
  // send its first request, rather than idle, for a drain (see BeginDrain).
  static constexpr std::chrono::milliseconds kDefaultNewConnectionGrace{2000};
  // Controlling thread, not during a drain.
  void SetNewConnectionGrace(std::chrono::milliseconds grace) { newConnectionGrace_ = grace; }

  // Every connection's timeouts (see ConnectionTimeouts; none by default).
  // Controlling thread, before Start.
  void SetTimeouts(const ConnectionTimeouts& timeouts) { timeouts_ = timeouts; }
  // The most connections one client address may hold at once (0: no limit),
  // so that one address cannot take every connection: past it, a new
  // connection from that address is closed at once, without a word. The
  // address is the connection's own, or with the PROXY protocol the one its
  // header carries (counted once the header is read). Controlling thread,
  // before Start.
  void SetMaxConnectionsPerAddress(size_t max) { maxPerAddress_ = max; }
  // As LoopServer's: a PROXY header from the peers in `trust` only. Before Start.
  void SetProxyTrust(ProxyTrust trust) { proxyTrust_ = std::move(trust); }
  // LoopServer's reserve past maxConnections (for the metrics endpoint's
  // health checks) is not kept here: this runtime serves no such endpoint
  // (the builds that use it have no metrics), so the call changes nothing.
  // It is there so that one configuration serves both runtimes.
  void SetReserve(size_t /*extra*/, std::chrono::milliseconds /*deadline*/) {}

  bool Listening() const { return listening_.load(); }
  uint16_t Port() const { return port_.load(); }
  size_t LiveConnections() const;

 private:
  static Handler SessionHandler(SessionFactory sessions) {
    return [sessions = std::move(sessions)](Connection& c) {
      const std::unique_ptr<RequestSession> session = sessions(c.PeerAddress());
      c.Serve(*session);
      // Its reply has gone out; the close comes as after a failed run.
      if (session->CloseAfterReply()) throw idx::Error("the session closes the connection");
    };
  }

  struct Entry {
    TcpServer* server = nullptr;
    std::string countedAddress;  // the address its share is counted under, if any
    bool proxyHeader = false;    // begins with a PROXY header (SetProxyTrust)
    std::unique_ptr<Connection> connection;
    pthread_t thread{};
    std::list<Entry>::iterator self;  // where the entry is, in entries_ or finished_
  };

  // Takes over the listening socket and starts the accepting thread.
  void StartAccepting(UniqueSocket listener, sockets::Waker wake, Handler handler);
  static void* AcceptMain(void* arg);
  void AcceptLoop();
  // Accepts one connection and serves it; false, errno set, when the accept
  // failed.
  bool AcceptOne();
  // Accepts until the queue is empty (or an accept fails), serving each,
  // then closes the listening socket.
  void AcceptQueued();
  // Ends the accepting thread and closes the listening socket; with
  // `takeQueued` the thread first takes the connections already queued.
  void StopAccepting(bool takeQueued);
  void Spawn(UniqueSocket socket, std::string peer);
  // Joins the threads that have ended since the last call: as many steps as
  // there are such threads, however many connections are live.
  void ReapFinished();
  static void* ConnectionMain(void* arg);
  void Serve(Entry& entry);
  // Between runs: whether the connection goes on to another run.
  bool NextRun(Connection& connection) const;
  // Counts a connection from `address` against the per-address limit;
  // false (nothing counted) when the address already holds its share.
  bool TakeAddressShare(const std::string& address);
  void ReturnAddressShare(const std::string& address);

  // Interrupts every idle connection, and every new one past its grace.
  // REQUIRES: mu_ held.
  void CloseIdle();

  SocketEnv& env_;
  const size_t maxConnections_;
  const bool proxyProtocol_;
  ProxyTrust proxyTrust_;                                                      // set before Start
  RefusalHook refusalHook_;                                                    // set before Start
  std::chrono::milliseconds newConnectionGrace_ = kDefaultNewConnectionGrace;  // controlling thread
  ConnectionTimeouts timeouts_;                                                // set before Start
  size_t maxPerAddress_ = 0;                                                   // set before Start
  Handler handler_;
  UniqueSocket listen_;
  sockets::Waker wake_;  // ends the accepting thread's wait
  pthread_t acceptor_{};
  bool running_ = false;  // controlling thread only: from Start until a stop has ended
  std::atomic<bool> listening_{false};
  // Set by BeginDrain before it sweeps idle connections; a connection
  // thread that finds its connection idle while this is set ends it.
  std::atomic<bool> draining_{false};
  std::atomic<bool> acceptQueued_{false};  // the accepting thread's last task: take the queue
  std::atomic<uint16_t> port_{0};

  mutable std::mutex mu_;
  std::condition_variable finishedCv_;
  // A connection's entry is in entries_ while its thread serves it, then in
  // finished_ until the thread is joined; a thread moves its own entry.
  std::list<Entry> entries_;   // guarded by mu_
  std::list<Entry> finished_;  // guarded by mu_
  size_t live_ = 0;            // guarded by mu_: entries_.size()
  // Connections each client address holds, for maxPerAddress_.
  AddressShares perAddress_;  // guarded by mu_
  const std::string noFallback_;
};

}  // namespace net
