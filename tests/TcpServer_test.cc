#include "net/TcpServer.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "base/Error.h"
#include "net/Listener.h"
#include "net/LogService.h"

namespace net {
namespace {

using net::UniqueSocket;
using nettest::ClosedWithoutBytes;
using nettest::ConnectLoopback;
using nettest::RecvExact;
using nettest::SendAll;

// The host's calls, except those a test makes fail; counts accept calls.
class FaultyEnv final : public net::SocketEnv {
 public:
  net::SocketFd Accept(net::SocketFd fd, sockaddr* addr, socklen_t* len, int flags) override {
    ++accepts;
    if (const int err = acceptError.load()) {
      errno = err;
      return net::kNoSocket;
    }
    if (holdAccepts && holdAccepts()) {
      errno = EMFILE;
      return net::kNoSocket;
    }
    return SysAccept(fd, addr, len, flags);
  }
  int CreateThread(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) override {
    if (const int err = threadError.load()) return err;
    return SysCreateThread(thread, attr, start, arg);
  }

  std::atomic<int> accepts{0};
  std::atomic<int> acceptError{0};    // errno for every accept while set
  std::atomic<int> threadError{0};    // error number for every new thread while set
  std::function<bool()> holdAccepts;  // while it says so, accepts fail as when out of descriptors
};

constexpr const char* kBindMessage = "Could not bind socket. Address and port are already in use.";

// The reply to an ASCII line: its length, CR LF, the line.
std::string ReplyTo(const std::string& line) { return std::to_string(line.size()) + "\r\n" + line; }

// Replies with an ASCII line.
void ReplyLine(Connection& c, const std::u16string& line) { c.Reply(std::string(line.begin(), line.end())); }

// One run: reads a line and sends it back as a reply.
void Echo(Connection& c) { ReplyLine(c, c.ReadLine()); }

// Sends `line` and returns the line that comes back in the reply.
std::string RoundTrip(const UniqueSocket& client, const std::string& line) {
  if (!SendAll(client.Get(), line + "\r\n")) return "<send failed>";
  const std::string want = ReplyTo(line);
  const std::string reply = RecvExact(client.Get(), want.size());
  return reply == want ? line : "<reply: " + reply + ">";
}

TEST(TcpServer, HandlerRunsAgainWhileTheConnectionStaysOpen) {
  TcpServer server;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::string peer;
  server.Start("127.0.0.1", 0, [&](Connection& c) {
    ++runs;
    {
      std::lock_guard lock(mu);
      peer = c.PeerAddress();
    }
    Echo(c);
  });
  EXPECT_TRUE(server.Listening());
  ASSERT_NE(server.Port(), 0);

  UniqueSocket client = ConnectLoopback(server.Port());
  ASSERT_TRUE(client.Valid());
  EXPECT_EQ(RoundTrip(client, "one"), "one");
  EXPECT_EQ(RoundTrip(client, "two"), "two");
  // Two requests in one packet: two runs, two replies, in order.
  ASSERT_TRUE(SendAll(client.Get(), "three\r\nfour\r\n"));
  EXPECT_EQ(RecvExact(client.Get(), 15), "5\r\nthree4\r\nfour");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(peer, "127.0.0.1");
  }

  // The fifth run waits for a request; the client's close ends it and the
  // connection, without a word.
  nettest::ShutdownSend(client.Get());
  EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
  EXPECT_EQ(runs.load(), 5);
  EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 0; }));

  const uint16_t port = server.Port();
  server.Stop();
  EXPECT_FALSE(server.Listening());
  EXPECT_FALSE(ConnectLoopback(port).Valid()) << "still accepting after Stop";
}

