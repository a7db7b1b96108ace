#include "net/LoopServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "Watchdog.h"
#include "base/Error.h"
#include "net/EventLoop.h"
#include "net/LineParser.h"
#include "net/LogService.h"

namespace net {
namespace {

using nettest::ClosedWithoutBytes;
using nettest::ConnectLoopback;
using nettest::RecvExact;
using nettest::RecvUntilClose;
using nettest::SendAll;
using std::chrono::milliseconds;
using testing_support::Watchdog;

// The reply to "big": more than a connection's replies may queue before
// its next request is parsed.
constexpr size_t kBigReply = size_t{1} << 20;
// Requests from a client that reads nothing: their replies are far more
// than the socket buffers of both ends hold, and each costs the loop little.
constexpr int kFloodCount = 32;

std::string Repeated(const std::string& bytes, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += bytes;
  return out;
}
const std::string kFlood = Repeated("big\n", kFloodCount);
constexpr size_t kFloodReplies = kBigReply * kFloodCount;

// What the sessions of one server saw, shared by all of them.
class SessionLog {
 public:
  SessionFactory Factory();

  std::vector<std::string> Peers() const {
    std::lock_guard lock(mu_);
    return peers_;
  }
  size_t Threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

  std::atomic<int> partialFeeds{0};  // feeds that ended inside a line

  // The resume functions of the "later" requests, in the order they came.
  void Later(std::function<void()> resume) {
    std::lock_guard lock(mu_);
    later_.push_back(std::move(resume));
  }
  size_t LaterCount() const {
    std::lock_guard lock(mu_);
    return later_.size();
  }
  // Answers the `i`th "later" request, from the calling thread.
  void AnswerLater(size_t i) {
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      resume = later_.at(i);
    }
    resume();
  }

 private:
  std::vector<std::function<void()>> later_;  // guarded by mu_
  mutable std::mutex mu_;
  std::vector<std::string> peers_;     // guarded by mu_: one per session made
  std::set<std::thread::id> threads_;  // guarded by mu_: where sessions were made
};

// Every LF-ended line is a request, answered with the line and an LF,
// except: "bad" is refused, "throw" throws idx::Error, "big" is answered
// with kBigReply bytes, "peer" with the client address the session was
// made for, "stall" after holding its loop up for a fifth of a second, and
// "later" later, once the test answers it (SessionLog::AnswerLater). A line
// cut short by the client's close is answered as "closed:" and its bytes; a
// close between lines is refused.
class LineSession final : public RequestSession {
 public:
  LineSession(std::string peer, SessionLog& log) : peer_(std::move(peer)), log_(log) {}

  ParseStatus Feed(Buffer& input, std::string& reply) override {
    const ParseStatus status = parser_.Feed(input);
    if (status == ParseStatus::kNeedMore) {
      cut_.assign(input.View());
      if (!cut_.empty()) ++log_.partialFeeds;
    }
    if (status == ParseStatus::kInvalid) reason_ = "Line too long";
    if (status != ParseStatus::kDone) return status;
    const std::string line(parser_.Line(input));
    parser_.Retrieve(input);
    cut_.clear();
    if (line == "bad") {
      reason_ = "bad request";
      return ParseStatus::kInvalid;
    }
    if (line == "throw") throw idx::Error("refused");
    if (line == "later") {
      log_.Later(resume_);
      return ParseStatus::kPending;
    }
    if (line == "stall") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (line == "big") {
      reply.append(kBigReply, 'x');
    } else if (line == "peer") {
      reply += peer_ + "\n";
    } else {
      reply += line + "\n";
    }
    return ParseStatus::kDone;
  }

  ParseStatus Finish(std::string& reply) override {
    if (cut_.empty()) {
      reason_ = "closed between requests";
      return ParseStatus::kInvalid;
    }
    reply += "closed:" + cut_ + "\n";
    cut_.clear();
    return ParseStatus::kDone;
  }

  const std::string& Reason() const override { return reason_; }

  void AllowLaterAnswers(std::function<void()> resume) override { resume_ = std::move(resume); }

  ParseStatus Resume(std::string& reply) override {
    reply += "later\n";
    return ParseStatus::kDone;
  }

 private:
  std::function<void()> resume_;
  const std::string peer_;
  SessionLog& log_;
  LineParser parser_;
  std::string cut_;  // the bytes of a line begun and not ended
  std::string reason_;
};

SessionFactory SessionLog::Factory() {
  return [this](const std::string& peer) {
    {
      std::lock_guard lock(mu_);
      peers_.push_back(peer);
      threads_.insert(std::this_thread::get_id());
    }
    return std::make_unique<LineSession>(peer, *this);
  };
}

// Sends `line` as a request; the line when its reply comes back.
std::string Ask(const UniqueSocket& client, const std::string& line) {
  if (!SendAll(client.Get(), line + "\n")) return "<send failed>";
  const std::string reply = RecvExact(client.Get(), line.size() + 1);
  return reply == line + "\n" ? line : "<reply: " + reply + ">";
}

// A client whose receive buffer is small and fixed, so that the replies it
// does not read soon fill both ends' buffers.
UniqueSocket ConnectSmallWindow(uint16_t port) {
  UniqueSocket s = ConnectLoopback(port);
  const int bytes = 64 * 1024;
  if (s.Valid()) ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  return s;
}

// What a client sees of a connection the server no longer serves: it cannot
// connect, or it is closed without a word.
bool Refused(uint16_t port) {
  const UniqueSocket s = ConnectLoopback(port);
  return !s.Valid() || ClosedWithoutBytes(s.Get());
}

uint16_t LocalPort(const UniqueSocket& s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::chrono::steady_clock::time_point HangGuardDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(nettest::kHangGuardSeconds);
}

// The host's calls, except those a test makes fail.
class FaultyEnv final : public SocketEnv {
 public:
  SocketFd Accept(SocketFd fd, sockaddr* addr, socklen_t* len, int flags) override {
    ++accepts;
    if (const int err = acceptError.load()) {
      errno = err;
      return kNoSocket;
    }
    return SysAccept(fd, addr, len, flags);
  }

  ssize_t Recv(SocketFd fd, void* buf, size_t n, int flags) override {
    if (const uint16_t port = resetPeerPort.load(); port != 0 && PeerPort(fd) == port) {
      errno = ECONNRESET;
      return -1;
    }
    if (const size_t most = recvAtMost.load(); most != 0 && (flags & MSG_PEEK) == 0) n = std::min(n, most);
    return SysRecv(fd, buf, n, flags);
  }

  bool HostSocketCalls() const override { return false; }

