// qload: keeps C connections to a server busy with requests for a while and
// prints the rate and the latency percentiles of the replies.
//
// Each connection has one request in flight at a time: it sends the request,
// reads the whole reply and sends the next at once. Two kinds of request:
//
//   query  the index server's query, a counted line list: a count line, the
//          platform key, the device lines, each ended by CR LF. Its reply is
//          a count line ended by CR LF, then that many bytes.
//   redis  a Redis PING in RESP ("*1\r\n$4\r\nPING\r\n"), answered "+PONG\r\n".
//
// Every thread drives its share of the connections with one epoll instance
// (non-blocking sockets, level-triggered), so one or two threads keep
// hundreds of connections busy. The run has three phases: connecting (not
// measured), a warm-up whose replies are not counted, and the measured
// phase, which ends after -d seconds or once every connection has had -n
// replies. With -F every request goes on a connection of its own (connect,
// send, whole reply, close), and its latency includes the connect.
//
// Usage: qload -p PORT [options]
//   -H ADDR    IPv4 address of the server (default 127.0.0.1)
//   -m MODE    query (default) or redis
//   -c C       connections (default 1)
//   -t T       threads (default 1; at most C)
//   -d SECS    length of the measured phase (default 3)
//   -w SECS    warm-up before it (default 0.5)
//   -n N       end a connection after N measured replies (default: no bound);
//              with -F the client keeps a TIME_WAIT port per request, so
//              bound fresh runs with -n
//   -F         a fresh connection for every request
//   -k KEY     query: the platform key (default 7x64)
//   -l FILE    query: the device lines, one a line (LF or CR LF); default
//              one device that no catalog knows, "dev=1" with
//              PCI\VEN_8086&DEV_1234
//   -Q FILE    query: the queries of a query capture (the server's --capture
//              format), up to the first 20000, each connection sending them
//              in turn from its own starting point (overrides -k and -l)
//   -r BYTES   query: the whole request as raw bytes, with the escapes \r \n
//              \t \\ and \xHH (overrides -k and -l)
//   -P PID     also measure the CPU time (utime + stime) of that process,
//              the server under test, over the measured phase
//   -v         first send one request on a connection of its own and show
//              the reply on standard error
//
// Standard output gets one line of key=value fields:
//   qload mode=query conns=50 threads=2 fresh=0 secs=3.000 requests=...
//   rps=... mean_us=... p50_us=... p99_us=... p999_us=... max_us=...
//   errors=... cpu_pct=... busy_pct=... [srv_cpu_pct=... srv_cpu_us=...]
// rps counts the replies completed in the measured phase over its length.
// Latency runs from handing the request to send() (with -F: from creating
// the socket) to parsing the last byte of its reply, kept in a log-linear
// histogram (under 1 % error). cpu_pct is qload's own CPU time as a share of
// one core, busy_pct what the whole machine ran (200 = both cores of two),
// srv_cpu_pct the server's (-P) and srv_cpu_us its CPU time per reply.
// errors counts connections the server closed or reset, replies cut short,
// unexpected bytes and failed connects; a connection that fails is opened
// again. Standard error gets the same in words. Exit status 0 without
// errors, 1 with some, 2 for bad usage.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

enum class Mode { kQuery, kRedis };

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  Mode mode = Mode::kQuery;
  int conns = 1;
  int threads = 1;
  double seconds = 3;
  double warmup = 0.5;
  long perConn = 0;  // 0: no bound
  bool fresh = false;
  bool verbose = false;
  int serverPid = 0;
  std::string request;
  // -Q: the requests sent in turn; `request` is the first.
  std::vector<std::string> requests;
};

Options opt;
sockaddr_in serverAddr{};

constexpr std::string_view kPing = "*1\r\n$4\r\nPING\r\n";
constexpr std::string_view kPong = "+PONG\r\n";
constexpr size_t kMaxCountLine = 20;  // digits of a reply's length, CR included
constexpr int kMaxFailures = 3;       // failures in a row after which a connection gives up

// The phase every thread reads before it counts a reply.
enum Phase : int { kWarmup, kMeasure, kStop };
std::atomic<int> phase{kWarmup};
std::atomic<int> running{0};  // threads whose connections are not all done