// Whatever the reason, the message is the same; the reason itself goes
// with it for whoever can tell more.
TEST(TcpServer, BindFailuresShareOneMessage) {
  TcpServer first;
  first.Start("127.0.0.1", 0, Echo);
  ASSERT_TRUE(first.Listening());

  // A socket bound to a port without listening on it holds the port too.
  UniqueSocket holder = net::sockets::NewTcpSocket(AF_INET, false);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&addr), &len);

  const struct {
    const char* label;
    std::string address;
    uint16_t port;
    int err;  // the reason
  } cases[] = {
      {"port of a listening server", "127.0.0.1", first.Port(), EADDRINUSE},
      {"port of a bound socket", "127.0.0.1", ntohs(addr.sin_port), EADDRINUSE},
      {"address of no interface here", "192.0.2.1", 0, EADDRNOTAVAIL},
      {"empty address", "", 0, EINVAL},
      {"host name", "localhost", 0, EINVAL},
      {"octet out of range", "127.0.0.256", 0, EINVAL},
      {"short form", "127.1", 0, EINVAL},
      {"five parts", "127.0.0.1.1", 0, EINVAL},
      {"trailing blank", "127.0.0.1 ", 0, EINVAL},
      {"malformed IPv6 address", "::1::", 0, EINVAL},
      {"IPv6 address with a zone", "fe80::1%lo", 0, EINVAL},
      {"IPv6 address with brackets", "[::1]", 0, EINVAL},
  };
  for (const auto& c : cases) {
    TcpServer second;
    try {
      second.Start(c.address, c.port, Echo);
      ADD_FAILURE() << c.label << ": started";
    } catch (const BindError& e) {
      EXPECT_STREQ(e.what(), kBindMessage) << c.label;
      EXPECT_EQ(e.SystemError(), c.err) << c.label << ": " << idx::SystemReason(e.SystemError());
    }
    EXPECT_FALSE(second.Listening()) << c.label;
    second.Stop();  // harmless after a failed start
  }

  // The first server is untouched by the failed attempts.
  UniqueSocket client = ConnectLoopback(first.Port());
  EXPECT_EQ(RoundTrip(client, "still here"), "still here");
}

TEST(TcpServer, RestartsOnThePortItJustServed) {
  uint16_t port = 0;
  {
    TcpServer server;
    server.Start("127.0.0.1", 0, Echo);
    port = server.Port();
    std::vector<UniqueSocket> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(ConnectLoopback(port));
      EXPECT_EQ(RoundTrip(clients.back(), "hi"), "hi");
    }
    // The server closes first, so its ends of the connections go through
    // TIME_WAIT once the clients close too.
    server.Stop();
    for (UniqueSocket& c : clients) EXPECT_TRUE(ClosedWithoutBytes(c.Get()));
  }
  TcpServer again;
  ASSERT_NO_THROW(again.Start("127.0.0.1", port, Echo));
  EXPECT_EQ(again.Port(), port);
  UniqueSocket client = ConnectLoopback(port);
  EXPECT_EQ(RoundTrip(client, "back"), "back");
}

TEST(TcpServer, StopClosesIdleConnections) {
  TcpServer server;
  server.Start("127.0.0.1", 0, Echo);
  std::vector<UniqueSocket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ConnectLoopback(server.Port()));
    std::string line = "x";
    line += std::to_string(i);  // not "x" + ...: GCC 12 warns falsely of an overlap there
    EXPECT_EQ(RoundTrip(clients.back(), line), line);
  }
  // One more that never says a word (accepted or still queued).
  clients.push_back(ConnectLoopback(server.Port()));
  EXPECT_GE(server.LiveConnections(), 3u);

  server.Stop();
  EXPECT_FALSE(server.Listening());
  EXPECT_EQ(server.LiveConnections(), 0u);
  for (size_t i = 0; i < clients.size(); ++i)
    EXPECT_TRUE(ClosedWithoutBytes(clients[i].Get())) << "client " << i;
  server.Stop();  // a second stop does nothing
}

TEST(TcpServer, DestructionStopsTheServer) {
  UniqueSocket client;
  {
    TcpServer server;
    server.Start("127.0.0.1", 0, Echo);
    client = ConnectLoopback(server.Port());
    EXPECT_EQ(RoundTrip(client, "ping"), "ping");
  }
  EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
  TcpServer neverStarted;
  neverStarted.Stop();
}

TEST(TcpServer, AFailingRunClosesOnlyItsConnection) {
  TcpServer server;
  server.Start("127.0.0.1", 0, [](Connection& c) {
    const std::u16string line = c.ReadLine();
    if (line == u"index error") throw idx::Error("refused");
    if (line == u"std error") throw std::runtime_error("refused");
    if (line == u"anything") throw 42;
    ReplyLine(c, line);
  });
  UniqueSocket bystander = ConnectLoopback(server.Port());
  EXPECT_EQ(RoundTrip(bystander, "before"), "before");
  for (const char* failure : {"index error", "std error", "anything"}) {
    UniqueSocket victim = ConnectLoopback(server.Port());
    EXPECT_EQ(RoundTrip(victim, "fine"), "fine") << failure;
    ASSERT_TRUE(SendAll(victim.Get(), std::string(failure) + "\r\n"));
    EXPECT_TRUE(ClosedWithoutBytes(victim.Get())) << failure;
    EXPECT_EQ(RoundTrip(bystander, "still fine"), "still fine") << "bystander after " << failure;
  }
  EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 1; }));
}