  int SetUpRing(unsigned entries, io_uring* ring, io_uring_params* params) override {
    ++ringSetUps;
    if (const int err = ringError.load()) return -err;
    if ((params->flags & refusedRingFlags.load()) != 0) return -EINVAL;
    return SysSetUpRing(entries, ring, params);
  }

  std::atomic<int> accepts{0};
  std::atomic<int> acceptError{0};         // errno for every accept while set
  std::atomic<uint16_t> resetPeerPort{0};  // receives from the client on this port fail as reset
  std::atomic<size_t> recvAtMost{0};       // the most bytes one receive takes (0: no limit)
  std::atomic<int> ringSetUps{0};
  std::atomic<int> ringError{0};              // errno for every ring set-up while set
  std::atomic<unsigned> refusedRingFlags{0};  // ring set-ups asking for any of these fail with EINVAL

 private:
  static uint16_t PeerPort(SocketFd fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }
};

// Every test of the runtime runs on both backends. Where this kernel gives
// no ring at all, the io_uring runs are skipped (the fallback is tested
// apart, below).
class OnBothBackends : public testing::TestWithParam<IoBackend> {
 protected:
  void SetUp() override {
    if (GetParam() != IoBackend::kIoUring) return;
    try {
      EventLoop probe(IoBackend::kIoUring);
    } catch (const RingUnavailable& e) {
      GTEST_SKIP() << e.what();
    }
  }
};

std::string BackendLabel(const testing::TestParamInfo<IoBackend>& info) {
  return info.param == IoBackend::kEpoll ? "epoll" : "io_uring";
}

#define ON_BOTH_BACKENDS(suite)           \
  class suite : public OnBothBackends {}; \
  INSTANTIATE_TEST_SUITE_P(Io, suite, testing::Values(IoBackend::kEpoll, IoBackend::kIoUring), BackendLabel)

ON_BOTH_BACKENDS(LoopServerServing);
ON_BOTH_BACKENDS(LoopServerLimits);
ON_BOTH_BACKENDS(LoopServerTimeouts);
ON_BOTH_BACKENDS(LoopServerStopping);
ON_BOTH_BACKENDS(LoopServerFaults);
ON_BOTH_BACKENDS(LoopServerUploads);

// ---------------------------------------------------------------------------
// Serving

TEST_P(LoopServerServing, ManyClientsAtOnceOnTwoLoops) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 10;
  SessionLog log;
  LoopServer server;
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.Start("127.0.0.1", 0, log.Factory());
  ASSERT_TRUE(server.Listening());
  ASSERT_NE(server.Port(), 0);
  EXPECT_EQ(server.Io(), GetParam());
  EXPECT_EQ(server.IoFallback(), "");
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
      const auto line = [t](int i) { return "client " + std::to_string(t) + "." + std::to_string(i); };
      for (int i = 0; i < kPerThread; ++i) mine.push_back(ConnectLoopback(port));
      for (int i = 0; i < kPerThread; ++i) SendAll(mine[i].Get(), line(i) + "\n");
      for (int i = 0; i < kPerThread; ++i) {
        if (RecvExact(mine[i].Get(), line(i).size() + 1) == line(i) + "\n") ++served;
      }
      allServed.count_down();
      release.wait();
      mine.clear();
    });
  }
  allServed.wait();
  EXPECT_EQ(served.load(), kThreads * kPerThread);
  EXPECT_EQ(server.LiveConnections(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(log.Threads(), 2u) << "each loop makes the sessions of the connections it serves";
  const std::vector<std::string> peers = log.Peers();
  EXPECT_EQ(peers.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_TRUE(std::all_of(peers.begin(), peers.end(), [](const std::string& p) { return p == "127.0.0.1"; }));
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 0; }));
}

// More connections with bytes arriving in one turn than a ring has buffers
// to receive into (the loop is held up meanwhile): those that find none
// receive again, and all are answered.
TEST_P(LoopServerServing, MoreRequestsAtOnceThanReceiveBuffers) {
  constexpr int kConnections = 700;
  SessionLog log;
  LoopServer server;
  server.SetIo(GetParam());
  server.SetLoops(1);
  server.Start("127.0.0.1", 0, log.Factory());
  const UniqueSocket staller = ConnectLoopback(server.Port());
  std::vector<UniqueSocket> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(ConnectLoopback(server.Port()));
  ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == kConnections + 1; }));
  SendAll(staller.Get(), "stall\n");
  for (int i = 0; i < kConnections; ++i) SendAll(clients[i].Get(), "line " + std::to_string(i) + "\n");
  EXPECT_EQ(RecvExact(staller.Get(), 6), "stall\n");
  int answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    if (RecvExact(clients[i].Get(), line.size()) == line) ++answered;
  }
  EXPECT_EQ(answered, kConnections);
}

TEST_P(LoopServerServing, RequestsAreAnsweredInOrderHoweverTheirBytesArrive) {
  SessionLog log;
  LoopServer server;
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.Start("127.0.0.1", 0, log.Factory());
  const std::string big = Repeated(std::string(kBigReply, 'x'), 4);
  const struct {
    const char* label;
    std::function<void(SocketFd)> send;
    std::string replies;
    bool closes;  // the client has closed its side: the server closes after the replies
  } cases[] = {
      {"pipelined in one packet", [](SocketFd s) { SendAll(s, "one\ntwo\r\nthree\n"); }, "one\ntwo\nthree\n",
       false},
      {"one byte at a time",
       [](SocketFd s) {
         for (const char c : std::string("slow\n")) {
           SendAll(s, std::string(1, c));
           std::this_thread::sleep_for(milliseconds(5));
         }
       },
       "slow\n", false},
      // The requests after replies too large to go out at once wait for them.
      {"large replies between two requests", [](SocketFd s) { SendAll(s, "one\nbig\nbig\nbig\nbig\ntwo\n"); },
       "one\n" + big + "two\n", false},
      {"its sending side closed after the request",
       [](SocketFd s) {
         SendAll(s, "last\n");
         nettest::ShutdownSend(s);
       },
       "last\n", true},
      {"the close ends the last request",
       [](SocketFd s) {
         SendAll(s, "a\ncut");
         nettest::ShutdownSend(s);
       },
       "a\nclosed:cut\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UniqueSocket client = ConnectLoopback(server.Port());
    ASSERT_TRUE(client.Valid());
    c.send(client.Get());
    const std::string replies = RecvExact(client.Get(), c.replies.size());
    EXPECT_TRUE(replies == c.replies) << "got " << replies.size() << " bytes: " << replies.substr(0, 40);
    if (c.closes) {
      EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
    } else {
      EXPECT_EQ(Ask(client, "more"), "more");
    }
  }
}

TEST_P(LoopServerServing, ARefusedRequestClosesOnlyItsConnection) {
  SessionLog log;
  LoopServer server;
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.Start("127.0.0.1", 0, log.Factory());
  UniqueSocket bystander = ConnectLoopback(server.Port());
  EXPECT_EQ(Ask(bystander, "before"), "before");
  for (const char* refused : {"bad", "throw"}) {
    SCOPED_TRACE(refused);
    UniqueSocket victim = ConnectLoopback(server.Port());
    EXPECT_EQ(Ask(victim, "fine"), "fine");
    ASSERT_TRUE(SendAll(victim.Get(), std::string(refused) + "\nnever answered\n"));
    EXPECT_TRUE(ClosedWithoutBytes(victim.Get()));
    EXPECT_EQ(Ask(bystander, "still fine"), "still fine");
  }
  EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 1; }));
}