// Latencies in nanoseconds: exact below 64, above that 64 buckets for each
// power of two, so a bucket's middle is within 0.8 % of any value in it.
class Histogram {
 public:
  void Add(uint64_t v) {
    ++counts_[Index(v)];
    ++n_;
    sum_ += static_cast<double>(v);
    max_ = std::max(max_, v);
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    n_ += o.n_;
    sum_ += o.sum_;
    max_ = std::max(max_, o.max_);
  }
  uint64_t Count() const { return n_; }
  uint64_t Max() const { return max_; }
  double Mean() const { return n_ ? sum_ / static_cast<double>(n_) : 0; }
  // The value at rank ceil(p * n), as its bucket's middle, no more than the maximum.
  uint64_t Percentile(double p) const {
    if (n_ == 0) return 0;
    const uint64_t rank =
        std::max<uint64_t>(1, static_cast<uint64_t>(p * static_cast<double>(n_) + 0.999999));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(Middle(static_cast<int>(i)), max_);
    }
    return max_;
  }

 private:
  static constexpr int kSubBits = 6;
  static constexpr uint64_t kSub = uint64_t{1} << kSubBits;
  static int Index(uint64_t v) {
    if (v < kSub) return static_cast<int>(v);
    const int shift = (63 - std::countl_zero(v)) - kSubBits;
    return ((shift + 1) << kSubBits) + static_cast<int>((v >> shift) - kSub);
  }
  static uint64_t Middle(int i) {
    if (i < static_cast<int>(kSub)) return static_cast<uint64_t>(i);
    const int shift = (i >> kSubBits) - 1;
    const uint64_t top = kSub + static_cast<uint64_t>(i & (kSub - 1));
    return (top << shift) + ((uint64_t{1} << shift) >> 1);
  }

  std::array<uint64_t, (64 - kSubBits + 1) << kSubBits> counts_{};
  uint64_t n_ = 0, max_ = 0;
  double sum_ = 0;
};

struct Errors {
  uint64_t closed = 0;   // closed or reset by the server between replies
  uint64_t short_ = 0;   // closed or reset in the middle of a reply
  uint64_t bad = 0;      // bytes that are no reply, or bytes nobody asked for
  uint64_t connect = 0;  // failed connects
  uint64_t Total() const { return closed + short_ + bad + connect; }
  void Merge(const Errors& o) {
    closed += o.closed;
    short_ += o.short_;
    bad += o.bad;
    connect += o.connect;
  }
};

// Reads a reply byte by byte as it arrives.
class ReplyParser {
 public:
  enum class Result { kMore, kDone, kBad };
  void Reset() {
    inBody_ = false;
    bodyLeft_ = 0;
    lineLen_ = 0;
    matched_ = 0;
  }
  bool Started() const { return inBody_ || lineLen_ > 0 || matched_ > 0; }
  // Takes bytes of [p, p + n) up to the end of the reply; `used` says how many.
  Result Feed(const char* p, size_t n, size_t& used) {
    used = 0;
    if (opt.mode == Mode::kRedis) {
      while (used < n) {
        if (p[used] != kPong[matched_]) return Result::kBad;
        ++used;
        if (++matched_ == kPong.size()) return Result::kDone;
      }
      return Result::kMore;
    }
    while (used < n) {
      if (inBody_) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, n - used));
        used += take;
        bodyLeft_ -= take;
        if (bodyLeft_ == 0) return Result::kDone;
        continue;
      }
      const char c = p[used++];
      if (c != '\n') {
        if (lineLen_ == kMaxCountLine) return Result::kBad;
        line_[lineLen_++] = c;
        continue;
      }
      size_t len = lineLen_;
      if (len > 0 && line_[len - 1] == '\r') --len;
      if (len == 0) return Result::kBad;
      uint64_t value = 0;
      for (size_t i = 0; i < len; ++i) {
        if (line_[i] < '0' || line_[i] > '9') return Result::kBad;
        value = value * 10 + static_cast<uint64_t>(line_[i] - '0');
      }
      if (value == 0) return Result::kDone;
      inBody_ = true;
      bodyLeft_ = value;
    }
    return Result::kMore;
  }

 private:
  bool inBody_ = false;
  uint64_t bodyLeft_ = 0;
  std::array<char, kMaxCountLine> line_{};
  size_t lineLen_ = 0;
  size_t matched_ = 0;
};

void SetNoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A connected socket, blocking or not; -1 when the connect failed. A
// non-blocking connect may still be in progress (`pending`).
int OpenSocket(bool nonBlocking, bool* pending = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  SetNoDelay(fd);
  int r;
  do {
    r = connect(fd, reinterpret_cast<const sockaddr*>(&serverAddr), sizeof serverAddr);
  } while (r != 0 && errno == EINTR && !nonBlocking);
  if (r == 0) {
    if (pending) *pending = false;
    return fd;
  }
  if (nonBlocking && errno == EINPROGRESS && pending) {
    *pending = true;
    return fd;
  }
  close(fd);
  return -1;
}