TEST(TcpServer, ClientResetDuringALargeReply) {
  // Far more than the socket buffers hold, so the server is still writing
  // when the reset arrives.
  const std::string big(16 << 20, 'z');
  std::mutex mu;
  std::condition_variable cv;
  int failedReplies = 0;
  TcpServer server;
  server.Start("127.0.0.1", 0, [&](Connection& c) {
    const std::u16string line = c.ReadLine();
    if (line != u"big") {
      ReplyLine(c, line);
      return;
    }
    try {
      c.Reply(big);
    } catch (...) {
      std::lock_guard lock(mu);
      ++failedReplies;
      cv.notify_all();
      throw;
    }
  });
  UniqueSocket bystander = ConnectLoopback(server.Port());
  EXPECT_EQ(RoundTrip(bystander, "before"), "before");

  UniqueSocket victim = ConnectLoopback(server.Port());
  ASSERT_TRUE(SendAll(victim.Get(), "big\r\n"));
  EXPECT_EQ(RecvExact(victim.Get(), 4096).size(), 4096u) << "the reply has started";
  nettest::ResetClose(victim);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(nettest::kHangGuardSeconds),
                            [&] { return failedReplies == 1; }));
  }
  // Still alive (no SIGPIPE) and serving.
  EXPECT_EQ(RoundTrip(bystander, "after"), "after");
  UniqueSocket newcomer = ConnectLoopback(server.Port());
  EXPECT_EQ(RoundTrip(newcomer, "new"), "new");
}

TEST(TcpServer, StopKeepsServingWhatHandlersWaitFor) {
  // A handler that needs the stopping thread to do something for it (as
  // console appends are carried out on the main thread) before it can end.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  TcpServer server;
  server.Start("127.0.0.1", 0, [&](Connection& c) {
    c.ReadLine();
    {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    c.Reply("done");
  });
  UniqueSocket client = ConnectLoopback(server.Port());
  ASSERT_TRUE(SendAll(client.Get(), "go\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(nettest::kHangGuardSeconds), [&] { return entered; }));
  }
  const std::thread::id caller = std::this_thread::get_id();
  int calls = 0;
  bool allOnCaller = true;
  server.Stop([&] {
    ++calls;
    if (std::this_thread::get_id() != caller) allOnCaller = false;
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  });
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(allOnCaller);
  EXPECT_EQ(server.LiveConnections(), 0u);
  nettest::RecvUntilClose(client.Get());
}

TEST(TcpServer, ConnectionsPastTheLimitAreClosedAtOnce) {
  TcpServer server(net::SocketEnv::Default(), 2);
  server.Start("127.0.0.1", 0, Echo);
  UniqueSocket first = ConnectLoopback(server.Port());
  UniqueSocket second = ConnectLoopback(server.Port());
  EXPECT_EQ(RoundTrip(first, "first"), "first");
  EXPECT_EQ(RoundTrip(second, "second"), "second");

  // A third is accepted and closed without an answer, whatever it sends.
  for (int i = 0; i < 2; ++i) {
    UniqueSocket extra = ConnectLoopback(server.Port());
    ASSERT_TRUE(extra.Valid());
    SendAll(extra.Get(), "extra\r\n");
    EXPECT_TRUE(ClosedWithoutBytes(extra.Get())) << "extra client " << i;
  }
  EXPECT_EQ(RoundTrip(first, "first again"), "first again");
  EXPECT_EQ(RoundTrip(second, "second again"), "second again");
  EXPECT_EQ(server.LiveConnections(), 2u);

  // Once one has gone, a newcomer is served.
  first.Reset();
  ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 1; }));
  UniqueSocket newcomer = ConnectLoopback(server.Port());
  EXPECT_EQ(RoundTrip(newcomer, "newcomer"), "newcomer");
  EXPECT_EQ(RoundTrip(second, "second still"), "second still");
}