TEST_P(LoopServerServing, RepliesBeforeARefusedRequestStillGoOut) {
  SessionLog log;
  LoopServer server;
  server.SetIo(GetParam());
  server.Start("127.0.0.1", 0, log.Factory());
  for (const char* refused : {"bad", "throw"}) {
    SCOPED_TRACE(refused);
    UniqueSocket client = ConnectLoopback(server.Port());
    ASSERT_TRUE(SendAll(client.Get(), "one\ntwo\n" + std::string(refused) + "\nthree\n"));
    EXPECT_EQ(RecvUntilClose(client.Get()), "one\ntwo\n");
  }
}

// ---------------------------------------------------------------------------
// Limits and the PROXY protocol

TEST_P(LoopServerLimits, ConnectionsPastTheLimitAreClosedAtOnce) {
  SessionLog log;
  LoopServer server(SocketEnv::Default(), 2);
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.Start("127.0.0.1", 0, log.Factory());
  UniqueSocket first = ConnectLoopback(server.Port());
  UniqueSocket second = ConnectLoopback(server.Port());
  EXPECT_EQ(Ask(first, "first"), "first");
  EXPECT_EQ(Ask(second, "second"), "second");
  for (int i = 0; i < 2; ++i) {
    UniqueSocket extra = ConnectLoopback(server.Port());
    ASSERT_TRUE(extra.Valid());
    SendAll(extra.Get(), "extra\n");
    EXPECT_TRUE(ClosedWithoutBytes(extra.Get())) << "extra client " << i;
  }
  EXPECT_EQ(Ask(first, "first again"), "first again");
  EXPECT_EQ(server.LiveConnections(), 2u);
  EXPECT_EQ(log.Peers().size(), 2u) << "no session for a connection past the limit";

  first.Reset();
  ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 1; }));
  UniqueSocket newcomer = ConnectLoopback(server.Port());
  EXPECT_EQ(Ask(newcomer, "newcomer"), "newcomer");
  EXPECT_EQ(Ask(second, "second still"), "second still");
}

TEST_P(LoopServerLimits, OneAddressHoldsAtMostItsShareOfConnections) {
  for (const bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "PROXY" : "own address");
    SessionLog log;
    LoopServer server(SocketEnv::Default(), 100, proxy);
    server.SetIo(GetParam());
    server.SetLoops(2);
    server.SetMaxConnectionsPerAddress(2);
    server.Start("127.0.0.1", 0, log.Factory());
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
    EXPECT_EQ(Ask(first, "1"), "1");
    EXPECT_EQ(Ask(second, "2"), "2");
    UniqueSocket third = connect("10.0.0.1");
    EXPECT_TRUE(ClosedWithoutBytes(third.Get()));
    if (proxy) {
      UniqueSocket other = connect("10.0.0.2");
      EXPECT_EQ(Ask(other, "o"), "o");
    }
    // A share given back is there for the next connection.
    first.Reset();
    third.Reset();
    EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 1; }));
    UniqueSocket again = connect("10.0.0.1");
    EXPECT_EQ(Ask(again, "3"), "3");
    UniqueSocket over = connect("10.0.0.1");
    EXPECT_TRUE(ClosedWithoutBytes(over.Get()));
  }
}

// A client from `from`, any address of 127.0.0.0/8 (all are the
// loopback's), with the hang guard; invalid on failure.
UniqueSocket ConnectFrom(uint16_t port, const char* from) {
  UniqueSocket s = net::sockets::NewTcpSocket(AF_INET, false);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
      ::bind(s.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return UniqueSocket();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueSocket();
  nettest::SetReceiveTimeout(s.Get());
  return s;
}

// Past the limit, the reserve takes a connection from an address that holds
// none, answers its one request and closes it, or closes it at its deadline;
// the reserve full, or for an address that holds a connection, a newcomer is
// closed at once. The address is the connection's own, or its header's.
TEST_P(LoopServerLimits, TheReserveAnswersOneRequestFromAnAddressHoldingNone) {
  for (const bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "PROXY" : "own address");
    SessionLog log;
    LoopServer server(SocketEnv::Default(), 2, proxy);
    server.SetIo(GetParam());
    server.SetLoops(2);
    server.SetMaxConnectionsPerAddress(4);
    server.SetReserve(1, milliseconds(300));
    server.Start("127.0.0.1", 0, log.Factory());
    const auto connect = [&](const char* from) {
      if (!proxy) return ConnectFrom(server.Port(), from);
      UniqueSocket s = ConnectLoopback(server.Port());
      EXPECT_TRUE(SendAll(s.Get(), std::string("PROXY TCP4 ") + from + " 127.0.0.1 1000 6319\r\n"));
      return s;
    };
    UniqueSocket first = connect("127.0.0.21");
    UniqueSocket second = connect("127.0.0.21");
    EXPECT_EQ(Ask(first, "1"), "1");
    EXPECT_EQ(Ask(second, "2"), "2");
    // Its address holds the ordinary ones.
    UniqueSocket third = connect("127.0.0.21");
    EXPECT_TRUE(ClosedWithoutBytes(third.Get()));
    UniqueSocket check = connect("127.0.0.22");
    EXPECT_EQ(Ask(check, "check"), "check");
    EXPECT_TRUE(ClosedWithoutBytes(check.Get())) << "closed after its one reply";
    // A reserve connection that sends nothing holds its slot until its deadline.
    ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 2; }));
    const auto held = std::chrono::steady_clock::now();
    UniqueSocket silent = connect("127.0.0.23");
    ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 3; }));
    UniqueSocket late = connect("127.0.0.24");
    EXPECT_TRUE(ClosedWithoutBytes(late.Get())) << "the reserve is full";
    EXPECT_TRUE(ClosedWithoutBytes(silent.Get()));
    EXPECT_GE(std::chrono::steady_clock::now() - held, milliseconds(300));
    UniqueSocket again = connect("127.0.0.24");
    EXPECT_EQ(Ask(again, "again"), "again");
    // The ordinary ones were spared throughout.
    EXPECT_EQ(Ask(first, "1 still"), "1 still");
  }
}

