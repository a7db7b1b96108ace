#include "net/LoopServer.h"

#include <errno.h>
#include <sys/epoll.h>

#include <algorithm>
#include <list>
#include <optional>
#include <thread>

#include "base/Error.h"
#include "net/EventLoop.h"
#include "net/Listener.h"
#include "net/ProxyHeader.h"
#include "net/Sockets.h"

namespace net {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a stop that waits for the loops calls its whileWaiting.
constexpr milliseconds kWaitSlice{5};
// How often a draining loop looks for new connections whose grace is over.
constexpr milliseconds kDrainTick{50};
// Accepts in one turn before the loop serves its connections again.
constexpr int kAcceptsPerTurn = 64;
// Reply memory a connection keeps between requests (more is given back).
constexpr size_t kKeptOutputBytes = 4096;

// How often a loop looks for connections that overstayed a timeout: often
// enough that none overstays by more than an eighth of the shortest.
milliseconds TickFor(const ConnectionTimeouts& t, milliseconds reserveDeadline) {
  milliseconds shortest{0};
  for (const milliseconds limit : {t.idle, t.request, t.send, reserveDeadline}) {
    if (limit.count() > 0 && (shortest.count() == 0 || limit < shortest)) shortest = limit;
  }
  if (shortest.count() == 0) return milliseconds(1000);
  return std::clamp(shortest / 8, milliseconds(5), milliseconds(1000));
}

bool Overstayed(SteadyClock::time_point since, milliseconds limit, SteadyClock::time_point now) {
  return limit.count() > 0 && now - since >= limit;
}

}  // namespace

// Where a session's later answer rings its connection's loop (see
// RequestSession::AllowLaterAnswers): a resume function holds the doorbell,
// not the loop, so that one called after the loop has ended, or after the
// server has gone, reaches nothing.
struct LoopServer::Doorbell {
  std::mutex mu;
  Loop* loop = nullptr;        // guarded by mu: null once the loop has ended
  std::vector<uint64_t> rung;  // guarded by mu: connections to resume, by id

  // Any thread: the connection `id` of the loop, if it is still there, is
  // to be resumed on the loop's thread.
  void Ring(uint64_t id);
};

// One event loop: its thread, its connections and the ones handed to it.
class LoopServer::Loop {
 public:
  Loop(LoopServer& owner, IoBackend backend)
      : server(owner),
        events(backend, owner.env_),
        bell(std::make_shared<Doorbell>()),
        tick_(TickFor(owner.timeouts_, owner.reserveDeadline_)) {
    bell->loop = this;
  }

  static void* ThreadMain(void* arg) {
    static_cast<Loop*>(arg)->Main();
    return nullptr;
  }

  // Any thread: the connection is adopted on the loop's thread.
  void Hand(UniqueSocket socket, std::string peer, std::string counted, bool reserved, bool proxyHeader);
  // Loop thread.
  void Adopt(UniqueSocket socket, std::string peer, std::string counted, bool reserved, bool proxyHeader);
  void SweepForDrain();
  // Closes the connections handed to the loop after it ended (the first
  // loop may accept while the others stop). Once every loop has ended.
  void DropIncoming();
  void Bury(std::list<Conn>::iterator conn) { dead_.push_back(conn); }
  // Loop thread: the connection `id` waits for its session's later answer
  // (Await), or no longer does (Forget).
  void AwaitAnswer(uint64_t id, Conn* conn) { pending_.emplace(id, conn); }
  void ForgetAnswer(uint64_t id) { pending_.erase(id); }
  // Loop thread: resumes the connections whose doorbell rang.
  void TakeRung();
  uint64_t NextId() { return ++lastId_; }

  LoopServer& server;
  EventLoop events;
  const std::shared_ptr<Doorbell> bell;
  Acceptor* acceptor = nullptr;  // on the first loop only
  const std::unique_ptr<char[]> scratch = std::make_unique_for_overwrite<char[]>(kReadBytes);
  pthread_t thread{};

 private:
  struct Incoming {
    UniqueSocket socket;
    std::string peer;
    std::string counted;
    bool reserved;
    bool proxyHeader;
  };

  void Main();
  int AfterTurn();
  void TakeIncoming();
  void FreeDead();