TEST(TcpServer, OutOfDescriptorsTheServerWaitsInsteadOfSpinning) {
  FaultyEnv env;
  TcpServer server(env);
  server.Start("127.0.0.1", 0, Echo);
  UniqueSocket served = ConnectLoopback(server.Port());
  EXPECT_EQ(RoundTrip(served, "before"), "before");

  // A client waits in the listen queue while every accept fails: the
  // listener stays readable, and the server must not retry at once.
  env.acceptError = EMFILE;
  const int before = env.accepts.load();
  UniqueSocket waiting = ConnectLoopback(server.Port());
  ASSERT_TRUE(SendAll(waiting.Get(), "waiting\r\n"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int calls = env.accepts.load() - before;
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 20) << "accept retried in a busy loop";
  EXPECT_EQ(RoundTrip(served, "meanwhile"), "meanwhile") << "established connections keep being served";

  // Descriptors free up: the waiting client is served.
  env.acceptError = 0;
  EXPECT_EQ(RecvExact(waiting.Get(), ReplyTo("waiting").size()), ReplyTo("waiting"));
}

TEST(TcpServer, AConnectionWithoutAThreadIsClosedAlone) {
  FaultyEnv env;
  TcpServer server(env, 2);
  server.Start("127.0.0.1", 0, Echo);
  UniqueSocket bystander = ConnectLoopback(server.Port());
  EXPECT_EQ(RoundTrip(bystander, "before"), "before");

  env.threadError = EAGAIN;
  UniqueSocket victim = ConnectLoopback(server.Port());
  SendAll(victim.Get(), "victim\r\n");
  EXPECT_TRUE(ClosedWithoutBytes(victim.Get()));
  env.threadError = 0;

  EXPECT_EQ(RoundTrip(bystander, "after"), "after");
  EXPECT_EQ(server.LiveConnections(), 1u);
  // The failed connection does not count against the limit of two.
  UniqueSocket newcomer = ConnectLoopback(server.Port());
  EXPECT_EQ(RoundTrip(newcomer, "newcomer"), "newcomer");
}

TEST(TcpServer, NoAcceptingThreadNoServer) {
  FaultyEnv env;
  TcpServer server(env);
  env.threadError = EAGAIN;
  try {
    server.Start("127.0.0.1", 0, Echo);
    ADD_FAILURE() << "started";
  } catch (const idx::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot start the accepting thread: " + idx::SystemReason(EAGAIN));
  }
  EXPECT_FALSE(server.Listening());
  env.threadError = 0;
  server.Start("127.0.0.1", 0, Echo);
  UniqueSocket client = ConnectLoopback(server.Port());
  EXPECT_EQ(RoundTrip(client, "started"), "started");
}

TEST(TcpServer, ManyClientsConnectingAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  TcpServer server;
  server.Start("127.0.0.1", 0, Echo);
  const uint16_t port = server.Port();
  std::vector<std::vector<UniqueSocket>> sockets(kThreads);
  std::atomic<int> served{0};
  std::latch go(kThreads);
  std::latch allServed(kThreads);
  std::latch release(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      auto& mine = sockets[t];
      for (int i = 0; i < kPerThread; ++i) mine.push_back(ConnectLoopback(port));
      for (int i = 0; i < kPerThread; ++i) {
        SendAll(mine[i].Get(), "client " + std::to_string(t) + "." + std::to_string(i) + "\r\n");
      }
      for (int i = 0; i < kPerThread; ++i) {
        const std::string want = ReplyTo("client " + std::to_string(t) + "." + std::to_string(i));
        if (RecvExact(mine[i].Get(), want.size()) == want) ++served;
      }
      allServed.count_down();
      release.wait();
      mine.clear();
    });
  }
  allServed.wait();
  EXPECT_EQ(served.load(), kThreads * kPerThread);
  // Every client is still connected, each with its own live connection.
  EXPECT_EQ(server.LiveConnections(), static_cast<size_t>(kThreads * kPerThread));
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 0; }));
  server.Stop();
}

#ifndef _WIN32
// Sockets handed over by a service manager: a Linux daemon's.

// A socket bound to `address` (port 0) and listening, as a service manager
// hands one over: blocking and inheritable. Invalid when the address
// cannot be bound (no IPv6 on this host).
UniqueSocket ListeningSocket(int family, const char* address, uint16_t* port) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    len = sizeof a;
  }
  UniqueSocket s(::socket(family, SOCK_STREAM, 0));
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(s.Get(), 16) != 0) {
    return UniqueSocket();
  }
  ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&storage), &len);
  *port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
  return s;
}

// A blocking client connected to `address`:port.
UniqueSocket ConnectTo(int family, const char* address, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    len = sizeof a;
  }
  UniqueSocket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) return UniqueSocket();
  nettest::SetReceiveTimeout(s.Get());
  return s;
}

