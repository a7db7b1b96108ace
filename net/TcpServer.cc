#include "net/TcpServer.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/Error.h"
#include "net/Listener.h"

namespace net {
namespace {

// How often a stop that waits for connection threads calls its whileWaiting.
constexpr std::chrono::milliseconds kWaitSlice{5};
// How often a drain looks for new connections whose grace has run out.
constexpr std::chrono::milliseconds kSweepSlice{50};

}  // namespace

TcpServer::~TcpServer() { Stop(); }

void TcpServer::Start(const std::string& address, uint16_t port, Handler handler) {
  if (running_) return;
  UniqueSocket listener = ListenOn(address, port);
  sockets::Waker wake;
  if (!wake.Open()) throw idx::Error("Could not bind socket. Address and port are already in use.");
  StartAccepting(std::move(listener), std::move(wake), std::move(handler));
}

void TcpServer::Start(UniqueSocket listener, Handler handler) {
  if (running_) return;
  listener = AdoptListener(std::move(listener));
  sockets::Waker wake;
  if (!wake.Open()) throw idx::PosixError("Cannot start the accepting thread", errno);
  StartAccepting(std::move(listener), std::move(wake), std::move(handler));
}

void TcpServer::StartAccepting(UniqueSocket listener, sockets::Waker wake, Handler handler) {
  const uint16_t port = BoundPort(listener.Get());
  handler_ = std::move(handler);
  listen_ = std::move(listener);
  wake_ = std::move(wake);
  const int rc = env_.CreateThread(&acceptor_, nullptr, &TcpServer::AcceptMain, this);
  if (rc != 0) {
    listen_.Reset();
    wake_.Close();
    throw idx::PosixError("Cannot start the accepting thread", rc);
  }
  port_ = port;
  draining_ = false;
  acceptQueued_ = false;
  running_ = true;
  listening_ = true;
}

void* TcpServer::AcceptMain(void* arg) {
  static_cast<TcpServer*>(arg)->AcceptLoop();
  return nullptr;
}

void TcpServer::AcceptLoop() {
  // After a failed accept (no descriptors, no memory) the pending connection
  // stays queued and the listener readable, so accepting again at once would
  // spin. The listener is left alone for a pause that doubles while the
  // failures go on; a stop still ends the wait at once.
  int pauseMs = 0;  // > 0: the last accept failed
  for (;;) {
    const bool pausing = pauseMs > 0;
    pollfd fds[2] = {{wake_.Handle(), POLLIN, 0}, {listen_.Get(), POLLIN, 0}};
    // Wakes at least once a second to join connection threads that ended.
    const int r = sockets::Poll(fds, pausing ? 1 : 2, pausing ? pauseMs : 1000);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      if (acceptQueued_.load()) AcceptQueued();
      break;
    }
    ReapFinished();
    // After a pause, accept again: the listener is non-blocking, so an
    // empty queue only says so.
    const bool ready = pausing ? r == 0 : r > 0 && (fds[1].revents & POLLIN) != 0;
    if (!ready) continue;
    if (!AcceptOne()) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        pauseMs = 0;  // a signal, an empty queue or a client that gave up: nothing to wait for
      } else {
        pauseMs = std::clamp(pauseMs * 2, kFirstAcceptPauseMs, kLongestAcceptPauseMs);
      }
      continue;
    }
    pauseMs = 0;
  }
}

bool TcpServer::AcceptOne() {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const SocketFd s = env_.Accept(listen_.Get(), reinterpret_cast<sockaddr*>(&peer), &len, 0);
  if (s == kNoSocket) return false;
  Spawn(UniqueSocket(s), PeerText(peer));
  return true;
}

void TcpServer::AcceptQueued() {
  // Ends when the queue is empty, or when no descriptor is left for the rest.
  while (AcceptOne() || errno == EINTR || errno == ECONNABORTED) {
  }
  // Closed at once: a connection that completes its handshake between the
  // last accept and the close is reset by the system, so the gap is kept as
  // short as it can be.
  listen_.Reset();
}

bool TcpServer::TakeAddressShare(const std::string& address) {
  return perAddress_.Take(address, maxPerAddress_);
}

void TcpServer::ReturnAddressShare(const std::string& address) { perAddress_.Return(address); }

void TcpServer::Spawn(UniqueSocket socket, std::string peer) {
  std::unique_lock lock(mu_);
  // A connection refused here is closed at once: `socket` goes with the call.
  if (live_ >= maxConnections_) {
    if (refusalHook_) refusalHook_("max_connections");
    return;
  }
  // The connection counts under its peer's address until a PROXY header,
  // where one is taken (see Serve), names its client.
  const bool proxyHeader = proxyProtocol_ || proxyTrust_.Trusts(peer);
  const bool counted = maxPerAddress_ != 0;
  if (counted && !TakeAddressShare(peer)) {
    if (refusalHook_) refusalHook_("per_address");
    return;
  }
  entries_.emplace_back();
  Entry& entry = entries_.back();
  entry.self = std::prev(entries_.end());
  entry.server = this;
  if (counted) entry.countedAddress = peer;
  entry.proxyHeader = proxyHeader;
  sockets::EnableKeepAlive(socket.Get());
  entry.connection = std::make_unique<Connection>(std::move(socket), std::move(peer), env_);
  entry.connection->SetTimeouts(timeouts_);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStackBytes);
  const int rc = env_.CreateThread(&entry.thread, &attr, &TcpServer::ConnectionMain, &entry);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread for it: only this connection is closed.
    entry.connection->Close();
    if (counted) ReturnAddressShare(entry.countedAddress);
    entries_.pop_back();
    return;
  }
  ++live_;
}