  const milliseconds tick_;
  SteadyClock::time_point nextTick_ = SteadyClock::now();
  uint64_t lastId_ = 0;                          // loop thread
  std::unordered_map<uint64_t, Conn*> pending_;  // loop thread: awaiting a later answer, by id
  std::list<Conn> conns_;                        // loop thread
  std::vector<std::list<Conn>::iterator> dead_;  // loop thread: closed, freed after the turn
  std::mutex incomingMu_;
  std::vector<Incoming> incoming_;  // guarded by incomingMu_
};

// One connection, owned by its loop. Where the loop receives and sends for
// it (a stream: EventLoop::StreamIo), one receive is in flight while the
// connection waits for bytes and one send while a reply goes out, never
// both; elsewhere it is watched for readiness and calls the socket itself.
class LoopServer::Conn final : public EventLoop::Watcher, public EventLoop::StreamWatcher {
 public:
  Conn(Loop& loop, UniqueSocket socket, std::string peer, std::string counted, bool reserved,
       bool proxyHeader)
      : loop_(loop),
        server_(loop.server),
        id_(loop.NextId()),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        counted_(std::move(counted)),
        reserved_(reserved),
        proxyHeader_(proxyHeader) {}

  // Starts watching; without the PROXY protocol the session starts now.
  void Begin(std::list<Conn>::iterator self) {
    self_ = self;
    if (!proxyHeader_ && !StartSession()) return;
    stream_ = loop_.events.StreamIo() && server_.env_.HostSocketCalls();
    try {
      if (stream_) {
        loop_.events.OpenStream(socket_.Get(), this);
        loop_.events.Receive(socket_.Get());
        receiving_ = true;
      } else {
        Watch(EPOLLIN);
        if (closed_) return;
      }
    } catch (const idx::Error&) {
      Close();
    }
  }

  void OnReceived(const char* data, int result) override {
    receiving_ = false;
    if (closed_) return;
    if (result == -ECANCELED && retiring_) {
      Close();
      return;
    }
    retiring_ = false;  // bytes came before the cancel: they are served
    if (result < 0) {
      if (result == -ENOBUFS || result == -EINTR || result == -EAGAIN) {
        Await();
      } else {
        Close();
      }
      return;
    }
    if (result == 0) {
      PeerClosed();
      return;
    }
    input_.Append(data, static_cast<size_t>(result));
    Received();
  }

  void OnSent(int result) override {
    sendInFlight_ = false;
    if (closed_) return;
    if (result < 0) {
      if (result == -EINTR || result == -EAGAIN) {
        Await();
      } else {
        Close();
      }
      return;
    }
    sent_ += static_cast<size_t>(result);
    sendSince_ = SteadyClock::now();
    if (!Sending()) SentAll();
    Pump(false);
  }

  void OnReady(uint32_t events) override {
    if (closed_) return;
    if (pending_ && !Sending()) return;  // unwatched by now (Await)
    if ((events & EPOLLOUT) != 0 || ((events & (EPOLLHUP | EPOLLERR)) != 0 && Sending())) {
      Pump(false);
      return;
    }
    Read();
  }

  // The timeouts, and a drain's closing of what is idle.
  void Tick(SteadyClock::time_point now) {
    if (closed_) return;
    // A reserve connection's whole life, whatever it is doing.
    if (reserved_ && Overstayed(accepted_, server_.reserveDeadline_, now)) {
      Close();
      return;
    }
    const ConnectionTimeouts& t = server_.timeouts_;
    if (Sending()) {
      if (Overstayed(sendSince_, t.send, now)) Close();
      return;
    }
    // The whole request has arrived: the wait for its answer is the
    // server's, not the client's, and a drain lets it end.
    if (pending_) return;
    if (phase_ == kInRequest) {
      if (Overstayed(since_, t.request, now)) Close();
      return;
    }
    // Bytes already on the socket begin a request: the next wait sees them.
    if (server_.draining_.load() && (phase_ == kIdle || now - accepted_ >= server_.newConnectionGrace_)) {
      Retire();
      return;
    }
    if (Overstayed(since_, t.idle, now)) Retire();
  }