TEST(TcpServer, ServesOnAListeningSocketHandedOver) {
  const struct {
    const char* label;
    int family;
    const char* listenOn;
    int clientFamily;
    const char* connectTo;
    const char* peer;  // as logs name the client
  } cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1", "--1"},
      {"IPv4 client of an IPv6 socket", AF_INET6, "::", AF_INET, "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    uint16_t port = 0;
    UniqueSocket listener = ListeningSocket(c.family, c.listenOn, &port);
    if (!listener.Valid()) {
      std::printf("%s: cannot listen on %s here; case skipped\n", c.label, c.listenOn);
      continue;
    }
    const int fd = listener.Get();
    std::mutex mu;
    std::string peer;
    TcpServer server;
    server.Start(std::move(listener), [&](Connection& conn) {
      {
        std::lock_guard lock(mu);
        peer = conn.PeerAddress();
      }
      Echo(conn);
    });
    EXPECT_TRUE(server.Listening());
    EXPECT_EQ(server.Port(), port);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    UniqueSocket client = ConnectTo(c.clientFamily, c.connectTo, port);
    EXPECT_EQ(RoundTrip(client, "adopted"), "adopted");
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(peer, c.peer);
    }
    server.Stop();
    EXPECT_FALSE(ConnectTo(c.clientFamily, c.connectTo, port).Valid()) << "the socket outlived the server";
  }
}

TEST(TcpServer, RefusesASocketThatDoesNotListen) {
  UniqueSocket bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  UniqueSocket unixListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un unixAddr{};
  unixAddr.sun_family = AF_UNIX;  // an abstract name picked by the system
  ASSERT_EQ(::bind(unixListener.Get(), reinterpret_cast<sockaddr*>(&unixAddr), sizeof(sa_family_t)), 0);
  ASSERT_EQ(::listen(unixListener.Get(), 1), 0);
  struct {
    const char* label;
    UniqueSocket fd;
  } cases[] = {
      {"bound, not listening", std::move(bound)},
      {"UDP", UniqueSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))},
      {"UNIX listener", std::move(unixListener)},
      {"not a socket", UniqueSocket(::eventfd(0, EFD_CLOEXEC))},
      {"no descriptor", UniqueSocket()},
  };
  for (auto& c : cases) {
    TcpServer server;
    try {
      server.Start(std::move(c.fd), Echo);
      ADD_FAILURE() << c.label << ": started";
    } catch (const idx::Error& e) {
      EXPECT_STREQ(e.what(), "The socket handed over is not a listening TCP socket") << c.label;
    }
    EXPECT_FALSE(server.Listening()) << c.label;
  }
}

#endif

// A request whose bytes may arrive in pieces, as an upload's do: a counted
// byte block, answered with its bytes. Counts the runs that began a block,
// ended it, and failed.
class BlockEcho {
 public:
  void operator()(Connection& c) {
    Sink sink(*this);
    try {
      c.ReadByteBlock(sink);
    } catch (...) {
      ++failed;
      throw;
    }
    ++stored;
    c.Reply(sink.bytes);
  }
  std::atomic<int> begun{0};
  std::atomic<int> stored{0};
  std::atomic<int> failed{0};

 private:
  struct Sink final : ByteSink {
    explicit Sink(BlockEcho& owner) : echo(owner) {}
    void Announce(int64_t) override { ++echo.begun; }
    void Write(const char* data, size_t size) override { bytes.append(data, size); }
    BlockEcho& echo;
    std::string bytes;
  };
};

std::string Block(const std::string& bytes) { return std::to_string(bytes.size()) + "\n" + bytes; }

std::chrono::steady_clock::time_point HangGuardDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(nettest::kHangGuardSeconds);
}

TEST(TcpServerDrain, RequestsInProgressFinishIdleConnectionsClose) {
  BlockEcho echo;
  TcpServer server;
  server.Start("127.0.0.1", 0, std::ref(echo));
  const uint16_t port = server.Port();

  UniqueSocket idle = ConnectLoopback(port);  // served once, waiting for its next request
  ASSERT_TRUE(SendAll(idle.Get(), Block("first")));
  EXPECT_EQ(RecvExact(idle.Get(), ReplyTo("first").size()), ReplyTo("first"));
  UniqueSocket fresh = ConnectLoopback(port);      // connected, its first request still to come
  UniqueSocket uploading = ConnectLoopback(port);  // half its block sent
  ASSERT_TRUE(SendAll(uploading.Get(), "10\nabcde"));
  ASSERT_TRUE(nettest::WaitUntil([&] { return echo.begun == 2 && server.LiveConnections() == 3; }));

  server.BeginDrain();
  EXPECT_FALSE(server.Listening());
  EXPECT_FALSE(ConnectLoopback(port).Valid()) << "still accepting while draining";
  EXPECT_TRUE(ClosedWithoutBytes(idle.Get()));

  // The upload goes on and is answered, and so is the next request that
  // came with its last bytes; then the connection is idle and closed.
  ASSERT_TRUE(SendAll(uploading.Get(), "fghij" + Block("next")));
  const std::string replies = ReplyTo("abcdefghij") + ReplyTo("next");
  EXPECT_EQ(RecvExact(uploading.Get(), replies.size()), replies);
  EXPECT_TRUE(ClosedWithoutBytes(uploading.Get()));
  // A client that has only just connected is let send its first request.
  ASSERT_TRUE(SendAll(fresh.Get(), Block("fresh")));
  EXPECT_EQ(RecvExact(fresh.Get(), ReplyTo("fresh").size()), ReplyTo("fresh"));
  EXPECT_TRUE(ClosedWithoutBytes(fresh.Get()));
  EXPECT_EQ(echo.stored, 4);

  // Every connection has ended, so the drain does not wait for its deadline.
  ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 0; }));
  server.Drain(HangGuardDeadline());
  EXPECT_EQ(server.LiveConnections(), 0u);

  // A drained server starts again.
  server.Start("127.0.0.1", 0, std::ref(echo));
  UniqueSocket again = ConnectLoopback(server.Port());
  ASSERT_TRUE(SendAll(again.Get(), Block("again")));
  EXPECT_EQ(RecvExact(again.Get(), ReplyTo("again").size()), ReplyTo("again"));
}