TEST_P(LoopServerLimits, BuffersPastTheirAddressShareCloseTheirHolderAndSpareOtherAddresses) {
  // A line cut short: its bytes stay buffered, past what is free.
  const std::string partial(15000, 'x');
  constexpr size_t kLeastCharge = 15000 - LoopServer::kFreeBufferBytes;
  constexpr size_t kShare = 64 * 1024;
  constexpr size_t kHolders = 30;  // together more than the whole budget
  RequestMemoryBudget budget(256 * 1024);
  budget.SetAddressShare(kShare);
  SessionLog log;
  std::atomic<size_t> refused{0};
  LoopServer server(SocketEnv::Default(), 100, true);
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.SetMaxConnectionsPerAddress(100);
  server.SetMemoryBudget(&budget);
  server.SetRefusalHook([&](const char* reason) {
    if (std::string(reason) == "request_memory") ++refused;
  });
  server.Start("127.0.0.1", 0, log.Factory());
  // The PROXY header's address is the one charged.
  const auto connect = [&](const char* from, const std::string& bytes) {
    UniqueSocket s = ConnectLoopback(server.Port());
    SendAll(s.Get(), std::string("PROXY TCP4 ") + from + " 127.0.0.1 1000 6319\r\n" + bytes);
    return s;
  };
  std::vector<UniqueSocket> holders;
  for (size_t i = 0; i < kHolders; ++i) holders.push_back(connect("10.0.0.1", partial));
  // Every holder has had its session, and is closed or still served.
  ASSERT_TRUE(nettest::WaitUntil([&] {
    return log.Peers().size() == kHolders && refused.load() + server.LiveConnections() == kHolders;
  }));
  EXPECT_LE(budget.HeldBy("10.0.0.1"), kShare);
  EXPECT_LE(server.LiveConnections(), kShare / kLeastCharge);

  const size_t refusedBefore = refused.load();
  UniqueSocket other = connect("10.0.0.2", partial);
  // Its line is charged while it waits for its end (or it is refused).
  ASSERT_TRUE(
      nettest::WaitUntil([&] { return budget.HeldBy("10.0.0.2") > 0 || refused.load() > refusedBefore; }));
  SendAll(other.Get(), "\n");
  EXPECT_TRUE(RecvExact(other.Get(), partial.size() + 1) == partial + "\n") << "another address was refused";

  // The holders still open are served; the others were closed as refused.
  for (const UniqueSocket& h : holders) SendAll(h.Get(), "\n");
  size_t answered = 0;
  for (const UniqueSocket& h : holders) {
    if (RecvExact(h.Get(), partial.size() + 1) == partial + "\n") ++answered;
  }
  EXPECT_GE(answered, 1u);
  EXPECT_EQ(answered + refused.load(), kHolders);

  holders.clear();
  other.Reset();
  EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 0; }));
  EXPECT_EQ(budget.InUse(), 0u) << "a closed connection's charge is given back";
}

TEST_P(LoopServerLimits, TheProxyHeaderNamesTheClientToItsSession) {
  SessionLog log;
  LoopServer server(SocketEnv::Default(), 100, true);
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.Start("127.0.0.1", 0, log.Factory());
  const struct {
    const char* label;
    std::string header;
    const char* peer;
  } cases[] = {
      {"v1", "PROXY TCP4 10.0.0.9 127.0.0.1 1000 6319\r\n", "10.0.0.9"},
      {"v1 IPv6", "PROXY TCP6 2001:db8::7 ::1 1000 6319\r\n", "2001-db8--7"},
      {"v1 without a client", "PROXY UNKNOWN\r\n", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UniqueSocket client = ConnectLoopback(server.Port());
    // The header in two pieces, the second with the first request.
    const size_t half = c.header.size() / 2;
    ASSERT_TRUE(SendAll(client.Get(), c.header.substr(0, half)));
    std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(SendAll(client.Get(), c.header.substr(half) + "peer\n"));
    EXPECT_EQ(RecvExact(client.Get(), std::string(c.peer).size() + 1), std::string(c.peer) + "\n");
    // Later requests need no header.
    EXPECT_EQ(Ask(client, "again"), "again");
    ASSERT_FALSE(log.Peers().empty());
    EXPECT_EQ(log.Peers().back(), c.peer);
  }
}

TEST_P(LoopServerLimits, OnlyTrustedPeersSendAProxyHeader) {
  const struct {
    const char* label;
    const char* trusted;
    std::string wire;
    std::string reply;  // empty: closed without a reply
  } cases[] = {
      {"an untrusted peer is its own address", "10.9.9.9", "peer\n", "127.0.0.1\n"},
      {"an untrusted peer's header is no header", "10.9.9.9",
       "PROXY TCP4 10.0.0.9 127.0.0.1 1000 6319\r\npeer\n",
       "PROXY TCP4 10.0.0.9 127.0.0.1 1000 6319\n127.0.0.1\n"},
      {"a trusted peer's header names the client", "10.9.9.9,127.0.0.0/8",
       "PROXY TCP4 10.0.0.9 127.0.0.1 1000 6319\r\npeer\n", "10.0.0.9\n"},
      {"a trusted peer must send one", "127.0.0.1", "peer\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SessionLog log;
    LoopServer server(SocketEnv::Default(), 100, false);
    server.SetIo(GetParam());
    server.SetProxyTrust(ProxyTrust::Parse(c.trusted));
    server.Start("127.0.0.1", 0, log.Factory());
    UniqueSocket client = ConnectLoopback(server.Port());
    ASSERT_TRUE(SendAll(client.Get(), c.wire));
    if (c.reply.empty()) {
      EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
    } else {
      EXPECT_EQ(RecvExact(client.Get(), c.reply.size()), c.reply);
    }
  }
}

TEST_P(LoopServerLimits, ConnectionsAwaitingTheirHeaderCountUnderTheirPeer) {
  SessionLog log;
  std::atomic<size_t> refused{0};
  LoopServer server(SocketEnv::Default(), 100, true);
  server.SetIo(GetParam());
  server.SetMaxConnectionsPerAddress(2);
  server.SetRefusalHook([&](const char* reason) {
    if (std::string(reason) == "per_address") ++refused;
  });
  server.Start("127.0.0.1", 0, log.Factory());
  // Two silent connections take the peer's share; a third is refused.
  UniqueSocket a = ConnectLoopback(server.Port());
  UniqueSocket b = ConnectLoopback(server.Port());
  ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 2; }));
  UniqueSocket c = ConnectLoopback(server.Port());
  EXPECT_TRUE(ClosedWithoutBytes(c.Get()));
  EXPECT_EQ(refused.load(), 1u);
  // Once a header names its client, the peer's share is free again.
  ASSERT_TRUE(SendAll(a.Get(), "PROXY TCP4 10.0.0.9 127.0.0.1 1000 6319\r\npeer\n"));
  EXPECT_EQ(RecvExact(a.Get(), 9), "10.0.0.9\n");
  UniqueSocket d = ConnectLoopback(server.Port());
  ASSERT_TRUE(SendAll(d.Get(), "PROXY TCP4 10.0.0.10 127.0.0.1 1000 6319\r\npeer\n"));
  EXPECT_EQ(RecvExact(d.Get(), 10), "10.0.0.10\n");
}