  // The session's later answer is ready (its doorbell rang). Loop thread.
  void Resumed() {
    if (closed_ || !pending_) return;
    pending_ = false;
    ParseStatus status;
    try {
      status = session_->Resume(output_);
    } catch (...) {
      status = ParseStatus::kInvalid;
    }
    if (status == ParseStatus::kPending) {
      AwaitAnswer();
      return;
    }
    // Refused: the replies before it go out, then the close.
    if (status == ParseStatus::kInvalid) refused_ = true;
    Pump(status == ParseStatus::kDone && Answered());
  }

  // Without a word: the session and the bytes go with the connection.
  void Close() {
    if (closed_) return;
    closed_ = true;
    // The session goes first, with whatever it holds (an unfinished upload's
    // temporary file above all): by the time the client sees the close,
    // nothing of the request is left.
    // A later answer still to come finds the connection gone.
    if (pending_) loop_.ForgetAnswer(id_);
    pending_ = false;
    session_.reset();
    charge_.reset();
    if (stream_) {
      loop_.events.CloseStream(socket_.Get());
    } else if (watched_) {
      loop_.events.Forget(socket_.Get());
    }
    socket_.Reset();
    if (!counted_.empty()) server_.ReturnAddressShare(counted_);
    server_.Released(reserved_);
    loop_.Bury(self_);
  }

 private:
  enum Phase : uint8_t { kNew, kIdle, kInRequest };

  bool Sending() const { return sent_ < output_.size(); }

  // Closes a connection that waits for its next request (idle, or new past
  // its grace), unless that request has begun after all. The socket is
  // looked at without reading; a stream's receive in flight may have taken
  // the bytes already, so it is cancelled instead, and the connection
  // closes when the cancel ends it (OnReceived), or serves what came first.
  void Retire() {
    if (!stream_ || !receiving_) {
      if (!BytesWaiting()) Close();
      return;
    }
    if (retiring_) return;
    retiring_ = true;
    try {
      loop_.events.CancelReceive(socket_.Get());
    } catch (const idx::Error&) {
      Close();
    }
  }

  // Bytes (or the client's close) wait on the socket, not read yet: a
  // request that has begun, though the loop has not seen it. Not for a
  // stream with a receive in flight (see Retire).
  bool BytesWaiting() {
    char c;
    return sockets::PeekWithoutWaiting(server_.env_, socket_.Get(), &c) >= 0;
  }

  bool StartSession() {
    try {
      session_ = server_.sessions_(peer_);
      session_->AllowLaterAnswers([bell = loop_.bell, id = id_] { bell->Ring(id); });
      return true;
    } catch (...) {
      Close();
      return false;
    }
  }