TEST(TcpServerDrain, ASilentNewConnectionIsClosedWhenItsGraceRunsOut) {
  TcpServer server;
  server.SetNewConnectionGrace(std::chrono::milliseconds(100));
  server.Start("127.0.0.1", 0, Echo);
  UniqueSocket silent = ConnectLoopback(server.Port());
  ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 1; }));
  const auto deadline = HangGuardDeadline();
  server.Drain(deadline);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the drain waited for its deadline";
  EXPECT_TRUE(ClosedWithoutBytes(silent.Get()));
}

TEST(TcpServerDrain, TheDeadlineClosesAStalledRequest) {
  BlockEcho echo;
  TcpServer server;
  server.Start("127.0.0.1", 0, std::ref(echo));
  UniqueSocket stalled = ConnectLoopback(server.Port());
  ASSERT_TRUE(SendAll(stalled.Get(), "10\nabc"));
  ASSERT_TRUE(nettest::WaitUntil([&] { return echo.begun == 1; }));

  const std::thread::id caller = std::this_thread::get_id();
  int calls = 0;
  bool allOnCaller = true;
  server.Drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(100), [&] {
    ++calls;
    if (std::this_thread::get_id() != caller) allOnCaller = false;
  });
  EXPECT_EQ(server.LiveConnections(), 0u);
  EXPECT_TRUE(ClosedWithoutBytes(stalled.Get()));
  EXPECT_EQ(echo.failed, 1) << "the interrupted block fails its read";
  EXPECT_EQ(echo.stored, 0);
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(allOnCaller);
}

TEST(TcpServerDrain, ConnectionsQueuedBeforeTheDrainAreServed) {
  // Accepts fail while the server listens, so the clients wait in the
  // system's queue until the drain takes them.
  FaultyEnv env;
  BlockEcho echo;
  TcpServer server(env);
  server.SetNewConnectionGrace(std::chrono::milliseconds(100));  // for the quiet one
  env.holdAccepts = [&server] { return server.Listening(); };
  server.Start("127.0.0.1", 0, std::ref(echo));
  UniqueSocket asking = ConnectLoopback(server.Port());
  ASSERT_TRUE(SendAll(asking.Get(), Block("queued")));
  UniqueSocket quiet = ConnectLoopback(server.Port());
  ASSERT_TRUE(nettest::WaitUntil([&] { return env.accepts >= 1; }));
  EXPECT_EQ(server.LiveConnections(), 0u);

  server.Drain(HangGuardDeadline());
  EXPECT_EQ(RecvExact(asking.Get(), ReplyTo("queued").size()), ReplyTo("queued"));
  EXPECT_TRUE(ClosedWithoutBytes(asking.Get()));
  EXPECT_TRUE(ClosedWithoutBytes(quiet.Get()));
  EXPECT_EQ(echo.stored, 1);
}

TEST(TcpServerDrain, StopAndDrainWhenNotStarted) {
  TcpServer server;
  server.BeginDrain();
  server.Drain(std::chrono::steady_clock::now());
  server.Stop();
  EXPECT_FALSE(server.Listening());
}

// A version 2 PROXY header for a TCP client over IPv4.
std::string V2Header(bool local, const std::string& source) {
  in_addr src{};
  ::inet_pton(AF_INET, source.c_str(), &src);
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += local ? '\x20' : '\x21';
  h += '\x11';
  h += std::string("\x00\x0c", 2);
  h.append(reinterpret_cast<const char*>(&src), 4);
  h += std::string("\x7f\x00\x00\x01\x30\x39\x18\xef", 8);
  return h;
}