struct Conn {
  int fd = -1;
  bool connecting = false;                    // -F: the connect is in progress
  bool done = false;                          // had its -n replies, or cannot connect
  bool wantOut = false;                       // EPOLLOUT is asked for
  size_t sent = 0;                            // bytes of the current request sent
  uint64_t start = 0;                         // when the current request began
  long measured = 0;                          // replies counted
  int failures = 0;                           // failures since the last reply
  size_t next = 0;                            // -Q: the index of its next request
  bool placed = false;                        // -Q: `next` set to its starting point
  const std::string* request = &opt.request;  // the one being sent
  ReplyParser parser;
};

class Worker {
 public:
  explicit Worker(int count) : conns_(static_cast<size_t>(count)) {}

  // Connects every connection; the fresh mode connects per request instead.
  void Connect() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (opt.fresh) {
      undone_ = conns_.size();
      return;
    }
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      c.fd = OpenSocket(false);
      if (c.fd < 0) {
        ++errors_.connect;
        c.done = true;
        continue;
      }
      fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      Watch(i, EPOLLIN, EPOLL_CTL_ADD);
    }
    for (const Conn& c : conns_) undone_ += c.done ? 0 : 1;
  }

  void Run() {
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (!conns_[i].done) Begin(i);
    }
    std::array<epoll_event, 256> events;
    std::vector<char> buf(65536);
    while (phase.load(std::memory_order_relaxed) != kStop && undone_ > 0) {
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 10);
      if (n < 0 && errno != EINTR) {
        perror("qload: epoll_wait");
        break;
      }
      for (int k = 0; k < n; ++k) {
        const size_t i = events[static_cast<size_t>(k)].data.u32;
        const uint32_t ev = events[static_cast<size_t>(k)].events;
        Conn& c = conns_[i];
        if (c.fd < 0) continue;
        if (c.connecting) {
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            ++errors_.connect;
            Drop(i);
            continue;
          }
          c.connecting = false;
          Send(i);
          continue;
        }
        if ((ev & EPOLLOUT) && c.wantOut) Send(i);
        if (c.fd >= 0 && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR))) Receive(i, buf);
      }
    }
    finishNs_ = NowNs();
    for (Conn& c : conns_) {
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
    }
    close(ep_);
  }

  uint64_t FinishNs() const { return finishNs_; }
  const Histogram& Latencies() const { return hist_; }
  const Errors& ErrorCounts() const { return errors_; }
  uint64_t Replies() const { return replies_; }

 private:
  void Watch(size_t i, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep_, op, conns_[i].fd, &ev);
  }

  // Starts the connection's next request.
  void Begin(size_t i) {
    Conn& c = conns_[i];
    if (!opt.requests.empty()) {
      if (!c.placed) c.next = (i * 7919) % opt.requests.size();
      c.placed = true;
      c.request = &opt.requests[c.next];
      c.next = (c.next + 1) % opt.requests.size();
    }
    c.parser.Reset();
    c.sent = 0;
    c.start = NowNs();
    if (opt.fresh) {
      bool pending = false;
      c.fd = OpenSocket(true, &pending);
      if (c.fd < 0) {
        ++errors_.connect;
        Finish(i);
        return;
      }
      c.connecting = pending;
      c.wantOut = pending;
      Watch(i, pending ? EPOLLOUT : EPOLLIN, EPOLL_CTL_ADD);
      if (pending) return;
    }
    Send(i);
  }

  void Send(size_t i) {
    Conn& c = conns_[i];
    const std::string& request = *c.request;
    while (c.sent < request.size()) {
      const ssize_t w = send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!c.wantOut) Watch(i, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
          c.wantOut = true;
          return;
        }
        ++errors_.closed;
        Drop(i);
        return;
      }
      c.sent += static_cast<size_t>(w);
    }
    if (c.wantOut) Watch(i, EPOLLIN, EPOLL_CTL_MOD);
    c.wantOut = false;
  }

  void Receive(size_t i, std::vector<char>& buf) {
    Conn& c = conns_[i];
    const ssize_t r = recv(c.fd, buf.data(), buf.size(), 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (r <= 0) {
      if (c.parser.Started()) {
        ++errors_.short_;
      } else {
        ++errors_.closed;
      }
      Drop(i);
      return;
    }
    size_t used = 0;
    const ReplyParser::Result result = c.parser.Feed(buf.data(), static_cast<size_t>(r), used);
    if (result == ReplyParser::Result::kMore) return;
    if (result == ReplyParser::Result::kBad || used != static_cast<size_t>(r) || c.sent < c.request->size()) {
      ++errors_.bad;  // not a reply, or more than one
      Drop(i);
      return;
    }
    c.failures = 0;
    if (phase.load(std::memory_order_relaxed) == kMeasure) {
      hist_.Add(NowNs() - c.start);
      ++replies_;
      ++c.measured;
    }
    if (opt.fresh) {
      close(c.fd);
      c.fd = -1;
    }
    if (opt.perConn > 0 && c.measured >= opt.perConn) {
      Finish(i);
      return;
    }
    Begin(i);
  }

  // A failed connection: close it and go on with a new one, unless the
  // last kMaxFailures attempts all failed.
  void Drop(size_t i) {
    Conn& c = conns_[i];
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.connecting = false;
    c.wantOut = false;
    if (++c.failures >= kMaxFailures) {
      Finish(i);
      return;
    }
    if (phase.load(std::memory_order_relaxed) == kStop) return;
    if (!opt.fresh) {
      c.fd = OpenSocket(false);
      if (c.fd < 0) {
        ++errors_.connect;
        Finish(i);
        return;
      }
      fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      Watch(i, EPOLLIN, EPOLL_CTL_ADD);
    }
    Begin(i);
  }

  void Finish(size_t i) {
    Conn& c = conns_[i];
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    if (!c.done) --undone_;
    c.done = true;
  }

  std::vector<Conn> conns_;
  size_t undone_ = 0;
  int ep_ = -1;
  Histogram hist_;
  Errors errors_;
  uint64_t replies_ = 0;
  uint64_t finishNs_ = 0;
};