  void Read() {
    ssize_t r;
    if (input_.Capacity() == 0) {
      // A connection between requests holds no input memory: its bytes land
      // in the loop's buffer and only what arrived is kept.
      r = server_.env_.Recv(socket_.Get(), loop_.scratch.get(), kReadBytes, 0);
      if (r > 0) input_.Append(loop_.scratch.get(), static_cast<size_t>(r));
    } else {
      input_.EnsureWritable(Connection::kReadChunk);
      r = server_.env_.Recv(socket_.Get(), input_.BeginWrite(), input_.WritableBytes(), 0);
      if (r > 0) input_.HasWritten(static_cast<size_t>(r));
    }
    if (r < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) Close();
      return;
    }
    if (r == 0) {
      PeerClosed();
      return;
    }
    Received();
  }

  // Bytes have been added to the input buffer.
  void Received() {
    if (phase_ != kInRequest) {
      phase_ = kInRequest;
      since_ = SteadyClock::now();
    }
    Pump(true);
  }

  // Parses what is buffered, sends what is answered, and settles what the
  // connection waits for next.
  void Pump(bool parse) {
    for (;;) {
      if (parse && !Parse()) return;
      if (!Send()) return;
      // Requests held back while replies went out go on once they are sent.
      parse = heldBack_ && !Sending() && !refused_;
      if (!parse) break;
    }
    if (!Sending() && !pending_) {
      if (peerClosed_ || refused_ || (phase_ == kIdle && server_.draining_.load() && !BytesWaiting())) {
        Close();
        return;
      }
    }
    if (!ChargeBuffers()) return;
    Await();
  }

  // What the connection waits for next: its reply to go out, else bytes.
  // While a later answer is awaited, nothing: the socket is not even
  // watched, so that a client's close or reset is seen once it is resumed.
  void Await() {
    if (!stream_) {
      if (pending_ && !Sending()) {
        Unwatch();
      } else {
        Watch(Sending() ? EPOLLOUT : EPOLLIN);
      }
      return;
    }
    try {
      if (Sending()) {
        if (!sendInFlight_) {
          loop_.events.Send(socket_.Get(), output_.data() + sent_, output_.size() - sent_);
          sendInFlight_ = true;
          sendSince_ = SteadyClock::now();
        }
      } else if (!receiving_ && !peerClosed_ && !pending_) {
        loop_.events.Receive(socket_.Get());
        receiving_ = true;
      }
    } catch (const idx::Error&) {
      Close();
    }
  }

  // Charges the budget, if any, with what the buffers hold beyond
  // kFreeBufferBytes, against the share of the address the connection is
  // counted under. False when that cannot be had: the connection is then
  // closed, as a refused request is, and the others keep what they hold.
  bool ChargeBuffers() {
    RequestMemoryBudget* const budget = server_.memory_;
    if (budget == nullptr) return true;
    const size_t holds = input_.Capacity() + output_.capacity();
    const size_t owed = holds > kFreeBufferBytes ? holds - kFreeBufferBytes : 0;
    // Charged before a PROXY header named the client: its share from now on.
    if (charge_ && charge_->Address() != counted_) charge_.reset();
    if (!charge_) {
      if (owed == 0) return true;
      charge_.emplace(*budget, counted_);
    }
    if (charge_->HoldExactly(owed)) return true;
    server_.Refused("request_memory");
    Close();
    return false;
  }

  // False when the connection was closed.
  bool Parse() {
    if (!session_) {
      ProxyHeader header;
      switch (ParseProxyHeader(input_.View(), header)) {
        case ProxyParse::kNeedMore:
          return true;
        case ProxyParse::kInvalid:
          server_.Refused("proxy_header");
          Close();
          return false;
        case ProxyParse::kDone:
          break;
      }
      input_.Retrieve(header.length);
      if (!header.local) peer_ = header.clientAddress;
      if (server_.maxPerAddress_ != 0) {
        // Counted under the peer until now; from now on under the client.
        if (!counted_.empty()) server_.ReturnAddressShare(counted_);
        counted_.clear();
        if (!server_.TakeAddressShare(peer_, reserved_)) {
          server_.Refused("per_address");
          Close();
          return false;
        }
        counted_ = peer_;
      }
      if (!StartSession()) return false;
    }
    heldBack_ = false;
    while (phase_ == kInRequest && !pending_) {
      if (output_.size() - sent_ >= kOutputHighWater) {
        heldBack_ = true;
        break;
      }
      ParseStatus status;
      try {
        status = session_->Feed(input_, output_);
      } catch (...) {
        status = ParseStatus::kInvalid;
      }
      if (status == ParseStatus::kInvalid) {
        // The replies to the requests before it still go out, as they would
        // have had the refused request come later; nothing more is read.
        refused_ = true;
        return true;
      }
      if (status == ParseStatus::kNeedMore) break;
      if (status == ParseStatus::kPending) {
        AwaitAnswer();
        break;
      }
      if (!Answered()) return true;
    }
    if (phase_ != kInRequest) input_.ShrinkIfIdle(0);
    return true;
  }

  // A request has been answered: false when the connection is to close once
  // its replies are out.
  bool Answered() {
    if (session_->CloseAfterReply() || reserved_) {
      refused_ = true;  // the replies go out, then the close
      return false;
    }
    since_ = SteadyClock::now();
    // Bytes after the request begin the next one.
    if (input_.ReadableBytes() == 0) phase_ = kIdle;
    return true;
  }

  // The session answers later: the connection parses and reads nothing
  // until it is resumed (Resumed).
  void AwaitAnswer() {
    pending_ = true;
    loop_.AwaitAnswer(id_, this);
  }

  // Sends what the socket takes now. False when the connection was closed.
  // A stream's replies go out through Await.
  bool Send() {
    if (stream_ || !Sending()) return true;
    const SteadyClock::time_point now = SteadyClock::now();
    if (interest_ != EPOLLOUT) sendSince_ = now;  // a reply starts out
    while (Sending()) {
      const ssize_t w = server_.env_.Send(socket_.Get(), output_.data() + sent_, output_.size() - sent_,
                                          sockets::kNoSignal);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        Close();
        return false;
      }
      sent_ += static_cast<size_t>(w);
      sendSince_ = now;
    }
    SentAll();
    return true;
  }

  void SentAll() {
    output_.clear();
    sent_ = 0;
    if (output_.capacity() > kKeptOutputBytes) std::string().swap(output_);
  }

  void PeerClosed() {
    peerClosed_ = true;
    if (phase_ == kInRequest) {
      // A block read until the close ends here; anything else was cut short.
      if (!session_) {
        Close();
        return;
      }
      ParseStatus status;
      try {
        status = session_->Finish(output_);
      } catch (...) {
        status = ParseStatus::kInvalid;
      }
      if (status == ParseStatus::kInvalid || status == ParseStatus::kNeedMore) {
        Close();
        return;
      }
      if (status == ParseStatus::kPending) {
        AwaitAnswer();  // resumed, it is answered as any request, then closed
      } else {
        phase_ = kIdle;
      }
    }
    Pump(false);
  }

  void Watch(uint32_t events) {
    if (watched_ && events == interest_) return;
    try {
      if (watched_) {
        loop_.events.Change(socket_.Get(), events, this);
      } else {
        loop_.events.Watch(socket_.Get(), events, this);
        watched_ = true;
      }
      interest_ = events;
    } catch (const idx::Error&) {
      Close();
    }
  }

  void Unwatch() {
    if (!watched_) return;
    loop_.events.Forget(socket_.Get());
    watched_ = false;
    interest_ = 0;
  }

  Loop& loop_;
  LoopServer& server_;
  const uint64_t id_;  // unique on its loop: how a later answer finds it
  UniqueSocket socket_;
  std::string peer_;
  std::string counted_;     // the address its share is counted under, if any
  const bool reserved_;     // in the server's reserve (SetReserve)
  const bool proxyHeader_;  // begins with a PROXY header (SetProxyTrust)
  std::unique_ptr<RequestSession> session_;
  Buffer input_;
  std::string output_;  // replies not yet sent, from sent_ on
  size_t sent_ = 0;
  Phase phase_ = kNew;
  bool peerClosed_ = false;
  bool closed_ = false;
  bool stream_ = false;        // the loop receives and sends for it
  bool receiving_ = false;     // stream: a receive is in flight
  bool sendInFlight_ = false;  // stream: a send is in flight (output_ stays as it is)
  bool retiring_ = false;      // stream: its receive is being cancelled to close it
  bool refused_ = false;       // a request was refused: the replies before it go out, then the close
  bool heldBack_ = false;      // a request's bytes wait until the replies before it are sent
  bool pending_ = false;       // a request's answer comes later: nothing more is parsed or read
  bool watched_ = false;       // not a stream: the loop watches the socket
  uint32_t interest_ = 0;
  const SteadyClock::time_point accepted_ = SteadyClock::now();
  SteadyClock::time_point since_ = accepted_;      // the phase's start
  SteadyClock::time_point sendSince_ = accepted_;  // the last progress of a reply
  std::list<Conn>::iterator self_;
  // What the buffers hold of the budget, from their first charge on.
  std::optional<RequestMemoryBudget::Holding> charge_;
};