TEST_P(LoopServerLimits, NoValidProxyHeaderNoSession) {
  SessionLog log;
  LoopServer server(SocketEnv::Default(), 100, true);
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.Start("127.0.0.1", 0, log.Factory());
  const struct {
    const char* label;
    const char* wire;
    bool closeAfter;
  } cases[] = {
      {"no header", "hello\n", false},
      {"a field missing", "PROXY TCP4 10.1.2.3 127.0.0.1 12345\r\nhello\n", false},
      {"bytes after the last field", "PROXY TCP4 10.1.2.3 127.0.0.1 12345 6319 hello\r\n", false},
      {"a header cut short by the close", "PROXY TCP4 10.1.2.3 127.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UniqueSocket client = ConnectLoopback(server.Port());
    ASSERT_TRUE(SendAll(client.Get(), c.wire));
    if (c.closeAfter) nettest::ShutdownSend(client.Get());
    EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
  }
  EXPECT_TRUE(log.Peers().empty()) << "a session was made without a header";
  EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 0; }));
}

// ---------------------------------------------------------------------------
// Timeouts

// Sends a byte of a line that never ends every 100 ms until the server
// closes the connection without a word; false when bytes come back or the
// hang guard runs out first.
bool TrickleUntilClosed(const UniqueSocket& client) {
  for (int i = 0; i < nettest::kHangGuardSeconds * 10; ++i) {
    char c;
    const ssize_t r = SocketEnv::Default().Recv(client.Get(), &c, 1, MSG_DONTWAIT);
    if (r > 0) return false;
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    if (!SendAll(client.Get(), "x")) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

TEST_P(LoopServerTimeouts, EachTimeoutClosesWhatOverstaysItAndSparesTheRest) {
  const milliseconds limit(300);
  SessionLog log;
  LoopServer server;
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.SetTimeouts(ConnectionTimeouts{limit, limit, limit});
  server.Start("127.0.0.1", 0, log.Factory());
  const uint16_t port = server.Port();

  // A well-behaved client, asking well within the timeouts all along.
  std::atomic<bool> done{false};
  int rounds = 0;
  int failures = 0;
  std::thread steady([&] {
    const UniqueSocket client = ConnectLoopback(port);
    while (!done.load()) {
      if (Ask(client, "steady") != "steady") ++failures;
      ++rounds;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 1; }));

  {
    SCOPED_TRACE("silent from the start");
    const UniqueSocket client = ConnectLoopback(port);
    EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
  }
  {
    SCOPED_TRACE("silent after a request");
    const UniqueSocket client = ConnectLoopback(port);
    EXPECT_EQ(Ask(client, "once"), "once");
    EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
  }
  {
    SCOPED_TRACE("a request trickled without end");
    const UniqueSocket client = ConnectLoopback(port);
    EXPECT_TRUE(TrickleUntilClosed(client));
  }
  {
    SCOPED_TRACE("replies nobody reads");
    const UniqueSocket client = ConnectSmallWindow(port);
    ASSERT_TRUE(SendAll(client.Get(), kFlood));
    ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 2; }));
    EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 1; }));
    EXPECT_LT(RecvUntilClose(client.Get()).size(), kFloodReplies) << "the replies were not cut off";
  }

  done = true;
  steady.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GE(rounds, 4);
}

// ---------------------------------------------------------------------------
// Stopping

TEST_P(LoopServerStopping, ADrainFinishesBegunRequestsAndClosesIdleConnections) {
  Watchdog guard("the drain");
  SessionLog log;
  LoopServer server;
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.SetNewConnectionGrace(std::chrono::seconds(nettest::kHangGuardSeconds));
  server.Start("127.0.0.1", 0, log.Factory());
  const uint16_t port = server.Port();

  UniqueSocket idle = ConnectLoopback(port);  // served once, waiting for its next request
  EXPECT_EQ(Ask(idle, "first"), "first");
  UniqueSocket half = ConnectLoopback(port);  // half its request sent
  ASSERT_TRUE(SendAll(half.Get(), "hal"));
  UniqueSocket fresh = ConnectLoopback(port);  // connected, its first request still to come
  ASSERT_TRUE(nettest::WaitUntil([&] { return log.partialFeeds >= 1 && server.LiveConnections() == 3; }));

  server.BeginDrain();
  EXPECT_FALSE(server.Listening());
  EXPECT_TRUE(Refused(port)) << "served a connection made after BeginDrain returned";
  EXPECT_TRUE(ClosedWithoutBytes(idle.Get()));

  // The begun request is answered, and so is the one whose bytes came with
  // its end; then the connection is idle and closed.
  ASSERT_TRUE(SendAll(half.Get(), "f\nnext\n"));
  EXPECT_EQ(RecvExact(half.Get(), 10), "half\nnext\n");
  EXPECT_TRUE(ClosedWithoutBytes(half.Get()));
  // A client that has only just connected is let send its first request.
  EXPECT_EQ(Ask(fresh, "fresh"), "fresh");
  EXPECT_TRUE(ClosedWithoutBytes(fresh.Get()));

  ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 0; }));
  const auto deadline = HangGuardDeadline();
  server.Drain(deadline);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the drain waited for its deadline";

  // A drained server starts again.
  server.Start("127.0.0.1", 0, log.Factory());
  UniqueSocket again = ConnectLoopback(server.Port());
  EXPECT_EQ(Ask(again, "again"), "again");
}

TEST_P(LoopServerStopping, ADrainClosesASilentNewConnectionWhenItsGraceRunsOut) {
  Watchdog guard("the drain");
  SessionLog log;
  LoopServer server;
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.SetNewConnectionGrace(milliseconds(100));
  server.Start("127.0.0.1", 0, log.Factory());
  std::vector<UniqueSocket> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(ConnectLoopback(server.Port()));  // one on each loop
  ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 2; }));
  const auto deadline = HangGuardDeadline();
  server.Drain(deadline);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the drain waited for its deadline";
  for (const UniqueSocket& s : silent) EXPECT_TRUE(ClosedWithoutBytes(s.Get()));
}

