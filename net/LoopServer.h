// LoopServer: listens on one IPv4 address and port, or on a listening
// socket handed over by the service manager, and serves every accepted
// connection from one of a few event loops, each a thread of its own that
// owns its connections: a connection's bytes are parsed as they arrive by a
// RequestSession of its own (see net/RequestSession.h), and nothing a
// client does (sending slowly, sending nothing, reading nothing) holds up
// any other connection.
// It is the TcpServer's twin with one difference: no thread per connection.
// Limits, the PROXY protocol, timeouts and both ways of stopping behave as
// TcpServer documents them; what differs is said below.
//  - A connection's replies are sent as its requests complete; while a
//    reply is still going out, the connection's further bytes are not read,
//    so a client that sends and never reads holds at most one read's worth
//    of requests and their replies.
//  - A client that closes its side after its request still gets the reply.
//  - A session may answer a request later (RequestSession::AllowLaterAnswers):
//    its connection then reads and parses nothing more, and no timeout but
//    a reserve connection's runs, until the session's answer resumes it on
//    its loop; a connection closed meanwhile (a stop, a drain's deadline)
//    is not touched by that answer. A drain waits for it, as for any
//    request begun, until its deadline.
//  - A connection's buffers are charged to the request memory budget of the
//    service it serves (SetMemoryBudget), beyond kFreeBufferBytes, and to
//    its client's address share where per-address limits apply: one that
//    cannot have more is closed as a refused request is.
// Thread safety: Start, Stop, BeginDrain, Drain and the setters are called
// by one controlling thread (the main thread); sessions run on the loops'
// threads; Port, Listening and LiveConnections may be called from any
// thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/AddressShares.h"
#include "net/Connection.h"
#include "net/ConnectionSlots.h"
#include "net/IoBackend.h"
#include "net/ProxyTrust.h"
#include "net/RequestMemoryBudget.h"
#include "net/RequestSession.h"
#include "net/SocketEnv.h"

namespace net {

class LoopServer {
 public:
  static constexpr size_t kDefaultMaxConnections = 10000;
  static constexpr std::chrono::milliseconds kDefaultNewConnectionGrace{2000};
  // After a failed accept the listener rests this long, doubling while the
  // failures go on, up to the longest pause.
  static constexpr int kFirstAcceptPauseMs = 10;
  static constexpr int kLongestAcceptPauseMs = 250;
  // Bytes read from a socket at once.
  static constexpr size_t kReadBytes = 65536;
  // A connection parses no further request while this much of its replies
  // waits to be sent.
  static constexpr size_t kOutputHighWater = 256 * 1024;
  // What a connection's buffers may hold before they are charged to the
  // budget: a line or a small reply costs no lock and no shared counter.
  static constexpr size_t kFreeBufferBytes = 4096;

  // As TcpServer's: sockets go through `env`, which must outlive the server.
  explicit LoopServer(SocketEnv& env = SocketEnv::Default(), size_t maxConnections = kDefaultMaxConnections,
                      bool proxyProtocol = false);
  ~LoopServer();
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  // The event loops to serve from (0: one per processor). Before Start.
  void SetLoops(size_t loops) { loops_ = loops; }
  // How the loops hear of their sockets (net/IoBackend.h). Before Start.
  void SetIo(IoBackend io) { io_ = io; }
  void SetTimeouts(const ConnectionTimeouts& timeouts) { timeouts_ = timeouts; }
  void SetMaxConnectionsPerAddress(size_t max) { maxPerAddress_ = max; }
  void SetNewConnectionGrace(std::chrono::milliseconds grace) { newConnectionGrace_ = grace; }
  // When maxConnections are held, up to `extra` more are taken, each closed
  // after its first reply and at the latest `deadline` after its accept,
  // and, where per-address limits apply, each only from an address that
  // holds no other connection of the server: a short request (a health
  // check) still gets through while others hold every ordinary slot, and a
  // client cannot keep a reserve slot without opening it anew every
  // `deadline`. A reserve connection is counted, limited and refused as the
  // others are ("max_connections" once the reserve is full too). Before
  // Start.
  // Connections from peers in `trust` must begin with a PROXY header, whose
  // client address then names the client; other peers' connections are
  // served as their own address (their header, if any, is no request).
  // Without it, every connection does when the server was made with
  // `proxyProtocol`, and none otherwise. Before Start.
  void SetProxyTrust(ProxyTrust trust) { proxyTrust_ = std::move(trust); }
  void SetReserve(size_t extra, std::chrono::milliseconds deadline) {
    reserve_ = extra;
    reserveDeadline_ = deadline;
  }
  // Every connection also takes a slot of `slots` (shared with other
  // servers; it must outlive this one): when none is left, a new connection
  // is closed at once, as past maxConnections. Before Start.
  void ShareSlots(ConnectionSlots* pool) { slots_ = pool; }
  // Told of every connection closed unserved (see RefusalHook), and of
  // those closed because their buffers could not be charged to the budget
  // ("request_memory"). Before Start.
  void SetRefusalHook(RefusalHook hook) { refusalHook_ = std::move(hook); }
  // The connections' buffers are charged to `budget` (the served service's;
  // it must outlive the server), each against the share of the address its
  // connection is counted under, if any (SetMaxConnectionsPerAddress).
  // None: nothing is charged. Before Start.
  void SetMemoryBudget(RequestMemoryBudget* budget) { memory_ = budget; }