// The listening socket, watched by the first loop.
class LoopServer::Acceptor final : public EventLoop::Watcher {
 public:
  Acceptor(LoopServer& server, Loop& loop, UniqueSocket listener)
      : server_(server), loop_(loop), listener_(std::move(listener)) {
    loop_.events.Watch(listener_.Get(), EPOLLIN, this);
  }

  void OnReady(uint32_t) override { AcceptSome(kAcceptsPerTurn); }

  // After a pause: listens again once it is over. The longest the loop may
  // wait before calling again (-1: no pause).
  int Resume(SteadyClock::time_point now) {
    if (!paused_) return -1;
    if (now < pausedUntil_) {
      return static_cast<int>(std::chrono::ceil<milliseconds>(pausedUntil_ - now).count());
    }
    paused_ = false;
    loop_.events.Change(listener_.Get(), EPOLLIN, this);
    return -1;
  }

  // A drain's end of listening: the connections the system has queued are
  // taken, then the listening socket is closed at once (a connection that
  // completes its handshake after is reset by the system).
  void Close() {
    if (!listener_.Valid()) return;
    AcceptSome(-1);
    loop_.events.Forget(listener_.Get());
    listener_.Reset();
    paused_ = false;  // nothing left to listen again on
    server_.accepting_ = false;
  }