TEST_P(LoopServerStopping, ADrainAnswersARequestWhoseBytesAreAlreadyHere) {
  Watchdog guard("the drain");
  FaultyEnv env;
  SessionLog log;
  LoopServer server(env);
  server.SetIo(GetParam());
  server.Start("127.0.0.1", 0, log.Factory());
  UniqueSocket client = ConnectLoopback(server.Port());
  ASSERT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 1; }));
  server.BeginDrain();
  // Each receive takes one request's bytes, as when the second arrives in a
  // segment of its own: it is on the socket when the first is answered.
  env.recvAtMost = 2;
  ASSERT_TRUE(SendAll(client.Get(), "a\nb\n"));
  EXPECT_EQ(RecvUntilClose(client.Get()), "a\nb\n");
  server.Drain(HangGuardDeadline());
}

TEST_P(LoopServerStopping, StopClosesEveryConnectionAtOnce) {
  Watchdog guard("the stop");
  SessionLog log;
  LoopServer server;
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.Start("127.0.0.1", 0, log.Factory());
  const uint16_t port = server.Port();
  UniqueSocket idle = ConnectLoopback(port);
  EXPECT_EQ(Ask(idle, "idle"), "idle");
  UniqueSocket half = ConnectLoopback(port);
  ASSERT_TRUE(SendAll(half.Get(), "hal"));
  UniqueSocket silent = ConnectLoopback(port);
  UniqueSocket reading = ConnectSmallWindow(port);  // large replies under way, not read
  ASSERT_TRUE(SendAll(reading.Get(), kFlood));
  ASSERT_TRUE(nettest::WaitUntil([&] { return log.partialFeeds >= 1 && server.LiveConnections() == 4; }));

  server.Stop();
  EXPECT_FALSE(server.Listening());
  EXPECT_EQ(server.LiveConnections(), 0u);
  EXPECT_TRUE(ClosedWithoutBytes(idle.Get()));
  EXPECT_TRUE(ClosedWithoutBytes(half.Get()));
  EXPECT_TRUE(ClosedWithoutBytes(silent.Get()));
  EXPECT_LT(RecvUntilClose(reading.Get()).size(), kFloodReplies) << "the stop waited for the replies";
  EXPECT_FALSE(ConnectLoopback(port).Valid()) << "still listening after Stop";
  server.Stop();  // a second stop does nothing
}

TEST_P(LoopServerStopping, SafeWhenNotStartedAndStoppedByItsDestructor) {
  Watchdog guard("the stops");
  {
    LoopServer server;
    server.SetIo(GetParam());
    server.BeginDrain();
    server.Drain(std::chrono::steady_clock::now());
    server.Stop();
    EXPECT_FALSE(server.Listening());
  }
  SessionLog log;
  UniqueSocket client;
  uint16_t port = 0;
  {
    LoopServer server;
    server.SetIo(GetParam());
    server.SetLoops(2);
    server.Start("127.0.0.1", 0, log.Factory());
    port = server.Port();
    client = ConnectLoopback(port);
    EXPECT_EQ(Ask(client, "ping"), "ping");
  }
  EXPECT_TRUE(ClosedWithoutBytes(client.Get()));
  EXPECT_FALSE(ConnectLoopback(port).Valid()) << "still listening after the destructor";
}

// ---------------------------------------------------------------------------
// Answers that come later

TEST_P(LoopServerServing, ALaterAnswerHoldsUpOnlyItsConnection) {
  Watchdog guard("the later answers");
  SessionLog log;
  LoopServer server;
  server.SetIo(GetParam());
  server.SetLoops(1);  // every connection on the one loop
  server.Start("127.0.0.1", 0, log.Factory());
  UniqueSocket waiting = ConnectLoopback(server.Port());
  ASSERT_TRUE(SendAll(waiting.Get(), "first\nlater\nafter\n"));
  EXPECT_EQ(RecvExact(waiting.Get(), 6), "first\n");
  ASSERT_TRUE(nettest::WaitUntil([&] { return log.LaterCount() == 1; }));
  // The loop serves others while the answer is awaited.
  UniqueSocket other = ConnectLoopback(server.Port());
  EXPECT_EQ(Ask(other, "other"), "other");
  EXPECT_EQ(Ask(other, "again"), "again");
  // The request after it waited, and is answered after it.
  log.AnswerLater(0);
  EXPECT_EQ(RecvExact(waiting.Get(), 12), "later\nafter\n");
  // A later answer to the request before the client's close still goes out.
  ASSERT_TRUE(SendAll(waiting.Get(), "later\n"));
  nettest::ShutdownSend(waiting.Get());
  ASSERT_TRUE(nettest::WaitUntil([&] { return log.LaterCount() == 2; }));
  log.AnswerLater(1);
  EXPECT_EQ(RecvUntilClose(waiting.Get()), "later\n");
}

TEST_P(LoopServerStopping, ALateAnswerForAClosedConnectionTouchesNothing) {
  Watchdog guard("the late answers");
  SessionLog log;
  {
    LoopServer server;
    server.SetIo(GetParam());
    server.SetLoops(2);
    server.Start("127.0.0.1", 0, log.Factory());
    const uint16_t port = server.Port();

    // Closed by its loop, which goes on: a reserve connection's deadline.
    LoopServer limited(SocketEnv::Default(), 1);
    limited.SetIo(GetParam());
    limited.SetLoops(1);
    limited.SetReserve(1, milliseconds(100));
    limited.Start("127.0.0.1", 0, log.Factory());
    UniqueSocket ordinary = ConnectLoopback(limited.Port());
    EXPECT_EQ(Ask(ordinary, "one"), "one");
    UniqueSocket reserve = ConnectLoopback(limited.Port());
    ASSERT_TRUE(SendAll(reserve.Get(), "later\n"));
    ASSERT_TRUE(nettest::WaitUntil([&] { return log.LaterCount() == 1; }));
    EXPECT_TRUE(ClosedWithoutBytes(reserve.Get())) << "the reserve's deadline did not close it";
    ASSERT_TRUE(nettest::WaitUntil([&] { return limited.LiveConnections() == 1; }));
    log.AnswerLater(0);
    EXPECT_EQ(Ask(ordinary, "two"), "two") << "the late answer disturbed its loop";

    // Closed by a drain's deadline: the drain waits for the answers until
    // then, as for any request begun.
    UniqueSocket first = ConnectLoopback(port);
    UniqueSocket second = ConnectLoopback(port);
    ASSERT_TRUE(SendAll(first.Get(), "later\n"));
    ASSERT_TRUE(SendAll(second.Get(), "later\n"));
    ASSERT_TRUE(nettest::WaitUntil([&] { return log.LaterCount() == 3; }));
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(200);
    server.Drain(deadline);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline) << "the drain did not wait for the answers";
    EXPECT_TRUE(ClosedWithoutBytes(first.Get()));
    EXPECT_TRUE(ClosedWithoutBytes(second.Get()));
    log.AnswerLater(1);  // its loop has ended

    // Closed by a stop, the server started anew.
    server.Start("127.0.0.1", 0, log.Factory());
    UniqueSocket third = ConnectLoopback(server.Port());
    ASSERT_TRUE(SendAll(third.Get(), "later\n"));
    ASSERT_TRUE(nettest::WaitUntil([&] { return log.LaterCount() == 4; }));
    server.Stop();
    EXPECT_TRUE(ClosedWithoutBytes(third.Get()));
    log.AnswerLater(3);
  }
  log.AnswerLater(2);  // the servers have gone
}