// utime + stime of a process, all its threads, in clock ticks; -1 if unknown.
long long ProcessTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  std::string skip;
  for (int k = 0; k < 11; ++k) fields >> skip;
  long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return utime + stime;
}

// Clock ticks every core has spent on anything but idling and waiting for I/O.
long long MachineBusyTicks() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  long long v[8] = {};
  f >> cpu;
  for (long long& x : v) f >> x;
  // user nice system idle iowait irq softirq steal
  return v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
}

double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    if (e == 'r') {
      out += '\r';
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else if (e == '\\') {
      out += '\\';
    } else if (e == 'x' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += '\\';
      out += e;
    }
  }
  return out;
}

// The query for `key` and the device lines of `file` (none: one unknown device).
std::string QueryRequest(const std::string& key, const char* file) {
  std::vector<std::string> lines{key};
  if (file == nullptr) {
    lines.emplace_back("dev=1");
    lines.emplace_back("PCI\\VEN_8086&DEV_1234");
  } else {
    std::ifstream f(file, std::ios::binary);
    if (!f) {
      fprintf(stderr, "qload: cannot read %s\n", file);
      exit(2);
    }
    std::string line;
    while (std::getline(f, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  std::string out = std::to_string(lines.size()) + "\r\n";
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

// The requests of the first `most` queries of a query capture: "@ <hour>
// <key> <n>" and n device lines, each line ended by LF.
std::vector<std::string> CaptureRequests(const char* file, size_t most) {
  std::ifstream f(file, std::ios::binary);
  if (!f) {
    fprintf(stderr, "qload: cannot read %s\n", file);
    exit(2);
  }
  std::vector<std::string> out;
  std::string line;
  while (out.size() < most && std::getline(f, line)) {
    const size_t last = line.rfind(' ');
    if (line.size() < 17 || line.compare(0, 2, "@ ") != 0 || last == std::string::npos || last < 16) continue;
    const std::string key = line.substr(16, last - 16);
    const long n = atol(line.c_str() + last + 1);
    std::string body = key + "\r\n";
    for (long i = 0; i < n && std::getline(f, line); ++i) body += line + "\r\n";
    out.push_back(std::to_string(n + 1) + "\r\n" + body);
  }
  return out;
}

// One request on a connection of its own; the reply goes to standard error.
void Probe() {
  const int fd = OpenSocket(false);
  if (fd < 0) {
    perror("qload: probe: connect");
    return;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (send(fd, opt.request.data(), opt.request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(opt.request.size())) {
    perror("qload: probe: send");
    close(fd);
    return;
  }
  ReplyParser parser;
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) {
      fprintf(stderr, "qload: probe: the reply ended after %zu bytes\n", reply.size());
      break;
    }
    reply.append(buf, static_cast<size_t>(r));
    size_t used = 0;
    const ReplyParser::Result result = parser.Feed(buf, static_cast<size_t>(r), used);
    if (result == ReplyParser::Result::kBad) {
      fprintf(stderr, "qload: probe: that is no reply\n");
      break;
    }
    if (result == ReplyParser::Result::kDone) break;
  }
  close(fd);
  fprintf(stderr, "qload: probe reply, %zu bytes:\n%s\n-- end of the reply\n", reply.size(), reply.c_str());
}

[[noreturn]] void Usage() {
  fprintf(stderr,
          "usage: qload -p PORT [-H ADDR] [-m query|redis] [-c CONNS] [-t THREADS] [-d SECS]\n"
          "             [-w WARMUP_SECS] [-n REPLIES_PER_CONN] [-F] [-k KEY] [-l DEVICE_FILE]\n"
          "             [-Q CAPTURE] [-r 'escaped request'] [-P SERVER_PID] [-v]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string key = "7x64";
  const char* deviceFile = nullptr;
  const char* raw = nullptr;
  const char* capture = nullptr;
  int c;
  while ((c = getopt(argc, argv, "H:p:m:c:t:d:w:n:Fk:l:Q:r:P:vh")) != -1) {
    switch (c) {
      case 'H':
        opt.host = optarg;
        break;
      case 'p':
        opt.port = atoi(optarg);
        break;
      case 'm':
        if (strcmp(optarg, "query") == 0) {
          opt.mode = Mode::kQuery;
        } else if (strcmp(optarg, "redis") == 0) {
          opt.mode = Mode::kRedis;
        } else {
          Usage();
        }
        break;
      case 'c':
        opt.conns = atoi(optarg);
        break;
      case 't':
        opt.threads = atoi(optarg);
        break;
      case 'd':
        opt.seconds = atof(optarg);
        break;
      case 'w':
        opt.warmup = atof(optarg);
        break;
      case 'n':
        opt.perConn = atol(optarg);
        break;
      case 'F':
        opt.fresh = true;
        break;
      case 'k':
        key = optarg;
        break;
      case 'l':
        deviceFile = optarg;
        break;
      case 'Q':
        capture = optarg;
        break;
      case 'r':
        raw = optarg;
        break;
      case 'P':
        opt.serverPid = atoi(optarg);
        break;
      case 'v':
        opt.verbose = true;
        break;
      default:
        Usage();
    }
  }
  if (optind != argc || opt.port <= 0 || opt.port > 65535 || opt.conns < 1 || opt.threads < 1 ||
      opt.seconds <= 0 || opt.warmup < 0 || opt.perConn < 0) {
    Usage();
  }
  serverAddr.sin_family = AF_INET;
  serverAddr.sin_port = htons(static_cast<uint16_t>(opt.port));
  if (inet_pton(AF_INET, opt.host.c_str(), &serverAddr.sin_addr) != 1) {
    fprintf(stderr, "qload: %s is no IPv4 address\n", opt.host.c_str());
    return 2;
  }
  if (opt.mode == Mode::kRedis) {
    opt.request = kPing;
  } else if (raw != nullptr) {
    opt.request = Unescape(raw);
  } else if (capture != nullptr) {
    opt.requests = CaptureRequests(capture, 20000);
    if (!opt.requests.empty()) opt.request = opt.requests.front();
  } else {
    opt.request = QueryRequest(key, deviceFile);
  }
  if (opt.request.empty()) Usage();
  opt.threads = std::min(opt.threads, opt.conns);

  // Every connection is a descriptor; take what the hard limit allows.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (opt.verbose) Probe();

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < opt.threads; ++t) {
    workers.push_back(
        std::make_unique<Worker>(opt.conns / opt.threads + (t < opt.conns % opt.threads ? 1 : 0)));
  }
  std::latch connected(opt.threads), go(1);
  std::vector<std::thread> threads;
  const uint64_t connectStart = NowNs();
  running = opt.threads;
  for (auto& w : workers) {
    threads.emplace_back([&, wp = w.get()] {
      wp->Connect();
      connected.count_down();
      go.wait();
      wp->Run();
      running.fetch_sub(1);
    });
  }
  connected.wait();
  const double connectSeconds = static_cast<double>(NowNs() - connectStart) / 1e9;
  if (opt.warmup > 0) {
    go.count_down();
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
  }
  const long long busy0 = MachineBusyTicks();
  const long long server0 = opt.serverPid ? ProcessTicks(opt.serverPid) : 0;
  const double cpu0 = OwnCpuSeconds();
  const uint64_t t0 = NowNs();
  phase = kMeasure;
  if (opt.warmup <= 0) go.count_down();
  const uint64_t end = t0 + static_cast<uint64_t>(opt.seconds * 1e9);
  while (NowNs() < end && running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  uint64_t t1 = NowNs();
  if (running.load() == 0) {
    // Every connection had its replies: the phase ended with the last one.
    t1 = t0;
    for (auto& w : workers) t1 = std::max(t1, w->FinishNs());
  }
  phase = kStop;
  const long long busy1 = MachineBusyTicks();
  const long long server1 = opt.serverPid ? ProcessTicks(opt.serverPid) : 0;
  const double cpu1 = OwnCpuSeconds();
  for (std::thread& t : threads) t.join();

  Histogram hist;
  Errors errors;
  uint64_t replies = 0;
  for (auto& w : workers) {
    hist.Merge(w->Latencies());
    errors.Merge(w->ErrorCounts());
    replies += w->Replies();
  }
  const double secs = static_cast<double>(t1 - t0) / 1e9;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double rps = secs > 0 ? static_cast<double>(replies) / secs : 0;
  const double us = 1e-3;
  const double cpuPct = secs > 0 ? 100 * (cpu1 - cpu0) / secs : 0;
  const double busyPct = secs > 0 ? 100 * static_cast<double>(busy1 - busy0) / hz / secs : 0;
  const bool serverKnown = opt.serverPid != 0 && server0 >= 0 && server1 >= 0;
  const double serverSecs = serverKnown ? static_cast<double>(server1 - server0) / hz : 0;

  const char* mode = opt.mode == Mode::kQuery ? "query" : "redis";
  fprintf(stderr, "qload: %s, %d connections on %d threads%s, opened in %.3f s; request %zu bytes\n", mode,
          opt.conns, opt.threads, opt.fresh ? " (a fresh one per request)" : "", connectSeconds,
          opt.request.size());
  fprintf(stderr,
          "qload: %" PRIu64
          " replies in %.3f s = %.0f/s; latency us: mean %.1f p50 %.1f p99 %.1f "
          "p99.9 %.1f max %.1f\n",
          replies, secs, rps, hist.Mean() * us, static_cast<double>(hist.Percentile(0.5)) * us,
          static_cast<double>(hist.Percentile(0.99)) * us, static_cast<double>(hist.Percentile(0.999)) * us,
          static_cast<double>(hist.Max()) * us);
  fprintf(stderr, "qload: CPU: qload %.0f %% of a core, the machine %.0f %%", cpuPct, busyPct);
  if (serverKnown) {
    fprintf(stderr, ", process %d %.0f %% (%.2f us per reply)", opt.serverPid, 100 * serverSecs / secs,
            replies ? serverSecs / static_cast<double>(replies) * 1e6 : 0.0);
  }
  fprintf(stderr,
          "\nqload: errors %" PRIu64 ": closed %" PRIu64 ", cut short %" PRIu64 ", bad %" PRIu64
          ", connect %" PRIu64 "\n",
          errors.Total(), errors.closed, errors.short_, errors.bad, errors.connect);

  printf("qload mode=%s conns=%d threads=%d fresh=%d secs=%.3f requests=%" PRIu64
         " rps=%.0f mean_us=%.1f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f errors=%" PRIu64
         " cpu_pct=%.1f busy_pct=%.1f",
         mode, opt.conns, opt.threads, opt.fresh ? 1 : 0, secs, replies, rps, hist.Mean() * us,
         static_cast<double>(hist.Percentile(0.5)) * us, static_cast<double>(hist.Percentile(0.99)) * us,
         static_cast<double>(hist.Percentile(0.999)) * us, static_cast<double>(hist.Max()) * us,
         errors.Total(), cpuPct, busyPct);
  if (serverKnown) {
    printf(" srv_cpu_pct=%.1f srv_cpu_us=%.2f", 100 * serverSecs / secs,
           replies ? serverSecs / static_cast<double>(replies) * 1e6 : 0.0);
  }
  printf("\n");
  return errors.Total() ? 1 : 0;
}