void* TcpServer::ConnectionMain(void* arg) {
  auto* entry = static_cast<Entry*>(arg);
  entry->server->Serve(*entry);
  return nullptr;
}

void TcpServer::Serve(Entry& entry) {
  Connection& connection = *entry.connection;
  try {
    if (NextRun(connection)) {
      // The header begins the first request, so a drain lets the request
      // that follows it come.
      if (entry.proxyHeader) {
        connection.ReadProxyHeader();
        if (maxPerAddress_ != 0) {
          std::lock_guard lock(mu_);
          if (!entry.countedAddress.empty()) ReturnAddressShare(entry.countedAddress);
          entry.countedAddress.clear();
          if (!TakeAddressShare(connection.PeerAddress())) {
            if (refusalHook_) refusalHook_("per_address");
            throw idx::Error("Too many connections from one address");
          }
          entry.countedAddress = connection.PeerAddress();
        }
      }
      do {
        handler_(connection);
      } while (NextRun(connection));
    }
  } catch (...) {
    // A failed run closes the connection silently.
  }
  std::lock_guard lock(mu_);
  connection.Close();  // under mu_, so Stop never shuts down a reused descriptor
  if (!entry.countedAddress.empty()) ReturnAddressShare(entry.countedAddress);
  finished_.splice(finished_.end(), entries_, entry.self);
  --live_;
  finishedCv_.notify_all();
}

bool TcpServer::NextRun(Connection& connection) const {
  // Outside a drain the socket is not looked at: the next run's first read
  // waits for the request, or sees the client's close, without a system call
  // more per request. A drain must know whether the next request's bytes are
  // already here, and looks again if it began after the first look.
  using Look = Connection::Look;
  const Look look = draining_.load() ? Look::kSocketToo : Look::kBufferOnly;
  Connection::Next next = connection.LookForRequest(look);
  if (next == Connection::Next::kIdle && look == Look::kBufferOnly && draining_.load()) {
    next = connection.LookForRequest(Look::kSocketToo);
  }
  switch (next) {
    case Connection::Next::kBegun:
    case Connection::Next::kNew:  // a drain lets it begin its first request within its grace
      return true;
    case Connection::Next::kIdle:
      // The connection is marked idle before this load: a drain that began
      // earlier is seen here, one that begins later finds it idle and closes
      // it.
      return !draining_.load();
    case Connection::Next::kClosed:
      break;
  }
  return false;
}

void TcpServer::ReapFinished() {
  std::list<Entry> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (Entry& e : done) pthread_join(e.thread, nullptr);
}

void TcpServer::StopAccepting(bool takeQueued) {
  if (!listening_.exchange(false)) return;
  acceptQueued_ = takeQueued;
  wake_.Signal();
  pthread_join(acceptor_, nullptr);
  listen_.Reset();
  wake_.Close();
}

void TcpServer::BeginDrain() {
  if (!running_ || draining_.load()) return;
  // Set first, so that the connections taken from the queue below, and
  // every connection that falls idle from now on, end by themselves.
  draining_ = true;
  StopAccepting(true);
  std::lock_guard lock(mu_);
  CloseIdle();
}

void TcpServer::CloseIdle() {
  const auto newBefore = std::chrono::steady_clock::now() - newConnectionGrace_;
  for (Entry& e : entries_) e.connection->InterruptIfIdle(newBefore);
}

void TcpServer::Drain(std::chrono::steady_clock::time_point deadline,
                      const std::function<void()>& whileWaiting) {
  if (!running_) return;
  BeginDrain();
  {
    // New connections that stay silent past their grace are closed by a
    // sweep now and then.
    auto nextSweep = std::chrono::steady_clock::now() + kSweepSlice;
    std::unique_lock lock(mu_);
    while (live_ > 0 && std::chrono::steady_clock::now() < deadline) {
      const auto wake = std::min(deadline, nextSweep);
      if (whileWaiting) {
        finishedCv_.wait_until(lock, std::min(wake, std::chrono::steady_clock::now() + kWaitSlice));
        lock.unlock();
        whileWaiting();
        lock.lock();
      } else {
        finishedCv_.wait_until(lock, wake);
      }
      if (std::chrono::steady_clock::now() >= nextSweep) {
        CloseIdle();
        nextSweep = std::chrono::steady_clock::now() + kSweepSlice;
      }
    }
  }
  Stop(whileWaiting);
}

void TcpServer::Stop(const std::function<void()>& whileWaiting) {
  if (!running_) return;
  StopAccepting(false);

  std::unique_lock lock(mu_);
  for (Entry& e : entries_) e.connection->Interrupt();
  if (whileWaiting) {
    while (live_ > 0) {
      finishedCv_.wait_for(lock, kWaitSlice);
      lock.unlock();
      whileWaiting();
      lock.lock();
    }
  } else {
    finishedCv_.wait(lock, [this] { return live_ == 0; });
  }
  std::list<Entry> done;
  done.swap(finished_);  // every entry, now that no thread serves one
  lock.unlock();
  for (Entry& e : done) pthread_join(e.thread, nullptr);
  draining_ = false;
  running_ = false;
}

size_t TcpServer::LiveConnections() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace net