// Uploads stored by a LogService in a folder of their own, on `backend`.
class UploadServer {
 public:
  UploadServer(IoBackend backend, LogService::Clock clock, size_t loops) {
    std::filesystem::create_directory(LogDir());
    UploadLimits limits;
    limits.minFreeBytes = 0;  // whatever the host's disk holds
    logs_ = std::make_unique<LogService>(LogDir().string(), limits, idx::Env::Default(), std::move(clock),
                                         [](const std::string&) {});
    server.SetIo(backend);
    server.SetLoops(loops);
    server.Start("127.0.0.1", 0, [this](const std::string& peer) { return logs_->NewSession(peer); });
  }

  std::filesystem::path LogDir() const { return std::filesystem::path(dir_.Path()) / "Log"; }

  // The names of the logs stored for `address`, in the order of their names.
  std::vector<std::string> Logs(const std::string& address) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(LogDir())) {
      const std::string name = e.path().filename().string();
      if (name.ends_with("[" + address + "].log")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Temporary files of uploads not stored (yet).
  size_t Temporaries() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(LogDir())) {
      n += e.path().filename().string().ends_with(".part");
    }
    return n;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(LogDir() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  nettest::TempDir dir_;  // first: outlives the service's files
  std::unique_ptr<LogService> logs_;

 public:
  LoopServer server;  // last: stops before the service goes
};

// Counted uploads "c<connection>-<n>", n from 0, as one pipelined stream.
std::string PipelinedUploads(int connection, int count) {
  std::string wire;
  for (int i = 0; i < count; ++i) {
    const std::string body = "c" + std::to_string(connection) + "-" + std::to_string(i);
    wire += std::to_string(body.size()) + "\r\n" + body;
  }
  return wire;
}

TEST_P(LoopServerUploads, OneAddressesUploadsWaitingForNamesHoldUpNoOtherAddress) {
  Watchdog guard("the uploads");
  // The clock stands still: 127.0.0.3 can name one log, and the rest of
  // its uploads wait for the clock to move on.
  nettest::HeldClock clock;
  UploadServer uploads(GetParam(), clock.Reading(), 1);
  constexpr int kPerConnection = 400;
  std::vector<UniqueSocket> flood;
  for (int c = 0; c < 2; ++c) {
    flood.push_back(ConnectFrom(uploads.server.Port(), "127.0.0.3"));
    ASSERT_TRUE(SendAll(flood.back().Get(), PipelinedUploads(c, kPerConnection)));
  }
  ASSERT_TRUE(nettest::WaitUntil([&] { return uploads.Logs("127.0.0.3").size() == 1; }));

  // Another address's upload on the same loop (one read until its close)
  // is stored meanwhile, and its connection ends.
  UniqueSocket other = ConnectFrom(uploads.server.Port(), "127.0.0.2");
  ASSERT_TRUE(SendAll(other.Get(), "-2\r\nanother address"));
  nettest::ShutdownSend(other.Get());
  EXPECT_TRUE(ClosedWithoutBytes(other.Get()));
  const std::vector<std::string> others = uploads.Logs("127.0.0.2");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(uploads.Read(others[0]), "another address");
  EXPECT_EQ(uploads.Logs("127.0.0.3").size(), 1u) << "the first address's uploads were not waiting";

  // The clock moves: every upload is stored, whole, one log a millisecond,
  // each connection's in the order it sent them.
  clock.Release();
  for (UniqueSocket& s : flood) {
    nettest::ShutdownSend(s.Get());
    EXPECT_TRUE(ClosedWithoutBytes(s.Get()));
  }
  const std::vector<std::string> names = uploads.Logs("127.0.0.3");
  ASSERT_EQ(names.size(), size_t{2 * kPerConnection});
  int next[2] = {0, 0};
  for (const std::string& name : names) {
    const std::string body = uploads.Read(name);
    const int c = body.starts_with("c1-") ? 1 : 0;
    EXPECT_EQ(body, "c" + std::to_string(c) + "-" + std::to_string(next[c])) << name;
    ++next[c];
  }
  EXPECT_EQ(uploads.Temporaries(), 0u);
}

TEST_P(LoopServerUploads, AStopDuringPipelinedUploadsEndsByItsDeadline) {
  Watchdog guard("the drain");
  UploadServer uploads(GetParam(), {}, 2);
  // One log a millisecond for the address: these take 20 s to store.
  constexpr int kConnections = 4;
  constexpr int kPerConnection = 5000;
  std::vector<UniqueSocket> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(ConnectFrom(uploads.server.Port(), "127.0.0.3"));
    ASSERT_TRUE(SendAll(clients.back().Get(), PipelinedUploads(c, kPerConnection)));
  }
  ASSERT_TRUE(nettest::WaitUntil([&] { return uploads.Logs("127.0.0.3").size() >= 10; }));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  uploads.server.Drain(deadline);
  // A hang guard, not a timing requirement: the figures come from
  // bench/hostile.py.
  EXPECT_LT(std::chrono::steady_clock::now(), deadline + std::chrono::seconds(5))
      << "the loops did not see the drain's deadline";
  for (UniqueSocket& s : clients) EXPECT_TRUE(ClosedWithoutBytes(s.Get()));
  // What was stored is whole; what was waiting for its name is dropped
  // with its temporary file.
  const std::vector<std::string> names = uploads.Logs("127.0.0.3");
  EXPECT_LT(names.size(), size_t{kConnections * kPerConnection});
  for (const std::string& name : names) EXPECT_TRUE(uploads.Read(name).starts_with("c")) << name;
  EXPECT_TRUE(nettest::WaitUntil([&] { return uploads.Temporaries() == 0; }));
}