  // A stop's end of listening, on the loop's thread: the queued connections
  // are not taken. (A ring's poll holds the socket until it is forgotten on
  // the loop's thread: closed later, it would listen on meanwhile.)
  void Abandon() {
    if (!listener_.Valid()) return;
    loop_.events.Forget(listener_.Get());
    listener_.Reset();
    paused_ = false;
    server_.accepting_ = false;
  }

 private:
  // Accepts up to `most` connections (-1: until the queue is empty or an
  // accept fails).
  void AcceptSome(int most) {
    for (int i = 0; most < 0 || i < most; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const SocketFd s =
          server_.env_.Accept(listener_.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK);
      if (s == kNoSocket) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pauseMs_ = 0;
          return;
        }
        // Out of descriptors or memory: the connection stays queued and the
        // listener readable, so accepting again at once would spin. It
        // rests for a pause that doubles while the failures go on.
        pauseMs_ = std::clamp(pauseMs_ * 2, kFirstAcceptPauseMs, kLongestAcceptPauseMs);
        if (most >= 0) {
          paused_ = true;
          pausedUntil_ = SteadyClock::now() + milliseconds(pauseMs_);
          loop_.events.Change(listener_.Get(), 0, this);
        }
        return;
      }
      pauseMs_ = 0;
      server_.Admit(UniqueSocket(s), PeerText(peer));
    }
  }

  LoopServer& server_;
  Loop& loop_;
  UniqueSocket listener_;
  int pauseMs_ = 0;
  bool paused_ = false;
  SteadyClock::time_point pausedUntil_;
};

void LoopServer::Loop::Hand(UniqueSocket socket, std::string peer, std::string counted, bool reserved,
                            bool proxyHeader) {
  bool first = false;
  {
    std::lock_guard lock(incomingMu_);
    first = incoming_.empty();
    incoming_.push_back({std::move(socket), std::move(peer), std::move(counted), reserved, proxyHeader});
  }
  if (first) events.Queue([this] { TakeIncoming(); });
}

void LoopServer::Loop::TakeIncoming() {
  std::vector<Incoming> taken;
  {
    std::lock_guard lock(incomingMu_);
    taken.swap(incoming_);
  }
  for (Incoming& in : taken) {
    Adopt(std::move(in.socket), std::move(in.peer), std::move(in.counted), in.reserved, in.proxyHeader);
  }
}

void LoopServer::Doorbell::Ring(uint64_t id) {
  std::lock_guard lock(mu);
  if (loop == nullptr) return;
  const bool first = rung.empty();
  rung.push_back(id);
  // Queued under the lock: the loop cannot end meanwhile (Main clears
  // `loop` under it first).
  if (first) loop->events.Queue([l = loop] { l->TakeRung(); });
}

void LoopServer::Loop::TakeRung() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(bell->mu);
    ids.swap(bell->rung);
  }
  for (const uint64_t id : ids) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) continue;  // closed meanwhile
    Conn* const conn = it->second;
    pending_.erase(it);
    conn->Resumed();
  }
}

void LoopServer::Loop::Adopt(UniqueSocket socket, std::string peer, std::string counted, bool reserved,
                             bool proxyHeader) {
  conns_.emplace_back(*this, std::move(socket), std::move(peer), std::move(counted), reserved, proxyHeader);
  conns_.back().Begin(std::prev(conns_.end()));
}