TEST(TcpServerProxyProtocol, TheHeaderNamesTheClient) {
  TcpServer server(net::SocketEnv::Default(), 100, true);
  server.Start("127.0.0.1", 0, [](Connection& c) {
    const std::u16string line = c.ReadLine();
    c.Reply(c.PeerAddress() + " " + std::string(line.begin(), line.end()));
  });
  const struct {
    const char* label;
    std::string header;
    const char* peer;
  } cases[] = {
      {"v1", "PROXY TCP4 10.1.2.3 127.0.0.1 12345 6319\r\n", "10.1.2.3"},
      {"v1 IPv6", "PROXY TCP6 2001:db8::7 ::1 12345 6319\r\n", "2001-db8--7"},
      {"v2", V2Header(false, "10.9.8.7"), "10.9.8.7"},
      {"v2 LOCAL, as health checks send", V2Header(true, "10.9.8.7"), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UniqueSocket client = ConnectLoopback(server.Port());
    // The header in two pieces, the second with the request.
    const size_t half = c.header.size() / 2;
    ASSERT_TRUE(SendAll(client.Get(), c.header.substr(0, half)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(SendAll(client.Get(), c.header.substr(half) + "hello\r\n"));
    EXPECT_EQ(RecvExact(client.Get(), ReplyTo(std::string(c.peer) + " hello").size()),
              ReplyTo(std::string(c.peer) + " hello"));
    // Later requests on the connection need no header.
    ASSERT_TRUE(SendAll(client.Get(), "again\r\n"));
    EXPECT_EQ(RecvExact(client.Get(), ReplyTo(std::string(c.peer) + " again").size()),
              ReplyTo(std::string(c.peer) + " again"));
  }
}

TEST(TcpServerProxyProtocol, NoValidHeaderNoReply) {
  std::atomic<int> runs{0};
  TcpServer server(net::SocketEnv::Default(), 100, true);
  server.Start("127.0.0.1", 0, [&](Connection& c) {
    ++runs;
    Echo(c);
  });
  for (const char* wire : {"hello\r\n", "PROXY TCP4 10.1.2.3 127.0.0.1 12345\r\nhello\r\n",
                           "PROXY TCP4 10.1.2.3 127.0.0.1 12345 6319 hello\r\n"}) {
    UniqueSocket client = ConnectLoopback(server.Port());
    ASSERT_TRUE(SendAll(client.Get(), wire));
    EXPECT_TRUE(ClosedWithoutBytes(client.Get())) << wire;
  }
  EXPECT_EQ(runs.load(), 0) << "no handler ran without a header";
}

TEST(TcpServerProxyProtocol, OffAHeaderIsTheClientsOwnBytes) {
  TcpServer server;
  server.Start("127.0.0.1", 0, Echo);
  UniqueSocket client = ConnectLoopback(server.Port());
  EXPECT_EQ(RoundTrip(client, "PROXY TCP4 10.1.2.3 127.0.0.1 12345 6319"),
            "PROXY TCP4 10.1.2.3 127.0.0.1 12345 6319");
}

TEST(TcpServerProxyProtocol, AnUploadIsNamedByTheHeadersAddress) {
  nettest::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  LogService logs(dir.Path(), UploadLimits{1 << 20, 0});
  TcpServer server(net::SocketEnv::Default(), 100, true);
  server.Start("127.0.0.1", 0, [&](Connection& c) { logs.Serve(c); });
  UniqueSocket client = ConnectLoopback(server.Port());
  ASSERT_TRUE(SendAll(client.Get(), "PROXY TCP4 10.20.30.40 127.0.0.1 5555 6318\r\n5\nhello"));
  nettest::ShutdownSend(client.Get());
  EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
  ASSERT_TRUE(nettest::WaitUntil([&] { return logs.StoredUploads() == 1; }));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with("[10.20.30.40].log")) << names[0];
}

TEST(TcpServerProxyProtocol, ADrainLetsTheRequestAfterAHeaderCome) {
  // A balancer sends the header as soon as it has connected for a client
  // whose request follows; a drain must not close the connection between
  // the two.
  BlockEcho echo;
  std::atomic<int> runs{0};
  TcpServer server(net::SocketEnv::Default(), 100, true);
  server.SetNewConnectionGrace(std::chrono::milliseconds(0));  // the header alone must keep it
  server.Start("127.0.0.1", 0, [&](Connection& c) {
    ++runs;
    echo(c);
  });
  UniqueSocket client = ConnectLoopback(server.Port());
  ASSERT_TRUE(SendAll(client.Get(), "PROXY TCP4 10.1.2.3 127.0.0.1 12345 6319\r\n"));
  ASSERT_TRUE(nettest::WaitUntil([&] { return runs == 1; }));
  server.BeginDrain();
  ASSERT_TRUE(SendAll(client.Get(), Block("late")));
  EXPECT_EQ(RecvExact(client.Get(), ReplyTo("late").size()), ReplyTo("late"));
  EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
  server.Drain(HangGuardDeadline());
}

// ---------------------------------------------------------------------------
// A client's share: timeouts and connections per address

// Whether the server closes `client` (an orderly close or a reset, nothing
// sent) before the hang guard: what a client past its share sees.
bool ServerCloses(const UniqueSocket& client) { return ClosedWithoutBytes(client.Get()); }

TEST(TcpServerShare, EachTimeoutClosesWhatOverstaysItAndSparesTheRest) {
  // Wine's blocking sockets do not end a receive or a send at their
  // timeouts reliably; the timeouts are Windows' own there.
  if (nettest::UnderWine()) GTEST_SKIP() << "socket timeouts under Wine";
  const ConnectionTimeouts timeouts{std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                                    std::chrono::milliseconds(300)};
  TcpServer server;
  server.SetTimeouts(timeouts);
  server.Start("127.0.0.1", 0, [](Connection& c) {
    const std::u16string line = c.ReadLine();
    // "big": a reply far larger than the socket buffers hold.
    if (line == u"big") {
      c.Reply(std::string(size_t{64} << 20, 'x'));
    } else {
      ReplyLine(c, line);
    }
  });
  static const struct {
    const char* label;
    std::function<void(const UniqueSocket&)> behave;
  } cases[] = {
      {"silent from the start", [](const UniqueSocket&) {}},
      {"silent after a request", [](const UniqueSocket& s) { EXPECT_EQ(RoundTrip(s, "a"), "a"); }},
      {"a request that never ends",
       [](const UniqueSocket& s) {
         // A byte now and then keeps no request alive past its timeout.
         for (int i = 0; i < 4; ++i) {
           EXPECT_TRUE(SendAll(s.Get(), "x"));
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
       }},
  };
  for (const auto& c : cases) {
    UniqueSocket client = ConnectLoopback(server.Port());
    c.behave(client);
    EXPECT_TRUE(ServerCloses(client)) << c.label;
  }
  // A reply nobody reads ends its run, and its connection, at the send
  // timeout, however much of it is left.
  {
    UniqueSocket client = ConnectLoopback(server.Port());
    ASSERT_TRUE(SendAll(client.Get(), "big\r\n"));
    EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 0; }));
  }
  // Well-behaved clients within the timeouts are served throughout.
  UniqueSocket client = ConnectLoopback(server.Port());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RoundTrip(client, "b"), "b");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server.Stop();
}

