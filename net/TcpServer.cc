#include "net/TcpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "index/Error.h"

namespace net {
namespace {

[[noreturn]] void ThrowBindError() {
  throw idx::Error("Could not bind socket. Address and port are already in use.");
}

}  // namespace

TcpServer::~TcpServer() { Stop(); }

void TcpServer::Start(const std::string& address, uint16_t port, Handler handler) {
  if (listening_) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) ThrowBindError();

  idx::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.Valid()) ThrowBindError();
  // Lets a restarted server bind while its last connections sit in
  // TIME_WAIT; on Linux it never lets two sockets listen on one address.
  const int one = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ThrowBindError();
  // The system's longest queue, so a burst of clients connecting at once is
  // not made to wait for retransmitted connection requests.
  if (::listen(listener.Get(), SOMAXCONN) != 0) ThrowBindError();
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &len);

  idx::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) ThrowBindError();

  handler_ = std::move(handler);
  listen_ = std::move(listener);
  wake_ = std::move(wake);
  const int rc = env_.CreateThread(&acceptor_, nullptr, &TcpServer::AcceptMain, this);
  if (rc != 0) {
    listen_.Reset();
    wake_.Reset();
    throw idx::PosixError("Cannot start the accepting thread", rc);
  }
  port_ = ntohs(bound.sin_port);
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
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {listen_.Get(), POLLIN, 0}};
    // Wakes at least once a second to join connection threads that ended.
    const int r = ::poll(fds, pausing ? 1 : 2, pausing ? pauseMs : 1000);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    ReapFinished();
    // After a pause, accept again: the listener is non-blocking, so an
    // empty queue only says so.
    const bool ready = pausing ? r == 0 : r > 0 && (fds[1].revents & POLLIN) != 0;
    if (!ready) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = env_.Accept(listen_.Get(), reinterpret_cast<sockaddr*>(&peer), &len, 0);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        pauseMs = 0;  // a signal, an empty queue or a client that gave up: nothing to wait for
      } else {
        pauseMs = std::clamp(pauseMs * 2, kFirstAcceptPauseMs, kLongestAcceptPauseMs);
      }
      continue;
    }
    pauseMs = 0;
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    Spawn(idx::UniqueFd(fd), text);
  }
}

void TcpServer::Spawn(idx::UniqueFd socket, std::string peer) {
  std::unique_lock lock(mu_);
  if (live_ >= maxConnections_) return;  // closed at once: `socket` goes with the call
  entries_.emplace_back();
  Entry& entry = entries_.back();
  entry.server = this;
  entry.connection = std::make_unique<Connection>(std::move(socket), std::move(peer), env_);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStackBytes);
  const int rc = env_.CreateThread(&entry.thread, &attr, &TcpServer::ConnectionMain, &entry);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread for it: only this connection is closed.
    entry.connection->Close();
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
    do {
      handler_(connection);
    } while (connection.CheckOpen());
  } catch (...) {
    // A failed run closes the connection silently.
  }
  std::lock_guard lock(mu_);
  connection.Close();  // under mu_, so Stop never shuts down a reused descriptor
  entry.finished = true;
  --live_;
  finishedCv_.notify_all();
}

void TcpServer::ReapFinished() {
  std::list<Entry> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), entries_, it);
      it = next;
    }
  }
  for (Entry& e : done) pthread_join(e.thread, nullptr);
}

void TcpServer::Stop(const std::function<void()>& whileWaiting) {
  if (!listening_.exchange(false)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_.Get(), &one, sizeof one);
  pthread_join(acceptor_, nullptr);
  listen_.Reset();
  wake_.Reset();

  std::unique_lock lock(mu_);
  for (Entry& e : entries_) {
    if (!e.finished) e.connection->Interrupt();
  }
  auto allFinished = [this] {
    for (const Entry& e : entries_) {
      if (!e.finished) return false;
    }
    return true;
  };
  if (whileWaiting) {
    while (!allFinished()) {
      finishedCv_.wait_for(lock, std::chrono::milliseconds(5));
      lock.unlock();
      whileWaiting();
      lock.lock();
    }
  } else {
    finishedCv_.wait(lock, allFinished);
  }
  std::list<Entry> done;
  done.splice(done.end(), entries_);
  lock.unlock();
  for (Entry& e : done) pthread_join(e.thread, nullptr);
}

size_t TcpServer::LiveConnections() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace net