void LoopServer::Loop::SweepForDrain() {
  if (acceptor != nullptr) acceptor->Close();
  const SteadyClock::time_point now = SteadyClock::now();
  for (Conn& conn : conns_) conn.Tick(now);
  nextTick_ = now;  // from now on at the drain's pace
}

void LoopServer::Loop::FreeDead() {
  for (const auto& conn : dead_) conns_.erase(conn);
  dead_.clear();
}

int LoopServer::Loop::AfterTurn() {
  FreeDead();
  const SteadyClock::time_point now = SteadyClock::now();
  if (now >= nextTick_) {
    for (Conn& conn : conns_) conn.Tick(now);
    FreeDead();
    nextTick_ = now + (server.draining_.load() ? std::min(tick_, kDrainTick) : tick_);
  }
  int wait = static_cast<int>(std::chrono::ceil<milliseconds>(nextTick_ - now).count());
  if (acceptor != nullptr) {
    const int resume = acceptor->Resume(now);
    if (resume >= 0) wait = std::min(wait, resume);
  }
  return std::max(wait, 0);
}

void LoopServer::Loop::Main() {
  events.Run([this] { return AfterTurn(); });
  {
    // Later answers from now on ring nobody.
    std::lock_guard lock(bell->mu);
    bell->loop = nullptr;
    bell->rung.clear();
  }
  if (acceptor != nullptr) acceptor->Abandon();
  // Stopped: every connection closes at once, those still on their way too.
  for (Conn& conn : conns_) conn.Close();
  FreeDead();
  server.runningLoops_.fetch_sub(1);
}

void LoopServer::Loop::DropIncoming() {
  std::lock_guard lock(incomingMu_);
  for (Incoming& in : incoming_) {
    if (!in.counted.empty()) server.ReturnAddressShare(in.counted);
    server.Released(in.reserved);
  }
  incoming_.clear();
}

LoopServer::LoopServer(SocketEnv& env, size_t maxConnections, bool proxyProtocol)
    : env_(env), maxConnections_(maxConnections), proxyProtocol_(proxyProtocol) {}

LoopServer::~LoopServer() { Stop(); }

void LoopServer::Start(const std::string& address, uint16_t port, SessionFactory sessions) {
  if (running_) return;
  StartLoops(ListenOn(address, port), std::move(sessions));
}

void LoopServer::Start(UniqueSocket listener, SessionFactory sessions) {
  if (running_) return;
  StartLoops(AdoptListener(std::move(listener)), std::move(sessions));
}

void LoopServer::StartLoops(UniqueSocket listener, SessionFactory sessions) {
  const size_t count = loops_ != 0 ? loops_ : std::max(1u, std::thread::hardware_concurrency());
  sessions_ = std::move(sessions);
  draining_ = false;
  const uint16_t port = BoundPort(listener.Get());
  ioFallback_.clear();
  try {
    if (io_ == IoBackend::kEpoll) {
      MakeLoops(count, IoBackend::kEpoll);
    } else {
      try {
        MakeLoops(count, IoBackend::kIoUring);
      } catch (const RingUnavailable& e) {
        // Refused by a system-call filter or the kernel's setting, or not
        // there at all: epoll serves the same connections.
        ioFallback_ = e.what();
        MakeLoops(count, IoBackend::kEpoll);
      }
    }
    acceptor_ = std::make_unique<Acceptor>(*this, *loopList_[0], std::move(listener));
  } catch (...) {
    acceptor_.reset();
    loopList_.clear();
    throw;
  }
  loopList_[0]->acceptor = acceptor_.get();
  for (auto& loop : loopList_) {
    const int rc = env_.CreateThread(&loop->thread, nullptr, &Loop::ThreadMain, loop.get());
    if (rc != 0) {
      // The loops already running end; the others never ran.
      for (auto& started : loopList_) {
        if (started == loop) break;
        started->events.Quit();
      }
      while (loopList_.back() != loop) loopList_.pop_back();
      loopList_.pop_back();
      JoinLoops({});
      acceptor_.reset();
      loopList_.clear();
      throw idx::PosixError("Cannot start the accepting thread", rc);
    }
    runningLoops_.fetch_add(1);
  }
  port_ = port;
  running_ = true;
  listening_ = true;
  accepting_ = true;
}