  // The loops' backend once started: epoll or io_uring.
  IoBackend Io() const { return ioInUse_; }
  // How the server serves its connections, for the start-up lines: "event
  // loops on io_uring".
  std::string IoText() const;
  // Why io_uring was asked for (or left to kAuto) and epoll serves instead,
  // as "Cannot set up an io_uring ring: Operation not permitted"; empty when
  // nothing fell back. After Start.
  const std::string& IoFallback() const { return ioFallback_; }

  // As TcpServer::Start; every connection gets a session from `sessions`
  // (once its PROXY header, if any, has named the client), called on the
  // loop that serves it. Throws idx::Error as TcpServer::Start does, and
  // "Cannot start an event loop: <reason>" when a loop cannot be had.
  void Start(const std::string& address, uint16_t port, SessionFactory sessions);
  void Start(UniqueSocket listener, SessionFactory sessions);

  // As TcpServer's: closes every connection at once, then ends the loops.
  void Stop(const std::function<void()>& whileWaiting = {});
  void BeginDrain();
  void Drain(std::chrono::steady_clock::time_point deadline, const std::function<void()>& whileWaiting = {});

  bool Listening() const { return listening_.load(); }
  uint16_t Port() const { return port_.load(); }
  size_t LiveConnections() const { return live_.load(); }

 private:
  class Loop;
  class Conn;
  class Acceptor;
  struct Doorbell;

  void StartLoops(UniqueSocket listener, SessionFactory sessions);
  // Makes `count` loops on `backend`. Throws RingUnavailable as EventLoop.
  void MakeLoops(size_t count, IoBackend backend);
  // Admits an accepted connection (the limits), hands it to a loop.
  void Admit(UniqueSocket socket, std::string peer);
  // Per-address shares, as TcpServer counts them; a reserve connection's
  // address may hold no other.
  bool TakeAddressShare(const std::string& address, bool reserved);
  void ReturnAddressShare(const std::string& address);
  // A connection has ended: its count and slot are free again.
  void Released(bool reserved);
  // Tells the refusal hook, if any. Any of the server's threads.
  void Refused(const char* reason);
  // Ends and joins every loop thread, `whileWaiting` called meanwhile.
  void JoinLoops(const std::function<void()>& whileWaiting);

  SocketEnv& env_;
  const size_t maxConnections_;
  const bool proxyProtocol_;
  RefusalHook refusalHook_;                                                    // set before Start
  size_t loops_ = 0;                                                           // before Start
  IoBackend io_ = IoBackend::kAuto;                                            // before Start
  IoBackend ioInUse_ = IoBackend::kEpoll;                                      // set by Start
  std::string ioFallback_;                                                     // set by Start
  ConnectionTimeouts timeouts_;                                                // before Start
  size_t maxPerAddress_ = 0;                                                   // before Start
  std::chrono::milliseconds newConnectionGrace_ = kDefaultNewConnectionGrace;  // before Start
  ConnectionSlots* slots_ = nullptr;                                           // before Start
  size_t reserve_ = 0;                                                         // before Start
  ProxyTrust proxyTrust_;                                                      // before Start
  std::chrono::milliseconds reserveDeadline_{0};                               // before Start
  RequestMemoryBudget* memory_ = nullptr;                                      // before Start
  SessionFactory sessions_;  // set before the loops start, then only read

  std::vector<std::unique_ptr<Loop>> loopList_;  // controlling thread; the loops themselves read it
  std::unique_ptr<Acceptor> acceptor_;           // lives on the first loop
  std::atomic<size_t> nextLoop_{0};              // round robin over the loops
  bool running_ = false;                         // controlling thread
  std::atomic<bool> listening_{false};
  std::atomic<bool> draining_{false};
  std::atomic<bool> accepting_{false};  // the listening socket is open
  std::atomic<uint16_t> port_{0};
  std::atomic<size_t> live_{0};         // every connection, the reserve's included
  std::atomic<size_t> reserveLive_{0};  // those in the reserve; taken off before live_
  std::atomic<size_t> runningLoops_{0};

  std::mutex sharesMu_;
  AddressShares perAddress_;  // guarded by sharesMu_
};

}  // namespace net