// ---------------------------------------------------------------------------
// Faults of the system's calls

TEST_P(LoopServerFaults, OutOfDescriptorsTheListenerPausesThenServes) {
  Watchdog guard("the accept failures");
  FaultyEnv env;
  SessionLog log;
  LoopServer server(env);
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.Start("127.0.0.1", 0, log.Factory());
  UniqueSocket served = ConnectLoopback(server.Port());
  EXPECT_EQ(Ask(served, "before"), "before");

  // A client waits in the listen queue while every accept fails: the
  // listener stays readable, and the loop must not retry at once.
  env.acceptError = EMFILE;
  const int before = env.accepts.load();
  UniqueSocket waiting = ConnectLoopback(server.Port());
  ASSERT_TRUE(SendAll(waiting.Get(), "waiting\n"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int calls = env.accepts.load() - before;
  EXPECT_GE(calls, 2);
  EXPECT_LE(calls, 20) << "accept retried in a busy loop";
  EXPECT_EQ(Ask(served, "meanwhile"), "meanwhile") << "established connections are served meanwhile";

  // Descriptors free up: the waiting client is served after the pause.
  env.acceptError = 0;
  EXPECT_EQ(RecvExact(waiting.Get(), 8), "waiting\n");
}

TEST_P(LoopServerFaults, ADrainWhileAcceptsFail) {
  Watchdog guard("the drain");
  FaultyEnv env;
  SessionLog log;
  LoopServer server(env);
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.Start("127.0.0.1", 0, log.Factory());
  UniqueSocket asking = ConnectLoopback(server.Port());  // inside a request when the drain begins
  ASSERT_TRUE(SendAll(asking.Get(), "drain"));
  ASSERT_TRUE(nettest::WaitUntil([&] { return log.partialFeeds >= 1; }));

  env.acceptError = EMFILE;
  const int before = env.accepts.load();
  UniqueSocket queued = ConnectLoopback(server.Port());
  ASSERT_TRUE(nettest::WaitUntil([&] { return env.accepts.load() - before >= 3; }));  // paused by now
  server.BeginDrain();
  // The queued client cannot be taken any more; the request under way is
  // finished past the end of the pause.
  EXPECT_TRUE(ClosedWithoutBytes(queued.Get()));
  std::this_thread::sleep_for(milliseconds(2 * LoopServer::kLongestAcceptPauseMs));
  ASSERT_TRUE(SendAll(asking.Get(), "ing\n"));
  EXPECT_EQ(RecvUntilClose(asking.Get()), "draining\n");
  server.Drain(HangGuardDeadline());
  EXPECT_EQ(server.LiveConnections(), 0u);
}

TEST_P(LoopServerFaults, AResetReceiveClosesOnlyItsConnection) {
  FaultyEnv env;
  SessionLog log;
  LoopServer server(env);
  server.SetIo(GetParam());
  server.SetLoops(2);
  server.Start("127.0.0.1", 0, log.Factory());
  std::vector<UniqueSocket> clients;
  for (int i = 0; i < 4; ++i) {  // two on each loop
    clients.push_back(ConnectLoopback(server.Port()));
    EXPECT_EQ(Ask(clients.back(), "hello"), "hello");
  }
  for (size_t victim = 0; victim < 2; ++victim) {  // one on each loop
    SCOPED_TRACE("victim " + std::to_string(victim));
    env.resetPeerPort = LocalPort(clients[victim]);
    ASSERT_TRUE(SendAll(clients[victim].Get(), "lost\n"));
    EXPECT_TRUE(ClosedWithoutBytes(clients[victim].Get()));
    env.resetPeerPort = 0;
    for (size_t i = victim + 1; i < clients.size(); ++i) EXPECT_EQ(Ask(clients[i], "still"), "still") << i;
  }
  EXPECT_TRUE(nettest::WaitUntil([&] { return server.LiveConnections() == 2; }));
}

// A ring the system refuses: the server says why and serves from epoll;
// flags the kernel does not know are done without, on io_uring still.
TEST(LoopServerBackend, ARefusedRingFallsBackToEpollAndServes) {
  const unsigned deferred = IORING_SETUP_DEFER_TASKRUN;
  const unsigned singleIssuer = IORING_SETUP_SINGLE_ISSUER;
  const struct {
    const char* label;
    IoBackend asked;
    int ringError;
    unsigned refusedFlags;
    IoBackend served;
    const char* fallback;  // part of IoFallback(); empty: none
  } cases[] = {
      {"a system-call filter, io_uring asked", IoBackend::kIoUring, EPERM, 0, IoBackend::kEpoll,
       "Operation not permitted"},
      {"a system-call filter, auto", IoBackend::kAuto, EPERM, 0, IoBackend::kEpoll,
       "Operation not permitted"},
      {"no io_uring in the kernel", IoBackend::kAuto, ENOSYS, 0, IoBackend::kEpoll,
       "Function not implemented"},
      {"epoll asked: no ring tried", IoBackend::kEpoll, EPERM, 0, IoBackend::kEpoll, ""},
      {"no deferred task running", IoBackend::kIoUring, 0, deferred, IoBackend::kIoUring, ""},
      {"no single issuer either", IoBackend::kIoUring, 0, deferred | singleIssuer, IoBackend::kIoUring, ""},
  };
  try {
    EventLoop probe(IoBackend::kIoUring);
  } catch (const RingUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FaultyEnv env;
    env.ringError = c.ringError;
    env.refusedRingFlags = c.refusedFlags;
    SessionLog log;
    LoopServer server(env);
    server.SetLoops(2);
    server.SetIo(c.asked);
    server.Start("127.0.0.1", 0, log.Factory());
    EXPECT_EQ(server.Io(), c.served);
    EXPECT_EQ(server.IoText(), std::string("event loops on ") + IoBackendName(c.served));
    if (*c.fallback == '\0') {
      EXPECT_EQ(server.IoFallback(), "");
    } else {
      EXPECT_NE(server.IoFallback().find(c.fallback), std::string::npos) << server.IoFallback();
    }
    if (c.asked == IoBackend::kEpoll) {
      EXPECT_EQ(env.ringSetUps.load(), 0);
    }
    std::vector<UniqueSocket> clients;
    for (int i = 0; i < 2; ++i) {  // one on each loop
      clients.push_back(ConnectLoopback(server.Port()));
      EXPECT_EQ(Ask(clients.back(), "served " + std::to_string(i)), "served " + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace net