TEST(TcpServerShare, OneAddressHoldsAtMostItsShareOfConnections) {
  for (const bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "PROXY" : "own address");
    TcpServer server(SocketEnv::Default(), 100, proxy);
    server.SetMaxConnectionsPerAddress(2);
    server.Start("127.0.0.1", 0, Echo);
    // With the PROXY protocol the header's address counts, not the balancer's.
    const auto connect = [&](const char* from) {
      UniqueSocket s = ConnectLoopback(server.Port());
      if (proxy) {
        EXPECT_TRUE(SendAll(s.Get(), std::string("PROXY TCP4 ") + from + " 127.0.0.1 1000 6319\r\n"));
      }
      return s;
    };
    UniqueSocket first = connect("10.0.0.1");
    UniqueSocket second = connect("10.0.0.1");
    EXPECT_EQ(RoundTrip(first, "1"), "1");
    EXPECT_EQ(RoundTrip(second, "2"), "2");
    UniqueSocket third = connect("10.0.0.1");
    EXPECT_TRUE(ServerCloses(third));
    if (proxy) {
      UniqueSocket other = connect("10.0.0.2");
      EXPECT_EQ(RoundTrip(other, "o"), "o");
    }
    // A share given back is there for the next connection. (`other`, if
    // any, has closed at the end of its block: only `second` stays.)
    first.Reset();
    EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() <= 1u; }));
    UniqueSocket again = connect("10.0.0.1");
    EXPECT_EQ(RoundTrip(again, "3"), "3");
    server.Stop();
  }
}

}  // namespace
}  // namespace net