void LoopServer::MakeLoops(size_t count, IoBackend backend) {
  loopList_.clear();
  for (size_t i = 0; i < count; ++i) loopList_.push_back(std::make_unique<Loop>(*this, backend));
  ioInUse_ = backend;
}

std::string LoopServer::IoText() const { return std::string("event loops on ") + IoBackendName(ioInUse_); }

void LoopServer::JoinLoops(const std::function<void()>& whileWaiting) {
  while (runningLoops_.load() > 0) {
    if (whileWaiting) whileWaiting();
    std::this_thread::sleep_for(kWaitSlice);
  }
  for (auto& loop : loopList_) pthread_join(loop->thread, nullptr);
}

void LoopServer::Stop(const std::function<void()>& whileWaiting) {
  if (!running_) return;
  listening_ = false;
  for (auto& loop : loopList_) loop->events.Quit();
  JoinLoops(whileWaiting);
  for (auto& loop : loopList_) loop->DropIncoming();
  acceptor_.reset();
  loopList_.clear();
  running_ = false;
  draining_ = false;
}

void LoopServer::BeginDrain() {
  if (!running_ || draining_.exchange(true)) return;
  listening_ = false;
  for (auto& loop : loopList_) {
    Loop* const l = loop.get();
    l->events.Queue([l] { l->SweepForDrain(); });
  }
  // Returns once nobody can connect any more, as TcpServer's does.
  while (accepting_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void LoopServer::Drain(std::chrono::steady_clock::time_point deadline,
                       const std::function<void()>& whileWaiting) {
  if (!running_) return;
  BeginDrain();  // the queued connections are counted once it returns
  while (live_.load() > 0 && SteadyClock::now() < deadline) {
    if (whileWaiting) whileWaiting();
    std::this_thread::sleep_for(kWaitSlice);
  }
  Stop(whileWaiting);
}

void LoopServer::Admit(UniqueSocket socket, std::string peer) {
  // A connection refused here is closed at once: `socket` goes with the call.
  // Only this thread adds to the counts, and a connection's end takes it off
  // the reserve's before the whole's: read in this order, the ordinary
  // connections are never undercounted.
  const size_t live = live_.load();
  const size_t ordinary = live - std::min(live, reserveLive_.load());
  const bool reserved = ordinary >= maxConnections_;
  if (reserved && live - ordinary >= reserve_) return Refused("max_connections");
  // A header is taken from every peer (--proxy-protocol) or from the
  // trusted ones; until it names the client, the connection counts under
  // its peer's address, so that connections that never send one are held
  // to a share like any others.
  const bool proxyHeader = proxyProtocol_ || proxyTrust_.Trusts(peer);
  std::string counted;
  if (maxPerAddress_ != 0) {
    if (!TakeAddressShare(peer, reserved)) return Refused("per_address");
    counted = peer;
  }
  if (slots_ != nullptr && !slots_->Take()) {
    if (!counted.empty()) ReturnAddressShare(counted);
    return Refused("descriptors");
  }
  if (reserved) reserveLive_.fetch_add(1);
  live_.fetch_add(1);
  sockets::EnableKeepAlive(socket.Get());
  Loop& loop = *loopList_[nextLoop_.fetch_add(1) % loopList_.size()];
  if (&loop == loopList_[0].get()) {
    loop.Adopt(std::move(socket), std::move(peer), std::move(counted), reserved, proxyHeader);
  } else {
    loop.Hand(std::move(socket), std::move(peer), std::move(counted), reserved, proxyHeader);
  }
}

void LoopServer::Refused(const char* reason) {
  if (refusalHook_) refusalHook_(reason);
}

void LoopServer::Released(bool reserved) {
  if (slots_ != nullptr) slots_->Give();
  if (reserved) reserveLive_.fetch_sub(1);
  live_.fetch_sub(1);
}

bool LoopServer::TakeAddressShare(const std::string& address, bool reserved) {
  std::lock_guard lock(sharesMu_);
  return perAddress_.Take(address, reserved ? 1 : maxPerAddress_);
}

void LoopServer::ReturnAddressShare(const std::string& address) {
  std::lock_guard lock(sharesMu_);
  perAddress_.Return(address);
}

}  // namespace net
